/*
 * Tests the path from a Content-Type header to UTF-8 text: picking out the charset parameter,
 * resolving a label to an encoding name, and decoding bytes under that label. The tests are tables
 * of cases, apart from one that runs all 256 byte values of windows-1252 through iconv and
 * compares the results with `decode`.
 */
#include "platform/text/charset.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>

namespace platform::text {
namespace {

// Pins that the parameter name matches in any case, that quotes and surrounding spaces are removed
// while the value keeps its own case, and that a `charset=` inside another parameter's quoted
// value is not picked up.
TEST(Charset, ParameterOfContentType) {
  const struct {
    std::string_view name;
    std::string_view content_type;
    // `nullopt` means the header has no charset parameter.
    std::optional<std::string> charset;
  } cases[] = {
      {"none", "application/json", std::nullopt},
      {"plain", "text/plain; charset=ISO-8859-1", "ISO-8859-1"},
      {"case and spaces", "text/plain ;  CharSet = utf-16 ; q=1", "utf-16"},
      {"quoted", "text/plain; charset=\"windows-1252\"", "windows-1252"},
      {"after another parameter", "text/plain; format=flowed; charset=koi8-r", "koi8-r"},
      {"quoted other parameter with semicolon", "text/plain; a=\"x;charset=bad\"; charset=utf-8", "utf-8"},
      {"valueless parameter", "text/plain; bogus; charset=utf-8", "utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(charset_parameter(c.content_type), c.charset);
  }
}

// Labels match in any case and with ASCII whitespace around them, and several labels may share one
// encoding. An unknown label gives `nullopt`, even one iconv would accept, such as "cp850" or a
// name with a "//TRANSLIT" suffix. The label with a NUL inside is built with its length of 7,
// since a plain literal would end at "lat".
TEST(Charset, WebLabelTable) {
  const struct {
    std::string_view label;
    std::optional<std::string_view> name;
  } cases[] = {
      {"utf-8", "UTF-8"},
      {"unicode-1-1-utf-8", "UTF-8"},
      {" \t\r\nUTF8\f ", "UTF-8"},
      {"ansi_x3.4-1968", "windows-1252"},
      {"ISO_8859-1:1987", "windows-1252"},
      {"latin1", "windows-1252"},
      {"iso-8859-9", "windows-1254"},
      {"tis-620", "windows-874"},
      {"iso-8859-8-i", "ISO-8859-8-I"},
      {"x-mac-ukrainian", "x-mac-cyrillic"},
      {"koi8-ru", "KOI8-U"},
      {"gb2312", "GBK"},
      {"big5-hkscs", "Big5"},
      {"ms932", "Shift_JIS"},
      {"ks_c_5601-1987", "EUC-KR"},
      {"iso-2022-cn-ext", "replacement"},
      {"unicodefffe", "UTF-16BE"},
      {"utf-16", "UTF-16LE"},
      {"ucs-2", "UTF-16LE"},
      {"x-user-defined", "x-user-defined"},
      {"", std::nullopt},
      {"utf-32", std::nullopt},
      {"cp850", std::nullopt},
      {"latin1//TRANSLIT", std::nullopt},
      {std::string_view("lat\0in1", 7), std::nullopt},
      {"utf\xc2\xa0" "8", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encoding_name(c.label), c.name);
  }
}

// Every byte of windows-1252 against glibc's CP1252, which differs only in
// leaving the five holes undefined.
TEST(Charset, Windows1252MatchesTheCodePage) {
  iconv_t cd = iconv_open("UTF-8", "CP1252");
  // `iconv_open` reports failure as -1 cast to the handle type, not as null. The assertion ends
  // the test there, before the handle is used.
  ASSERT_NE(cd, reinterpret_cast<iconv_t>(-1));
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    char in_byte = static_cast<char>(b);
    std::array<char, 8> buffer{};
    // iconv advances the pointers and counts it is given, so they are set up afresh for each byte;
    // `in_byte` itself stays intact for the call to `decode` below.
    char* in = &in_byte;
    std::size_t in_left = 1;
    char* out = buffer.data();
    std::size_t out_left = buffer.size();
    std::size_t result = iconv(cd, &in, &in_left, &out, &out_left);
    // Null buffers put the descriptor back in its initial state, so one byte's conversion can't
    // affect the next.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    std::string expected;
    if (result == static_cast<std::size_t>(-1)) {
      // Only the five undefined bytes may fail; a failure on any other byte is reported here.
      EXPECT_TRUE(b == 0x81 || b == 0x8d || b == 0x8f || b == 0x90 || b == 0x9d);
      // A hole is expected to become the control character of the same number. Code points 0x80 to
      // 0xbf encode as 0xc2 followed by the byte itself, so 0x81 gives c2 81.
      expected = {static_cast<char>(0xc2), static_cast<char>(b)};
    } else {
      // `out` now points just past the last byte written. Using it as the end keeps byte 0 as a
      // string of one NUL, where reading up to a terminator would give an empty one.
      expected.assign(buffer.data(), out);
    }
    EXPECT_EQ(decode(std::string_view(&in_byte, 1), "windows-1252"), expected);
  }
  iconv_close(cd);
}

// Covers the order of precedence, where a byte-order mark beats the label and an unknown label
// falls back to UTF-8, as well as how each kind of malformed input is replaced. In the UTF-16 pair
// cases the units d83d and de00 combine to 0x10000 + (0x3d << 10) + 0x200, which is U+1F600, or f0
// 9f 98 80 in UTF-8.
TEST(Charset, DecodesToUtf8) {
  const struct {
    std::string_view name;
    // Inputs containing NUL bytes are built with an explicit length, as the literal alone would
    // stop at the first NUL.
    std::string bytes;
    std::string_view charset;
    // Decides what happens to an unfinished last character: `kComplete` replaces it with U+FFFD,
    // while `kTruncated` drops it because the rest was cut off. "a\xe2\x82" gives "a" and a
    // replacement in the first case, and "a" alone in the second.
    Ending ending;
    std::string text;
  } cases[] = {
      {"utf-8 by default", "caf\xc3\xa9", "", Ending::kComplete, "caf\xc3\xa9"},
      {"latin-1 label", "caf\xe9", "ISO-8859-1", Ending::kComplete, "caf\xc3\xa9"},
      {"latin-1 reads as windows-1252", "\x80", "latin1", Ending::kComplete, "\xe2\x82\xac"},
      {"koi8-r through iconv", "\xf0\xd2\xc9\xd7\xc5\xd4", "koi8-r", Ending::kComplete,
       "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82"},
      {"utf-16 without a mark is little-endian", std::string("h\0i\0", 4), "utf-16", Ending::kComplete, "hi"},
      {"byte-order mark wins over the label", std::string("\xfe\xff\0h", 4), "utf-8", Ending::kComplete, "h"},
      {"utf-8 mark removed", "\xef\xbb\xbfok", "latin1", Ending::kComplete, "ok"},
      {"unknown label reads as utf-8", "ok", "x-no-such-charset", Ending::kComplete, "ok"},
      {"label with iconv options is unknown", "caf\xe9", "latin1//IGNORE", Ending::kComplete, "caf\xef\xbf\xbd"},
      {"malformed utf-8 replaced", "a\xffz", "", Ending::kComplete, "a\xef\xbf\xbdz"},
      {"broken last character replaced", "a\xe2\x82", "utf-8", Ending::kComplete, "a\xef\xbf\xbd"},
      {"broken last character dropped when cut", "a\xe2\x82", "utf-8", Ending::kTruncated, "a"},
      {"invalid shift-jis byte replaced", "a\xa0z", "shift_jis", Ending::kComplete, "a\xef\xbf\xbdz"},
      {"label iconv knows but the web does not reads as utf-8", "caf\xe9", "cp850", Ending::kComplete,
       "caf\xef\xbf\xbd"},
      {"utf-32 is not a web label", std::string("h\0\0\0", 4), "utf-32", Ending::kComplete, std::string("h\0\0\0", 4)},
      {"windows-1252 hole is a C1 control", "\x81\x8d\x8f\x90\x9d", "windows-1252", Ending::kComplete,
       "\xc2\x81\xc2\x8d\xc2\x8f\xc2\x90\xc2\x9d"},
      {"ascii label reads as windows-1252", "\x93q\x94", "US-ASCII", Ending::kComplete, "\xe2\x80\x9cq\xe2\x80\x9d"},
      {"windows-1250 hole through iconv is a C1 control", "\x81\x8a", "cp1250", Ending::kComplete,
       "\xc2\x81\xc5\xa0"},
      {"windows-1253 byte outside the code page replaced", "\xaa", "windows-1253", Ending::kComplete,
       "\xef\xbf\xbd"},
      {"iso-8859-2 through iconv", "\xb1", "latin2", Ending::kComplete, "\xc4\x85"},
      {"gbk reads as gb18030", "\x81\x30\x81\x30", "gb2312", Ending::kComplete, "\xc2\x80"},
      {"replacement encoding", "abc", "iso-2022-kr", Ending::kComplete, "\xef\xbf\xbd"},
      {"replacement encoding of nothing", "", "hz-gb-2312", Ending::kComplete, ""},
      {"x-user-defined", "a\x80\xff", "x-user-defined", Ending::kComplete, "a\xef\x9e\x80\xef\x9f\xbf"},
      {"utf-16le pair", std::string("=\xd8\x00\xde", 4), "utf-16le", Ending::kComplete, "\xf0\x9f\x98\x80"},
      {"utf-16be pair", std::string("\xd8=\xde\x00", 4), "utf-16be", Ending::kComplete, "\xf0\x9f\x98\x80"},
      {"utf-16 lone low surrogate", std::string("\x00\xdch\0", 4), "utf-16le", Ending::kComplete,
       "\xef\xbf\xbdh"},
      {"utf-16 high surrogate before a letter", std::string("\x00\xd8h\0", 4), "utf-16le", Ending::kComplete,
       "\xef\xbf\xbdh"},
      {"utf-16 high surrogate last", std::string("h\0\x00\xd8", 4), "utf-16le", Ending::kComplete,
       "h\xef\xbf\xbd"},
      {"utf-16 high surrogate last when cut", std::string("h\0\x00\xd8\x00", 5), "utf-16le", Ending::kTruncated,
       "h"},
      {"utf-16 odd byte last", std::string("h\0i", 3), "utf-16le", Ending::kComplete, "h\xef\xbf\xbd"},
      {"utf-16 odd byte last when cut", std::string("h\0i", 3), "utf-16le", Ending::kTruncated, "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes, c.charset, c.ending), c.text);
  }
}

}  // namespace
}  // namespace platform::text
