// The extraction program's reused iconv descriptors (linked into these tests
// as into the program): a reused descriptor converts as a fresh one does.

#include <dlfcn.h>
#include <iconv.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <poppler-global.h>

namespace {

// Converts `in` whole; with `flush` the shift state is closed at the end.
std::string convert(iconv_t cd, std::string in, bool flush = true) {
  std::string out(in.size() * 4 + 16, '\0');
  char* inp = in.data();
  std::size_t in_left = in.size();
  char* outp = out.data();
  std::size_t out_left = out.size();
  EXPECT_NE(::iconv(cd, &inp, &in_left, &outp, &out_left), static_cast<std::size_t>(-1));
  if (flush) (void)::iconv(cd, nullptr, nullptr, &outp, &out_left);
  out.resize(out.size() - out_left);
  return out;
}

TEST(IconvReuse, AReusedDescriptorStartsAsAFreshOne) {
  const iconv_t first = ::iconv_open("UTF-16", "UTF-8");
  ASSERT_NE(first, reinterpret_cast<iconv_t>(-1));
  const std::string fresh = convert(first, "A\xc3\xa9");
  ASSERT_EQ(fresh, std::string("\xff\xfe" "A\0\xe9\0", 6)) << "a byte order mark, then little-endian units";
  ASSERT_EQ(::iconv_close(first), 0);
  const iconv_t again = ::iconv_open("UTF-16", "UTF-8");
  EXPECT_EQ(again, first) << "the closed descriptor is reused";
  EXPECT_EQ(convert(again, "A\xc3\xa9"), fresh) << "with its byte order mark again";
  ASSERT_EQ(::iconv_close(again), 0);

  // Left inside a shift sequence when closed, it comes back in the initial state.
  const iconv_t jis = ::iconv_open("ISO-2022-JP", "UTF-8");
  ASSERT_NE(jis, reinterpret_cast<iconv_t>(-1));
  EXPECT_EQ(convert(jis, "\xe6\x97\xa5", false), "\x1b$BF|");
  ASSERT_EQ(::iconv_close(jis), 0);
  const iconv_t reset = ::iconv_open("ISO-2022-JP", "UTF-8");
  EXPECT_EQ(convert(reset, "A"), "A") << "no switch back to ASCII: the state was reset";
  ASSERT_EQ(::iconv_close(reset), 0);

  EXPECT_EQ(poppler::ustring::from_utf8("caf\xc3\xa9"), poppler::ustring::from_utf8("caf\xc3\xa9"));
  EXPECT_EQ(poppler::ustring::from_utf8("caf\xc3\xa9").size(), 4u);
}

TEST(IconvReuse, ManyOpenAtOnceAndUnknownNamesBehaveAsLibcs) {
  std::vector<iconv_t> open;
  for (int i = 0; i < 40; ++i) {
    open.push_back(::iconv_open("UTF-8", "ISO-8859-1"));
    ASSERT_NE(open.back(), reinterpret_cast<iconv_t>(-1));
  }
  for (iconv_t cd : open) EXPECT_EQ(convert(cd, "caf\xe9"), "caf\xc3\xa9");
  for (iconv_t cd : open) EXPECT_EQ(::iconv_close(cd), 0);

  errno = 0;
  EXPECT_EQ(::iconv_open("NO-SUCH-CODE", "UTF-8"), reinterpret_cast<iconv_t>(-1));
  EXPECT_EQ(errno, EINVAL);
  const std::string long_name(64, 'X');
  errno = 0;
  EXPECT_EQ(::iconv_open(long_name.c_str(), "UTF-8"), reinterpret_cast<iconv_t>(-1)) << "passed to libc as it is";
  EXPECT_EQ(errno, EINVAL);
}

// What one iconv call did: its result, errno on failure, the input it took
// and the bytes it wrote.
struct Outcome {
  std::size_t result = 0;
  int error = 0;
  std::size_t taken = 0;
  std::string written;

