#include "platform/text/charset.hpp"

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(Charset, ParameterOfContentType) {
  const struct {
    std::string_view name;
    std::string_view content_type;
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

TEST(Charset, DecodesToUtf8) {
  const struct {
    std::string_view name;
    std::string bytes;
    std::string_view charset;
    Ending ending;
    std::string_view text;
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
      {"cut inside utf-16 through iconv", std::string("h\0i", 3), "utf-16le", Ending::kTruncated, "h"},
      {"invalid shift-jis byte replaced", "a\xa0z", "shift_jis", Ending::kComplete, "a\xef\xbf\xbdz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes, c.charset, c.ending), c.text);
  }
}

}  // namespace
}  // namespace platform::text
