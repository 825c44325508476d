/*
 * Pins down what the JSON reader accepts, what it refuses and the exact wording and position of
 * its errors. Most tests feed a short text to json::parse and then look at the error message, at
 * the stored value, or at the text that json::to_text writes back, so the reader and writer are
 * checked together. The malformed and byte order mark tables also run json::validate, which has to
 * accept and refuse the same texts as the parser. Depth, size and byte order mark handling are set
 * per call through ParseOptions. Tests share no state, and results are asserted before their value
 * or error is read.
 */
#include <platform/json/parse.hpp>

#include <gtest/gtest.h>

#include <string>

#include <platform/json/buffered.hpp>
#include <platform/json/write.hpp>

namespace json = platform::json;

namespace {

TEST(Parse, MalformedTextGivesOneErrorWithItsPosition) {
  const struct {
    std::string_view name;
    std::string text;
    std::string_view message;
  } cases[] = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"only blanks", "  ", "EOF while parsing a value at line 1 column 2"},
      {"only a newline", "\n", "EOF while parsing a value at line 2 column 0"},
      {"open array", "[1", "EOF while parsing a list at line 1 column 2"},
      {"open object", "{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"value missing", "{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"object not closed", "{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"open string", "\"abc", "EOF while parsing a string at line 1 column 4"},
      {"member separator", "{\"a\":1 x", "expected `,` or `}` at line 1 column 8"},
      {"element separator", "[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"key not a string", "{1:2}", "key must be a string at line 1 column 2"},
      {"trailing comma in array", "[1,]", "trailing comma at line 1 column 4"},
      {"trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"trailing comma on a later line", "[1,\n2,\n]", "trailing comma at line 3 column 1"},
      {"trailing characters", "1 x", "trailing characters at line 1 column 3"},
      {"two documents", "{} {}", "trailing characters at line 1 column 4"},
      {"leading zero", "01", "invalid number at line 1 column 2"},
      {"plus sign", "+1", "expected value at line 1 column 1"},
      {"lone minus", "-", "EOF while parsing a value at line 1 column 1"},
      {"minus letter", "-a", "invalid number at line 1 column 2"},
      {"bare point", "1.", "EOF while parsing a value at line 1 column 2"},
      {"point letter", "[1.a]", "invalid number at line 1 column 4"},
      {"bare exponent", "1e+", "EOF while parsing a value at line 1 column 3"},
      {"exponent letter", "[1ex]", "invalid number at line 1 column 4"},
      {"NaN", "NaN", "expected value at line 1 column 1"},
      {"Infinity", "[Infinity]", "expected value at line 1 column 2"},
      {"comment", "[1 // x\n]", "expected `,` or `]` at line 1 column 4"},
      {"truncated literal", "tru", "EOF while parsing a value at line 1 column 3"},
      {"misspelt literal", "[trUe]", "expected ident at line 1 column 4"},
      {"single quotes", "['a']", "expected value at line 1 column 2"},
      {"unknown escape", "\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"bad hex digit", "\"\\u12G4\"", "invalid escape at line 1 column 6"},
      {"short hex escape", "\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"lone leading surrogate", "\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"lone trailing surrogate", "\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"leading surrogate then a letter", "\"\\ud800\\u0041\"",
       "lone leading surrogate in hex escape at line 1 column 13"},
      {"raw control character", "\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"raw line feed", "[\"a\nb\"]",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
      {"invalid UTF-8 byte", "\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"overlong UTF-8", "\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"encoded surrogate", "\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"truncated UTF-8", "\"\xe2\x82\"", "invalid unicode code point at line 1 column 2"},
      {"error on a later line", "{\n  \"a\": tru,\n}", "expected ident at line 2 column 11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = json::parse(c.text);
    // ASSERT leaves the whole test, so the first text that parses by mistake also stops the later
    // cases; a wrong message only fails its own case.
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.message);
    EXPECT_FALSE(json::validate(c.text));
  }
}

// Numbers are held as written, not converted. A double would overflow on 1e400, lose digits of the
// 30-digit integer and drop the final zero of 1.50, so any conversion on the way in or out shows
// up here.
TEST(Parse, NumbersKeepTheirText) {
  for (std::string_view text : {"1.50", "1E+2", "-0", "1e400", "-1e-400", "123456789012345678901234567890",
                                "0.1", "2.0", "-12.5e-3"}) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->number_text(), text);
    EXPECT_EQ(json::to_text(*v), text);
  }
}

TEST(Parse, StringsAreDecoded) {
  auto v = json::parse(R"(["\"\\\/\b\f\n\r\t", "\u00e9\u0001", "\ud83d\ude00", "é😀", "\u0000"])");
  ASSERT_TRUE(v) << v.error().message();
  const json::Array& a = v->array();
  EXPECT_EQ(a[0].string(), "\"\\/\b\f\n\r\t");
  EXPECT_EQ(a[1].string(), "\xc3\xa9\x01");
  EXPECT_EQ(a[2].string(), "\xf0\x9f\x98\x80");
  EXPECT_EQ(a[3].string(), "é😀");
  // Built with an explicit length because a plain "\0" literal would compare as an empty string.
  EXPECT_EQ(a[4].string(), std::string(1, '\0'));
}

// The second "b" replaces the value in the slot made by the first, so "b" stays ahead of "a" and
// the 1 is gone.
TEST(Parse, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto v = json::parse(R"({"b":1,"a":2,"b":{"x":3}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v), R"({"b":{"x":3},"a":2})");
}

TEST(Parse, DepthIsBounded) {
  const auto nested = [](std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  EXPECT_TRUE(json::parse(nested(128)));
  // The 129th opening bracket is refused as soon as it is met, which is why the column is 129 and
  // the closing brackets play no part.
  auto deep = json::parse(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "recursion limit exceeded at line 1 column 129");

  // Far beyond the limit: one error, no deep recursion anywhere.
  auto very_deep = json::parse(std::string(100'000, '['));
  ASSERT_FALSE(very_deep);
  EXPECT_EQ(very_deep.error().text(), "recursion limit exceeded");
  auto objects = json::parse(std::string(100'000, '{').insert(1, "\"a\":"));
  EXPECT_FALSE(objects);

  json::ParseOptions shallow;
  // Only containers count towards the depth: the number inside "[[1]]" sits within two arrays and
  // still passes a limit of 2.
  shallow.max_depth = 2;
  EXPECT_TRUE(json::parse("[[1]]", shallow));
  EXPECT_FALSE(json::parse("[[[1]]]", shallow));
}

// The accepted text is 7 bytes against a limit of 8. The refused one is 100 letters plus two
// quotes, 102 bytes, and its message carries sizes instead of a line and column. Callers can tell
// this case apart by kind kLimit.
TEST(Parse, SizeLimitIsCheckedBeforeReading) {
  json::ParseOptions limit;
  limit.max_bytes = 8;
  EXPECT_TRUE(json::parse("[1,2,3]", limit));
  auto big = json::parse("\"" + std::string(100, 'x') + "\"", limit);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind(), json::Error::Kind::kLimit);
  EXPECT_EQ(big.error().message(), "JSON text of 102 bytes is larger than the limit of 8 bytes");
}

// All four JSON whitespace characters are accepted around tokens, and none survive, since the
// writer puts out compact text.
TEST(Parse, WhitespaceBetweenTokensOnly) {
  auto v = json::parse(" \t\r\n{ \"a\" : [ 1 , true , null ] }\n ");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_text(*v), R"({"a":[1,true,null]})");
}

// The option drops one mark at the very first byte and nothing else. A second mark, or one after a
// space, is still an unexpected character, and a mark alone leaves an empty document, which is
// refused too. Inside a string the same three bytes are ordinary content and are kept with or
// without the option.
TEST(Parse, AByteOrderMarkOnlyWhenAsked) {
  const std::string bom = "\xEF\xBB\xBF";
  json::ParseOptions user_file;
  user_file.skip_byte_order_mark = true;
  const struct {
    std::string_view name;
    // Owns its bytes, because bom + "..." makes a temporary that a string_view would outlive.
    std::string text;
    bool by_default;
    bool when_asked;
  } cases[] = {
      {"no mark", R"({"a":1})", true, true},
      {"one mark", bom + R"({"a":1})", false, true},
      {"two marks", bom + bom + "1", false, false},
      {"a mark after whitespace", " " + bom + "1", false, false},
      {"a mark alone", bom, false, false},
      {"a mark inside a string stays", "\"" + bom + "\"", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::parse(c.text).has_value(), c.by_default);
    EXPECT_EQ(json::validate(c.text).has_value(), c.by_default);
    EXPECT_EQ(json::parse(c.text, user_file).has_value(), c.when_asked);
    EXPECT_EQ(json::validate(c.text, user_file).has_value(), c.when_asked);
  }
  auto refused = json::parse(bom + "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "expected value at line 1 column 1");
  // Positions still count the mark's bytes, so they match an editor's byte column.
  auto placed = json::parse(bom + "[1,]", user_file);
  ASSERT_FALSE(placed);
  // Three bytes of mark plus the four of "[1,]" put the closing bracket at column 7.
  EXPECT_EQ(placed.error().message(), "trailing comma at line 1 column 7");
  EXPECT_EQ(json::to_text(*json::parse(bom + "\"" + bom + "\"", user_file)), "\"" + bom + "\"");

  // Records and JSON Lines take the switch too; a mark starts only the first line.
  EXPECT_TRUE(json::Buffered::parse(bom + "{}", user_file).has_value());
  EXPECT_FALSE(json::Buffered::parse(bom + "{}").has_value());
  std::size_t lines = 0;
  EXPECT_TRUE(json::read_json_lines(bom + "{}\n[]\n", [&](json::Value&&) { ++lines; }, user_file));
  // Two records from two lines: the final newline does not start a third, empty one.
  EXPECT_EQ(lines, 2u);
  EXPECT_FALSE(json::read_json_lines(bom + "{}\n", [](json::Value&&) {}));
  auto second = json::read_json_lines(bom + "{}\n" + bom + "[]\n", [](json::Value&&) {}, user_file);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "expected value at line 2 column 1");
}

}  // namespace
