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
// the real opening and closing. Conversions go straight to libc's iconv.
//
// At most 16 descriptors are kept, each small, for the life of the process;
// the rest are opened and closed as before.

#include <dlfcn.h>
#include <iconv.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

using OpenFn = iconv_t (*)(const char*, const char*);
using CloseFn = int (*)(iconv_t);

const iconv_t kInvalid = reinterpret_cast<iconv_t>(-1);
constexpr std::size_t kNameBytes = 32;  // longer names are not kept

// One kept descriptor. A descriptor in the table is never really closed, so
// no other live descriptor can share its address.
struct Entry {
  iconv_t cd = kInvalid;
  bool busy = false;
  char to[kNameBytes] = {};
  char from[kNameBytes] = {};
};

struct Table {
  OpenFn real_open = nullptr;
  CloseFn real_close = nullptr;
  std::mutex mutex;
  std::array<Entry, 16> entries;  // guarded by `mutex`; filled from the front
};

// Made on first use and never destroyed: descriptors may be closed by
// destructors that run after this file's statics would have gone.
Table& table() {
  static Table* const instance = [] {
    auto* t = new Table();
    t->real_open = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "iconv_open"));
    t->real_close = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "iconv_close"));
    return t;
  }();
  return *instance;
}

bool fits(const char* name) { return std::strlen(name) < kNameBytes; }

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
      if (e.cd == kInvalid) break;
      if (!e.busy && std::strcmp(e.to, tocode) == 0 && std::strcmp(e.from, fromcode) == 0) {
        e.busy = true;
        return e.cd;
      }
    }
  }
  const iconv_t cd = t.real_open(tocode, fromcode);
  if (cd == kInvalid) return cd;
  std::lock_guard lock(t.mutex);
  for (Entry& e : t.entries) {
    if (e.cd != kInvalid) continue;
    e.cd = cd;
    e.busy = true;
    std::strcpy(e.to, tocode);
    std::strcpy(e.from, fromcode);
    break;
  }
  return cd;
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
      if (e.cd == kInvalid) break;
      if (e.cd == cd && e.busy) {
        // Back to the initial state, as a fresh descriptor starts.
        (void)::iconv(cd, nullptr, nullptr, nullptr, nullptr);
        e.busy = false;
        return 0;
      }
    }
  }
  return t.real_close(cd);
}
