// Reuse of iconv descriptors in the extraction program.
//
// poppler-cpp's `page::text_list` turns every word into UTF-16 through
// `ustring::from_utf8`, which opens and closes an iconv descriptor per word;
// opening one (name lookup in the gconv cache, step allocation) costs about
// eight times the conversion, and a fifth of a PDF's whole extraction. This
// file, linked only into programs that extract PDFs (and their tests and
// benchmark), defines iconv_open and iconv_close so that the process takes
// its calls first: a closed descriptor is reset to its initial state and
// kept for the next open of the same pair of names, and libc's functions do
// the real opening and closing.
//
// At most 16 descriptors are kept, each small, for the life of the process;
// the rest are opened and closed as before.
//
// iconv itself is defined here too, for one case: a conversion with a kept
// UTF-8 to UTF-16LE descriptor (poppler-cpp's) of ASCII text with room for
// all of it, nearly every word of a page, is written here as libc writes it
// (one little-endian unit per byte), without libc's conversion steps. That
// pair has no byte order mark and no shift state, so libc's descriptor is in
// its initial state before and after, and one that only had such calls needs
// no reset at close. Any other call goes to libc.

#include <dlfcn.h>
#include <iconv.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

using OpenFn = iconv_t (*)(const char*, const char*);
using CloseFn = int (*)(iconv_t);
using ConvertFn = std::size_t (*)(iconv_t, char**, std::size_t*, char**, std::size_t*);

const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
constexpr std::size_t kNameBytes = 32;  // longer names are not kept

// One kept descriptor. A descriptor in the table is never really closed, so
// no other live descriptor can share its address.
struct Entry {
  // Set once, under the table's mutex; read without it by `iconv`.
  std::atomic<iconv_t> cd{kInvalid};
  // Guarded by the table's mutex.
  bool busy = false;
  char to[kNameBytes] = {};
  char from[kNameBytes] = {};
  // Constant once `cd` is set: UTF-8 to UTF-16LE, ASCII written here.
  bool ascii_shortcut = false;
  // libc's iconv was called with it since its open; touched only by the
  // descriptor's holder.
  bool libc_used = false;
};

struct Table {
  OpenFn real_open = nullptr;
  CloseFn real_close = nullptr;
  ConvertFn real_convert = nullptr;
  // Whether libc writes ASCII in UTF-16LE as the shortcut does (checked once
  // with a descriptor of its own).
  bool ascii_as_libc = false;
  std::mutex mutex;
  std::array<Entry, 16> entries;  // filled from the front
};

constexpr const char* kUtf16 = "UTF-16LE";
constexpr const char* kUtf8 = "UTF-8";

bool probe_utf16(const Table& t) {
  const iconv_t cd = t.real_open(kUtf16, kUtf8);
  if (cd == kInvalid) return false;
  char in[] = "a~";
  char out[8] = {};
  char* inp = in;
  std::size_t in_left = 2;
  char* outp = out;
  std::size_t out_left = sizeof out;
  const std::size_t result = t.real_convert(cd, &inp, &in_left, &outp, &out_left);
  (void)t.real_close(cd);
  return result == 0 && in_left == 0 && sizeof out - out_left == 4 && std::memcmp(out, "a\0~\0", 4) == 0;
}

// Made on first use and never destroyed: descriptors may be closed by
// destructors that run after this file's statics would have gone.
Table& table() {
  static Table* const instance = [] {
    auto* t = new Table();
    t->real_open = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "iconv_open"));
    t->real_close = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "iconv_close"));
    t->real_convert = reinterpret_cast<ConvertFn>(::dlsym(RTLD_NEXT, "iconv"));
    t->ascii_as_libc =
        t->real_open != nullptr && t->real_close != nullptr && t->real_convert != nullptr && probe_utf16(*t);
    return t;
  }();
  return *instance;
}

bool fits(const char* name) { return std::strlen(name) < kNameBytes; }

// The kept entry of `cd`, if any.
Entry* kept(Table& t, iconv_t cd) {
  for (Entry& e : t.entries) {
    const iconv_t held = e.cd.load(std::memory_order_acquire);
    if (held == kInvalid) return nullptr;
    if (held == cd) return &e;
  }
  return nullptr;
}

