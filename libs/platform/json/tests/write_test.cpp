#include <platform/json/write.hpp>
#include <platform/json/compact_size.hpp>
#include <platform/json/parse.hpp>

#include <gtest/gtest.h>

#include "parsed.hpp"

#include <random>
#include <vector>

namespace json = platform::json;

namespace {

using platform::json::testing::parsed;

TEST(Write, GoldenTexts) {
  const struct {
    std::string_view name;
    json::Value value;
    std::string_view compact;
    std::string_view indented;
    std::string_view sorted;
  } cases[] = {
      {"escaping", json::Value(std::string("q\" b\\ \n \x01 / \x7f é \b\f\r\t")),
       "\"q\\\" b\\\\ \\n \\u0001 / \x7f é \\b\\f\\r\\t\"",
       "\"q\\\" b\\\\ \\n \\u0001 / \x7f é \\b\\f\\r\\t\"",
       "\"q\\\" b\\\\ \\n \\u0001 / \x7f é \\b\\f\\r\\t\""},
      {"control characters in lower-case hex", json::Value(std::string("\x1f\x0b")), "\"\\u001f\\u000b\"",
       "\"\\u001f\\u000b\"", "\"\\u001f\\u000b\""},
      {"key order", parsed(R"({"b":1,"a":2,"B":3,"ab":4})"), R"({"b":1,"a":2,"B":3,"ab":4})",
       "{\n  \"b\": 1,\n  \"a\": 2,\n  \"B\": 3,\n  \"ab\": 4\n}", R"({"B":3,"a":2,"ab":4,"b":1})"},
      {"non-ASCII keys sort by bytes", parsed("{\"\xf0\x9f\x98\x80\":1,\"\xee\x80\x80\":2}"),
       "{\"\xf0\x9f\x98\x80\":1,\"\xee\x80\x80\":2}", "{\n  \"\xf0\x9f\x98\x80\": 1,\n  \"\xee\x80\x80\": 2\n}",
       "{\"\xee\x80\x80\":2,\"\xf0\x9f\x98\x80\":1}"},
      {"numbers as held", parsed("[1.50,1E+2,-0,1e400,123456789012345678901234567890]"),
       "[1.50,1E+2,-0,1e400,123456789012345678901234567890]",
       "[\n  1.50,\n  1E+2,\n  -0,\n  1e400,\n  123456789012345678901234567890\n]",
       "[1.50,1E+2,-0,1e400,123456789012345678901234567890]"},
      {"empty containers", parsed(R"({"a":{},"b":[],"c":[{}]})"), R"({"a":{},"b":[],"c":[{}]})",
       "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    {}\n  ]\n}", R"({"a":{},"b":[],"c":[{}]})"},
      {"nested sorting", parsed(R"({"b":{"d":1,"c":[{"z":1,"y":2}]},"a":null})"),
       R"({"b":{"d":1,"c":[{"z":1,"y":2}]},"a":null})",
       "{\n  \"b\": {\n    \"d\": 1,\n    \"c\": [\n      {\n        \"z\": 1,\n        \"y\": 2\n      }\n    ]\n  },\n"
       "  \"a\": null\n}",
       R"({"a":null,"b":{"c":[{"y":2,"z":1}],"d":1}})"},
      {"scalars", parsed("true"), "true", "true", "true"},
      {"false", parsed("false"), "false", "false", "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_text(c.value), c.compact);
    EXPECT_EQ(json::compact_size(c.value), c.compact.size());
    // Without escapes the unescaped length is the compact length; with them, less.
    if (c.compact.find('\\') == std::string_view::npos) {
      EXPECT_EQ(json::unescaped_size(c.value), c.compact.size());
    } else {
      EXPECT_LT(json::unescaped_size(c.value), c.compact.size());
    }
    EXPECT_EQ(json::to_text(c.value, {.layout = json::Layout::kIndented}), c.indented);
    EXPECT_EQ(json::to_text(c.value, {.keys = json::KeyOrder::kByteOrder}), c.sorted);
    // What was written reads back equal.
    auto back = json::parse(json::to_text(c.value, {.layout = json::Layout::kIndented}));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.value);
  }
}

TEST(Write, EscaperReplacesInvalidUtf8) {
  std::string out;
  json::append_string(out, "a\xff\xc3");
  EXPECT_EQ(out, "\"a\xef\xbf\xbd\xef\xbf\xbd\"");
}

// The scan for bytes that end a plain run works a block at a time: a special
// byte at any place of a long text, block edges included, is escaped, counted,
// written into counted room and read back like one in a short text.
TEST(Write, SpecialBytesAnywhereInLongTexts) {
  const struct {
    std::string_view name;
    std::string_view raw;
    std::string_view written;
    bool readable;  // the written text reads back as the raw one
  } specials[] = {
      {"quote", "\"", "\\\"", true},
      {"backslash", "\\", "\\\\", true},
      {"control", "\x01", "\\u0001", true},
      {"two-byte character", "\xc3\xa9", "\xc3\xa9", true},
      {"invalid byte", "\xff", "\xef\xbf\xbd", false},
  };
  for (const auto& special : specials) {
    SCOPED_TRACE(special.name);
    for (const std::size_t length : {31u, 32u, 33u, 63u, 64u, 65u, 96u, 97u, 130u}) {
      for (std::size_t at = 0; at <= length; ++at) {
        SCOPED_TRACE(::testing::Message() << "length " << length << " at " << at);
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        const std::string raw = before + std::string(special.raw) + after;
        const std::string expected = "\"" + before + std::string(special.written) + after + "\"";
        std::string out;
        json::append_string(out, raw);
        ASSERT_EQ(out, expected);
        // Written into room counted for it: exactly that room, the same bytes.
        std::string placed(json::quoted_size(raw), '\0');
        EXPECT_EQ(json::write_quoted(placed.data(), raw), placed.data() + placed.size());
        EXPECT_EQ(placed, expected);
        const std::string document = "[\"" + raw + "\"]";
        if (!special.readable) {
          EXPECT_FALSE(json::validate(document));
          continue;
        }
        json::Value value(raw);
        EXPECT_EQ(json::compact_size(value), expected.size());
        const std::string taken = json::take_quoted(value, 3, 5);
        EXPECT_EQ(taken.substr(3), expected);
        EXPECT_TRUE(value.is_string() && value.string().empty());
        EXPECT_TRUE(json::validate("[" + expected + "]"));
        auto back = json::parse(expected);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->string(), raw);
      }
    }
  }
}