  bool operator==(const Outcome&) const = default;
};

using ConvertFn = std::size_t (*)(iconv_t, char**, std::size_t*, char**, std::size_t*);

Outcome convert_with(ConvertFn fn, iconv_t cd, std::string_view in, std::size_t room) {
  std::string input(in);
  std::string out(room, '#');
  char* inp = input.data();
  std::size_t in_left = input.size();
  char* outp = out.data();
  std::size_t out_left = out.size();
  errno = 0;
  Outcome o;
  o.result = fn(cd, &inp, &in_left, &outp, &out_left);
  o.error = o.result == static_cast<std::size_t>(-1) ? errno : 0;
  o.taken = input.size() - in_left;
  o.written = out.substr(0, room - out_left);
  return o;
}

// poppler-cpp's pair (UTF-8 to UTF-16LE) through a kept descriptor answers
// every call as libc's own descriptor does: ASCII written here when it fits,
// everything else (too little room, other text, bad bytes, a flush) by libc,
// in any order within one open and after a reuse.
TEST(IconvReuse, KeptUtf16DescriptorsAnswerAsLibcs) {
  using OpenFn = iconv_t (*)(const char*, const char*);
  using CloseFn = int (*)(iconv_t);
  const auto libc_open = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "iconv_open"));
  const auto libc_convert = reinterpret_cast<ConvertFn>(::dlsym(RTLD_NEXT, "iconv"));
  const auto libc_close = reinterpret_cast<CloseFn>(::dlsym(RTLD_NEXT, "iconv_close"));
  ASSERT_TRUE(libc_open && libc_convert && libc_close);

  const struct {
    std::string_view name;
    std::string_view in;
    std::size_t room;
  } cases[] = {
      {"a word", "index.", 12},
      {"a word with room to spare", "Line", 64},
      {"one byte too little room", "index.", 11},
      {"room for half of it", "abcdef", 6},
      {"no room", "a", 0},
      {"nothing to convert", "", 8},
      {"control bytes and DEL", std::string_view("\t\n\x01\x7f", 4), 8},
      {"a NUL byte inside", std::string_view("a\0b", 3), 6},
      {"two-byte letter", "caf\xc3\xa9", 16},
      {"letter outside the BMP", "\xf0\x9f\x98\x80", 16},
      {"invalid byte", "ab\xff" "cd", 16},
      {"truncated sequence at the end", "ab\xc3", 16},
      {"encoded surrogate", "\xed\xa0\x80", 16},
      {"ASCII after the failures", "again", 10},
  };
  // Calls in a row on one open descriptor each, then the same after a reuse.
  for (int pass = 0; pass < 2; ++pass) {
    const iconv_t ours = ::iconv_open("UTF-16LE", "UTF-8");
    const iconv_t theirs = libc_open("UTF-16LE", "UTF-8");
    ASSERT_NE(ours, reinterpret_cast<iconv_t>(-1));
    ASSERT_NE(theirs, reinterpret_cast<iconv_t>(-1));
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (pass == 0 ? "" : ", reused"));
      EXPECT_EQ(convert_with(::iconv, ours, c.in, c.room), convert_with(libc_convert, theirs, c.in, c.room));
    }
    // A flush, then a reset, then ASCII again.
    char buffer[8];
    char* outp = buffer;
    std::size_t out_left = sizeof buffer;
    EXPECT_EQ(::iconv(ours, nullptr, nullptr, &outp, &out_left), libc_convert(theirs, nullptr, nullptr, &outp, &out_left));
    EXPECT_EQ(::iconv(ours, nullptr, nullptr, nullptr, nullptr), libc_convert(theirs, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(convert_with(::iconv, ours, "page", 8), convert_with(libc_convert, theirs, "page", 8));
    ASSERT_EQ(::iconv_close(ours), 0);
    ASSERT_EQ(libc_close(theirs), 0);
  }

  // Through poppler-cpp, whose words take this way.
  const struct {
    std::string_view name;
    const char* utf8;
    std::u16string units;
  } words[] = {
      {"ASCII", "index.", u"index."},
      {"accented", "na\xc3\xafve", u"na\u00efve"},
      {"outside the BMP", "\xf0\x9f\x98\x80!", u"\U0001F600!"},
  };
  for (const auto& w : words) {
    SCOPED_TRACE(w.name);
    const poppler::ustring got = poppler::ustring::from_utf8(w.utf8);
    EXPECT_EQ(std::u16string(got.begin(), got.end()), w.units);
  }
}

}  // namespace