// Writes `count` bytes of ASCII in UTF-16LE as libc would; false, writing
// nothing, unless all are ASCII and fit.
bool write_ascii_utf16(const char* in, std::size_t count, char* out, std::size_t room) {
  if (count == 0 || room / 2 < count) return false;
  unsigned char high = 0;
  for (std::size_t i = 0; i < count; ++i) high |= static_cast<unsigned char>(in[i]);
  if (high >= 0x80) return false;
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = in[i];
    out[2 * i + 1] = '\0';
  }
  return true;
}

}  // namespace

extern "C" iconv_t iconv_open(const char* tocode, const char* fromcode) {
  Table& t = table();
  if (t.real_open == nullptr || t.real_close == nullptr) {
    errno = EINVAL;
    return kInvalid;
  }
  if (tocode == nullptr || fromcode == nullptr || !fits(tocode) || !fits(fromcode)) {
    return t.real_open(tocode, fromcode);
  }
  {
    std::lock_guard lock(t.mutex);
    for (Entry& e : t.entries) {
      const iconv_t held = e.cd.load(std::memory_order_relaxed);
      if (held == kInvalid) break;
      if (!e.busy && std::strcmp(e.to, tocode) == 0 && std::strcmp(e.from, fromcode) == 0) {
        e.busy = true;
        return held;
      }
    }
  }
  const iconv_t cd = t.real_open(tocode, fromcode);
  if (cd == kInvalid) return cd;
  std::lock_guard lock(t.mutex);
  for (Entry& e : t.entries) {
    if (e.cd.load(std::memory_order_relaxed) != kInvalid) continue;
    e.busy = true;
    std::strcpy(e.to, tocode);
    std::strcpy(e.from, fromcode);
    e.ascii_shortcut = t.ascii_as_libc && std::strcmp(tocode, kUtf16) == 0 && std::strcmp(fromcode, kUtf8) == 0;
    e.libc_used = false;
    e.cd.store(cd, std::memory_order_release);
    break;
  }
  return cd;
}

extern "C" std::size_t iconv(iconv_t cd, char** inbuf, std::size_t* inbytesleft, char** outbuf,
                             std::size_t* outbytesleft) {
  Table& t = table();
  if (t.real_convert == nullptr) {
    errno = EBADF;
    return static_cast<std::size_t>(-1);
  }
  Entry* e = cd != kInvalid ? kept(t, cd) : nullptr;
  if (e == nullptr || !e->ascii_shortcut) return t.real_convert(cd, inbuf, inbytesleft, outbuf, outbytesleft);
  if (inbuf != nullptr && *inbuf != nullptr && inbytesleft != nullptr && outbuf != nullptr && *outbuf != nullptr &&
      outbytesleft != nullptr && write_ascii_utf16(*inbuf, *inbytesleft, *outbuf, *outbytesleft)) {
    const std::size_t count = *inbytesleft;
    *inbuf += count;
    *inbytesleft = 0;
    *outbuf += 2 * count;
    *outbytesleft -= 2 * count;
    return 0;
  }
  e->libc_used = true;
  return t.real_convert(cd, inbuf, inbytesleft, outbuf, outbytesleft);
}

extern "C" int iconv_close(iconv_t cd) {
  Table& t = table();
  if (t.real_close == nullptr) {
    errno = EBADF;
    return -1;
  }
  if (cd != kInvalid) {
    std::lock_guard lock(t.mutex);
    for (Entry& e : t.entries) {
      const iconv_t held = e.cd.load(std::memory_order_relaxed);
      if (held == kInvalid) break;
      if (held == cd && e.busy) {
        // Back to the initial state, as a fresh descriptor starts (one that
        // only had conversions answered here never left it).
        if (!e.ascii_shortcut || e.libc_used) (void)t.real_convert(cd, nullptr, nullptr, nullptr, nullptr);
        e.libc_used = false;
        e.busy = false;
        return 0;
      }
    }
  }
  return t.real_close(cd);
}