// Long texts dense with escapes: several in one block, short and \u00XX
// escapes side by side, and non-ASCII characters among them, at every offset
// from a block edge.
TEST(Write, DenseEscapesInLongTexts) {
  const struct {
    std::string_view name;
    std::string_view raw;
    std::string_view written;
  } patterns[] = {
      {"quotes and line breaks", "\"\n", "\\\"\\n"},
      {"every short escape and a long one", "\b\f\n\r\t\x1f\"\\", "\\b\\f\\n\\r\\t\\u001f\\\"\\\\"},
      {"escapes beside a two-byte character", "\"\xc3\xa9\n", "\\\"\xc3\xa9\\n"},
      {"a plain run, then a control", "abcdefghijklmnopqrstuvwxyz0123456789\x01",
       "abcdefghijklmnopqrstuvwxyz0123456789\\u0001"},
      {"a three-byte character, then escapes", "\xe2\x82\xac plain text \t\"", "\xe2\x82\xac plain text \\t\\\""},
      {"nothing but long escapes", "\x01\x02\x03\x04\x05\x06\x07", "\\u0001\\u0002\\u0003\\u0004\\u0005\\u0006\\u0007"},
      {"a long run between two escapes", "\n0123456789abcdefghijklmnopqrstu\"",
       "\\n0123456789abcdefghijklmnopqrstu\\\""},
  };
  for (const auto& pattern : patterns) {
    SCOPED_TRACE(pattern.name);
    for (const std::size_t repeats : {1u, 5u, 17u, 40u}) {
      for (std::size_t offset = 0; offset <= 33; ++offset) {
        SCOPED_TRACE(::testing::Message() << repeats << " repeats at offset " << offset);
        std::string raw(offset, 'x');
        std::string expected = "\"" + raw;
        for (std::size_t i = 0; i < repeats; ++i) {
          raw += pattern.raw;
          expected += pattern.written;
        }
        expected += "\"";
        std::string out;
        json::append_string(out, raw);
        ASSERT_EQ(out, expected);
        EXPECT_EQ(json::compact_size(json::Value(raw)), expected.size());
        EXPECT_EQ(json::quoted_size(raw), expected.size());
        json::Value value(raw);
        EXPECT_EQ(json::take_quoted(value, 0, 0), expected);
        auto back = json::parse(expected);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->string(), raw);
      }
    }
  }
}

