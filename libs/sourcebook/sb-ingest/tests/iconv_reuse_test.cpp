// The extraction program's reused iconv descriptors (linked into these tests
// as into the program): a reused descriptor converts as a fresh one does.

#include <iconv.h>

#include <cerrno>
#include <string>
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

}  // namespace