// The in-place escape takes blocks of short escapes eight bytes at a time
// only while the room in front leaves its leftover bytes on text already
// read: with little room (or none) in front it falls back to escape by
// escape. Either way the text is what the escaper writes, whatever the mix
// of plain runs, short and long escapes and non-ASCII characters.
TEST(Write, TakeQuotedEqualsTheEscaperForEveryRoomInFront) {
  const std::string_view pieces[] = {"\"", "\\", "\n", "\t", "\r", "\b", "\f", "\x01", "\x1f", "\xc3\xa9", "\xe2\x82\xac",
                                     "a", " ", "      ", "\"key\": ", "0123456789",
                                     "a plain run of words, longer than a block of thirty-two"};
  std::mt19937 random(7);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1);
  // Mostly short escapes with plain runs between them (an indented document
  // as a message text), then any piece at all.
  std::string indented;
  while (indented.size() < 20'000) indented += "{\n  \"id\": \"msg_1\",\n  \"content\": \"caf\xc3\xa9 \\ \"\n}\n";
  std::string mixed;
  while (mixed.size() < 20'000) mixed += pieces[pick(random)];
  const struct {
    std::string_view name;
    const std::string& raw;
  } texts[] = {{"an indented document", indented}, {"random pieces", mixed}};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.name);
    for (const std::size_t front : {0u, 1u, 2u, 7u, 8u, 9u, 16u, 31u, 100u}) {
      for (const std::size_t cut : {0u, 1u, 13u, 32u}) {
        SCOPED_TRACE(::testing::Message() << front << " bytes in front, " << cut << " cut from the text");
        json::Value value(text.raw.substr(cut));
        std::string written;
        json::append_string(written, value.string());
        const std::string taken = json::take_quoted(value, front, 3);
        ASSERT_EQ(taken.size(), front + written.size());
        EXPECT_EQ(std::string_view(taken).substr(front), written);
      }
    }
  }
}

// A text with room to spare is quoted in its own buffer, the room in front
// and behind kept; one without is moved to a buffer big enough once. Other
// kinds give an empty text.
TEST(Write, TakeQuotedBuildsInTheTextsOwnBuffer) {
  std::string raw;
  raw.reserve(300'000);
  for (int i = 0; i < 2'000; ++i) raw += "{\n  \"line\": \"caf\xc3\xa9 \\ tab\t\"\n}\n";
  std::string expected;
  json::append_string(expected, raw);
  ASSERT_LT(expected.size() + 30, raw.capacity());

  const char* const buffer = raw.data();
  json::Value roomy(std::move(raw));
  ASSERT_EQ(roomy.string().data(), buffer);
  std::string taken = json::take_quoted(roomy, 10, 20);
  EXPECT_EQ(taken.data(), buffer);
  EXPECT_EQ(taken.size(), 10 + expected.size());
  EXPECT_GE(taken.capacity(), taken.size() + 20);
  EXPECT_EQ(std::string_view(taken).substr(10), expected);

  // Every byte of this one doubles: its buffer cannot hold the result.
  json::Value tight(std::string(1'000, '"'));
  std::string grown = json::take_quoted(tight, 7, 9);
  std::string doubled = "\"";
  for (int i = 0; i < 1'000; ++i) doubled += "\\\"";
  doubled += "\"";
  EXPECT_EQ(std::string_view(grown).substr(7), doubled);
  EXPECT_GE(grown.capacity(), grown.size() + 9);

  // Invalid UTF-8 comes out as the writer gives it, with replacement characters.
  const std::string broken = std::string(100, 'a') + "\xff\"\xc3" + std::string(100, 'b');
  json::Value invalid(broken);
  std::string written;
  json::append_string(written, broken);
  EXPECT_EQ(std::string_view(json::take_quoted(invalid, 4, 0)).substr(4), written);
  EXPECT_NE(written.find("\xEF\xBF\xBD"), std::string::npos);

  json::Value number(1.5);
  EXPECT_EQ(json::take_quoted(number, 2, 0), "  \"\"");
  EXPECT_EQ(json::to_text(number), "1.5");
}

TEST(Write, JsonLinesRoundTripAndDropATornLastLine) {
  std::string text;
  json::append_json_line(text, parsed(R"({"n":1})"));
  json::append_json_line(text, parsed(R"([2])"));
  EXPECT_EQ(text, "{\"n\":1}\n[2]\n");
  text += "\n{\"n\":3";  // an empty line, then a torn append
  std::vector<json::Value> read;
  ASSERT_TRUE(json::read_json_lines(text, [&](json::Value&& v) { read.push_back(std::move(v)); }));
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[1], parsed("[2]"));

  auto bad = json::read_json_lines("{}\n{x}\n", [](json::Value&&) {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "key must be a string at line 2 column 2");
}

}  // namespace
