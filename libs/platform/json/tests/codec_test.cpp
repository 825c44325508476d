/*
 * Checks the codec's exact output, its error messages and its container rules through records,
 * enumerations, tagged and untagged unions and maps. Input comes from up to three sources: raw
 * text, a parsed Value and a Buffered document; `read_all` collects the three results so that a
 * test can compare them or show where they differ. Output mostly goes through `written`, which
 * holds direct text, the Value form and the counted size against one another and returns the text
 * for comparison with a literal. The last tests exercise OrderedMap on its own, across sizes and
 * removals.
 */
#include <platform/json/codec.hpp>
#include <platform/json/nesting.hpp>
#include <platform/json/sorted_map.hpp>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <map>
#include <string>

#include "records.hpp"

namespace json = platform::json;
using namespace sample;

namespace {

// Reads `text` from all three sources.
template <class T>
struct Reads {
  tl::expected<T, json::Error> text;
  tl::expected<T, json::Error> value;
  tl::expected<T, json::Error> buffered;
};

template <class T>
Reads<T> read_all(std::string_view text) {
  // `text` must be well-formed JSON: both results are dereferenced below whatever the check says,
  // and a function that returns a value can't use the ASSERT macros to stop early. Both parsed
  // forms die on return, so T has to own what it read.
  auto value = json::parse(text);
  auto buffered = json::Buffered::parse(text);
  EXPECT_TRUE(value && buffered) << text;
  return {json::read_text<T>(text), json::read_value<T>(*value), json::read_buffered<T>(buffered->root())};
}

// A successful read becomes "(read)", so a case that should have failed shows up as a plain string
// mismatch. `text()` carries no position, which lets one expected message serve several sources;
// tests about positions use `message()`.
std::string error_text(const auto& result) { return result ? std::string("(read)") : result.error().text(); }

// Writing to text and writing to a Value then printing give the same bytes,
// and counting the compact text gives its length.
template <class T>
std::string written(const T& record) {
  const std::string text = json::write_text(record);
  // `value()` throws if counting fails, so `written` is for records whose writes succeed; the
  // failing ones are tested through the `try_` functions directly.
  EXPECT_EQ(json::try_compact_size(record).value(), text.size());
  EXPECT_EQ(json::to_text(json::write_value(record)), text);
  EXPECT_EQ(json::write_text(record, {.layout = json::Layout::kIndented}),
            json::to_text(json::write_value(record), {.layout = json::Layout::kIndented}));
  return text;
}

// Absent members follow two rules here: `parent`, `labels`, `metadata` and `order` are left out,
// while `finished` is written as null. The second half sets them and expects the declaration order
// to hold, whatever order they were assigned in.
TEST(Record, WritesKeysInDeclarationOrderWithTheOmissionRules) {
  Turn t;
  t.id = "t1";
  EXPECT_EQ(written(t), R"({"id":"t1","usage":{"input":0,"output":0},"phase":"detected","finished":null})");

  // An empty string is still a present optional, so `parent` must appear as "" and not be left
  // out.
  t.parent = "";
  t.phase = Phase::kCompleted;
  t.finished = -5;
  // "b" goes in before "a" and must come out first: an OrderedMap is written in insertion order
  // unless key order is asked for.
  t.labels.insert_or_assign("b", "1");
  t.labels.insert_or_assign("a", "2");
  // Numbers in a free-form Value keep their source digits: 1.50 does not shrink to 1.5, and the
  // 30-digit integer is not rounded through a double.
  t.metadata = json::parse(R"({"x":1.50,"big":123456789012345678901234567890})").value();
  t.order = 3;
  t.usage.output = 7;
  const std::string text = written(t);
  EXPECT_EQ(text,
            R"({"id":"t1","parent":"","usage":{"input":0,"output":7},"phase":"completed","finished":-5,)"
            R"("labels":{"b":"1","a":"2"},"metadata":{"x":1.50,"big":123456789012345678901234567890},"order":3})");
  auto back = json::read_text<Turn>(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
  // Sorting while writing the record must equal sorting the Value parsed from its unsorted text,
  // which brings in a path that doesn't share the record writer.
  EXPECT_EQ(json::write_text(t, {.keys = json::KeyOrder::kByteOrder}),
            json::to_text(json::parse(text).value(), {.keys = json::KeyOrder::kByteOrder}));
}

// Key-sorted text written straight from records equals sorting the Value
// form: nested records in lists and maps, empty containers, free-form values.
TEST(Record, KeySortedTextMatchesTheValueForm) {
  Turn full;
  full.id = "z";
  full.parent = "p";
  // Byte order puts "a" before "aé" because a prefix sorts first, and "zz" last because 'z' is
  // greater than 'a'. The insertion order here differs from that, so an unsorted map would show.
  full.labels.insert_or_assign("zz", "1");
  full.labels.insert_or_assign("a\u00e9", "2");
  full.labels.insert_or_assign("a", "3");
  full.metadata = json::parse(R"({"b":[{"d":1,"c":[]},{}],"a":{"y":null,"x":true}})").value();
  Turn bare;
  // The empty key sorts before "first" and "second" although it is inserted last, and "first"
  // holds an empty list, so both an empty name and an empty container pass through the sorting.
  json::OrderedMap<std::vector<Turn>> nested;
  nested.insert_or_assign("second", std::vector<Turn>{full, bare});
  nested.insert_or_assign("first", std::vector<Turn>{});
  nested.insert_or_assign("", std::vector<Turn>{bare});
  const json::WriteOptions sorted{.keys = json::KeyOrder::kByteOrder};
  const json::WriteOptions sorted_indented{.layout = json::Layout::kIndented, .keys = json::KeyOrder::kByteOrder};
  for (const auto* options : {&sorted, &sorted_indented}) {
    EXPECT_EQ(json::write_text(nested, *options), json::to_text(json::write_value(nested), *options));
    EXPECT_EQ(json::write_text(full, *options), json::to_text(json::write_value(full), *options));
  }
  // Appending in key order must rearrange only the new members and leave the text already in the
  // string where it was.
  std::string appended = "x";
  json::write_text(appended, nested, sorted);
  EXPECT_EQ(appended, "x" + json::to_text(json::write_value(nested), sorted));
}

// A record in a union whose tag sorts between its fields.
struct Alpha {
  std::string alpha;
  std::optional<std::string> omega;
};
using Middle = std::variant<Alpha, Aborted>;
// `omega` is declared before `alpha`, the reverse of their byte order, so text written in
// declaration order can't pass for sorted text.
const json::Record<Alpha>& describe(json::Tag<Alpha>) {
  static const json::Record<Alpha> r{"Alpha",
                                     {json::field("omega", &Alpha::omega), json::field("alpha", &Alpha::alpha)}};
  return r;
}
const json::Union<Middle>& describe(json::Tag<Middle>) {
  static const json::Union<Middle> u{"Middle", json::internally_tagged("kind"), {"alpha", "aborted"}};
  return u;
}

// Tagged unions written straight in key order: the tag before, between and
// after the record's fields, fields left out, unit variants, the adjacent and
// external forms, and records inside free-form values' neighbours.
TEST(Record, KeySortedUnionsMatchTheValueForm) {
  const json::WriteOptions sorted{.keys = json::KeyOrder::kByteOrder};
  // Compares the two writers with each other, so a mistake they share would go unseen; the literal
  // at the end of the test fixes the order for one value.
  const auto same = [&](const auto& v) {
    EXPECT_EQ(json::write_text(v, sorted), json::to_text(json::write_value(v), sorted));
  };
  same(std::vector<Part>{TextPart{"t"},
                         ToolPart{"c", Pending{json::parse(R"({"z":1,"a":[{"y":2,"b":3}]})").value(), "r"}},
                         ToolPart{"d", Done{"out", 1.5}}, ToolPart{"e", Aborted{}}});
  same(std::vector<NotedState>{Noted{Note{"n"}, Speaker::kAssistant, Phase::kCompleted}, Noted{}, Aborted{},
                               Done{"o", 0}});
  // The tag "kind" falls between "alpha" and "omega" for the first value. The second has no
  // `omega`, so the tag comes after the last field written, and the third consists of the tag
  // alone.
  same(std::vector<Middle>{Alpha{"a", "o"}, Alpha{"a", std::nullopt}, Aborted{}});
  same(std::vector<AdjacentState>{Done{"x", 2}, Aborted{}});
  same(std::vector<ExternalState>{Done{"x", 2}, Aborted{}});
  const std::string text = json::write_text(std::vector<Middle>{Alpha{"a", "o"}}, sorted);
  EXPECT_EQ(text, R"([{"alpha":"a","kind":"alpha","omega":"o"}])");
}

TEST(Record, ReadsMembersInAnyOrderAndSkipsUnknownKeys) {
  // Unknown members stand before, between and after the known ones, with nested content, so
  // skipping one has to consume its whole value before the next key is read. The missing `tags`
  // and `flag` take their defaults.
  auto r = read_all<Plain>(R"({"extra":{"deep":[1,{"x":null}]},"count":7,"note":null,"name":"n","more":[[]]})");
  for (auto* result : {&r.text, &r.value, &r.buffered}) {
    ASSERT_TRUE(*result) << result->error().message();
    EXPECT_EQ(**result, (Plain{"n", 7, std::nullopt, {}, false}));
  }
  // Empty members aren't treated alike: `tags` is written as [] while the absent `note` and the
  // false `flag` are left out. Setting `flag` makes it appear last, after `tags`.
  Plain p{"n", 7, std::nullopt, {}, false};
  EXPECT_EQ(written(p), R"({"name":"n","count":7,"tags":[]})");
  p.flag = true;
  EXPECT_EQ(written(p), R"({"name":"n","count":7,"tags":[],"flag":true})");
}

TEST(Record, ErrorsNameWhatWasWrong) {
  // Quoted strings in messages are cut at 64 bytes and followed by an ellipsis. The 100 letters
  // lose 36 bytes; the 40 accented letters take two bytes each, 80 in all, and keep the first 32
  // whole characters.
  const std::string long_text(100, 'x');
  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "é";
  // The integer cases sit just past a limit: 4294967296 is 2^32, one more than a u32 holds, and is
  // reported as an integer out of range. 18446744073709551616 is 2^64, beyond any 64-bit integer,
  // and is reported as a floating point number instead.
  const struct {
    std::string_view name;
    std::string text;
    std::string message;               // from text and buffered objects (without position)
    std::string_view from_value = {};  // when a Value reads differently
  } cases[] = {
      {"first missing field in declaration order", "{}", "missing field `name`"},
      {"second missing field", R"({"name":"a"})", "missing field `count`"},
      {"duplicate with equal values", R"({"name":"a","name":"a","count":1})", "duplicate field `name`", "(read)"},
      {"duplicate whose first value was null", R"({"note":null,"name":"a","count":1,"note":"x"})",
       "duplicate field `note`", "(read)"},
      {"null for a required text", R"({"name":null,"count":1})", "invalid type: null, expected a string"},
      {"null for a defaulted list", R"({"name":"a","count":1,"tags":null})", "invalid type: null, expected a sequence"},
      {"u32 too large", R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"negative u32", R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
      {"fraction in an integer", R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {"exponent in an integer", R"({"name":"a","count":1e2})", "invalid type: floating point `1e2`, expected u32"},
      {"beyond 64 bits", R"({"name":"a","count":18446744073709551616})",
       "invalid type: floating point `18446744073709551616`, expected u32"},
      {"string for an integer", R"({"name":"a","count":"7"})", "invalid type: string \"7\", expected u32"},
      {"map for a boolean", R"({"name":"a","count":1,"flag":{}})", "invalid type: map, expected a boolean"},
      {"long string quoted is capped", R"({"name":"a","count":")" + long_text + "\"}",
       "invalid type: string \"" + std::string(64, 'x') + "…\", expected u32"},
      {"cap falls on a character boundary", R"({"name":"a","count":")" + accents + "\"}",
       "invalid type: string \"" + accents.substr(0, 64) + "…\", expected u32"},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct Plain"},
      {"null record", "null", "invalid type: null, expected struct Plain"},
      {"empty array form", "[]", "invalid length 0, expected struct Plain with 5 elements"},
      {"array form ends before a plain optional", R"(["a",1])",
       "invalid length 2, expected struct Plain with 5 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_all<Plain>(c.text);
    EXPECT_EQ(error_text(r.text), c.message);
    EXPECT_EQ(error_text(r.buffered), c.message);
    // A parsed Value has already merged repeated keys, so the duplicate cases read without error
    // from it; `from_value` overrides the shared message for those.
    EXPECT_EQ(error_text(r.value), c.from_value.empty() ? c.message : c.from_value);
  }
}

TEST(Record, PositionsOnlyForText) {
  const std::string text = "{\"count\":1,\n \"name\":\"a\",\n \"name\":\"b\"}";
  auto r = read_all<Plain>(text);
  EXPECT_EQ(r.text.error().message(), "duplicate field `name` at line 3 column 7");
  EXPECT_EQ(r.buffered.error().message(), "duplicate field `name` at line 3 column 12");
  // A missing field is known once the object ends, so the position is that of the closing brace:
  // column 11 of an 11-character text. A Value has no positions, and its message ends after the
  // field name.
  auto missing = read_all<Plain>(R"({"count":1})");
  EXPECT_EQ(missing.text.error().message(), "missing field `name` at line 1 column 11");
  EXPECT_EQ(missing.value.error().message(), "missing field `name`");
  // The position is the end of the offending value: "7" with its quotes covers columns 21 to 23.
  auto type = json::read_text<Plain>(R"({"name":"a","count":"7"})");
  EXPECT_EQ(type.error().message(), "invalid type: string \"7\", expected u32 at line 1 column 23");
  auto syntax = json::read_text<Plain>(R"({"name":"a",)");
  EXPECT_EQ(syntax.error().message(), "EOF while parsing an object at line 1 column 12");
}

TEST(Record, ArrayForm) {
  // Elements fill the fields in declaration order: name, count, note. The list may stop there
  // because `tags` and `flag` have defaults, but `note` itself needs its null: an optional field
  // may be absent from an object, not from the array form.
  auto r = read_all<Plain>(R"(["a",1,null])");
  ASSERT_TRUE(r.text && r.value && r.buffered);
  EXPECT_EQ(*r.text, (Plain{"a", 1, std::nullopt, {}, false}));

  auto full = read_all<Plain>(R"(["a",1,"n",["t"],true])");
  ASSERT_TRUE(full.value);
  EXPECT_EQ(*full.value, (Plain{"a", 1, "n", {"t"}, true}));

  // The optional `order` may be left off the end; `metadata` before it may not.
  auto turn = json::read_text<Turn>(R"(["t",null,[1,2],"completed",null,{},null])");
  // Seven of eight elements: the list ends after `metadata`, and `order` stays absent. Dropping
  // `metadata` as well leaves six and fails with "invalid length 6". The nested Usage takes the
  // array form too, so [1,2] gives input 1 and output 2.
  ASSERT_TRUE(turn) << turn.error().message();
  EXPECT_EQ(turn->usage, (Usage{1, 2}));
  EXPECT_EQ(json::read_text<Turn>(R"(["t",null,[],"completed",null,{}])").error().text(),
            "invalid length 6, expected struct Turn with 8 elements");
  // Both fields of Usage have defaults, so an empty array is a complete record here, unlike for
  // Plain.
  EXPECT_EQ(json::read_text<Usage>("[]").value(), (Usage{0, 0}));

  // One element too many is worded differently by each source. The text reader refuses at the
  // sixth element, column 22, without counting further; the other two know the whole length and
  // report 6.
  auto long_array = read_all<Plain>(R"(["a",1,null,[],false,5])");
  EXPECT_EQ(long_array.text.error().message(), "trailing characters at line 1 column 22");
  EXPECT_EQ(long_array.value.error().message(), "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(long_array.buffered.error().text(), "invalid length 6, expected 5 elements in sequence");

  // The expected count is worded in the singular for a record of one field.
  EXPECT_EQ(json::read_text<TextPart>("[]").error().text(),
            "invalid length 0, expected struct TextPart with 1 element");
}

TEST(Record, DefaultsAndCustomWriteRules) {
  // 65535 is the largest u16, so it must be accepted. The ratio is read as an f32 and must be
  // written back as 0.7, not as the longer digits that the nearest f32 has when widened to a
  // double, 0.699999988...
  auto c = json::read_text<Counter>(R"({"small":65535,"ratio":0.7})");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->id, "fresh");
  EXPECT_EQ(c->small, 65535);
  EXPECT_EQ(written(*c), R"({"id":"fresh","small":65535,"ratio":0.7,"history":[]})");
  // Once set, `delta` appears at its declared place between `small` and `ratio`, not at the end.
  c->delta = -3;
  EXPECT_EQ(written(*c), R"({"id":"fresh","small":65535,"delta":-3,"ratio":0.7,"history":[]})");

  // Each limit is exceeded by the smallest step: 65536 for u16, 2147483648 for i32, -1 for an
  // unsigned field. 1e39 is above the largest f32, about 3.4e38, and is refused instead of
  // becoming infinity.
  EXPECT_EQ(json::read_text<Counter>(R"({"small":65536})").error().text(),
            "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(json::read_text<Counter>(R"({"delta":2147483648})").error().text(),
            "invalid value: integer `2147483648`, expected i32");
  EXPECT_EQ(json::read_text<Counter>(R"({"ratio":1e39})").error().text(),
            "JSON number is outside the finite f32 range");
  EXPECT_EQ(json::read_text<Counter>(R"({"history":[{"input":-1}]})").error().text(),
            "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(json::read_text<Counter>(R"({"history":{}})").error().text(), "invalid type: map, expected a sequence");
  EXPECT_EQ(json::read_text<Counter>(R"({"id":null})").error().text(), "invalid type: null, expected a string");
}

TEST(Record, FloatFieldsTakeAnyFiniteNumber) {
  // An integer literal is accepted for a floating point field, and 1e-400, too small for a double,
  // becomes zero without an error. The comparison treats -0.0 and 0.0 as equal, so the case "-0"
  // doesn't check the sign.
  const struct {
    std::string_view text;
    double cost;
  } cases[] = {{"1", 1.0},
               {"-0", 0.0},
               {"1e-400", 0.0},
               {"2.5E1", 25.0},
               {"123456789012345678901234567890", 1.2345678901234568e29}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = json::read_text<Done>(R"({"output":"","cost":)" + std::string(c.text) + "}");
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->cost, c.cost);
  }
  // Overflow is an error where underflow is not: -1e400 would be infinite, which JSON can't write.
  EXPECT_EQ(json::read_text<Done>(R"({"output":"","cost":-1e400})").error().text(),
            "JSON number is outside the finite f64 range");
  // A whole number keeps ".0" so that it still looks like floating point, and 1e15 is written
  // without an exponent. NaN has no JSON form and becomes null.
  Done d{"", 1e15};
  EXPECT_EQ(written(d), R"({"output":"","cost":1000000000000000.0})");
  d.cost = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(written(d), R"({"output":"","cost":null})");
}

TEST(Record, RefusesUnknownFieldsWhenAsked) {
  EXPECT_TRUE(json::read_text<Strict>(R"({"a":"x","b":null})"));
  // The read stops at the unknown key itself: column 12 is the closing quote of "c", before its
  // value is looked at.
  EXPECT_EQ(json::read_text<Strict>(R"({"a":"x","c":1})").error().message(),
            "unknown field `c`, expected `a` or `b` at line 1 column 12");
}

// Keys of each length that differ from another key in one byte only: in the
// first and the last of the pieces a short key is compared in, and in a key
// too long for them.
struct NearKeys {
  // The digits give the key's length and the suffix marks a near twin. For example, the twins of
  // the 16-byte key change its eighth byte (`k16x`) and its ninth (`k16y`), on either side of the
  // middle.
  std::string k1, k1x, k5, k5x, k12, k12x, k16, k16x, k16y, k20, k20x;
};

// Every field has a default, so a text with one member is enough to read the record. Unknown
// fields are refused because a near miss would otherwise be skipped silently and look like a
// successful read.
const json::Record<NearKeys>& describe(json::Tag<NearKeys>) {
  static const json::Record<NearKeys> r{"NearKeys",
                                        {
                                            json::field("a", &NearKeys::k1, json::defaulted),
                                            json::field("b", &NearKeys::k1x, json::defaulted),
                                            json::field("abcde", &NearKeys::k5, json::defaulted),
                                            json::field("abXde", &NearKeys::k5x, json::defaulted),
                                            json::field("abcdefghijkl", &NearKeys::k12, json::defaulted),
                                            json::field("abcdefXhijkl", &NearKeys::k12x, json::defaulted),
                                            json::field("abcdefghijklmnop", &NearKeys::k16, json::defaulted),
                                            json::field("abcdefgXijklmnop", &NearKeys::k16x, json::defaulted),
                                            json::field("abcdefghXjklmnop", &NearKeys::k16y, json::defaulted),
                                            json::field("abcdefghijklmnopqrst", &NearKeys::k20, json::defaulted),
                                            json::field("abcdefghijXlmnopqrst", &NearKeys::k20x, json::defaulted),
                                        },
                                        json::refuse_unknown_fields};
  return r;
}

// Besides the declared keys, the table holds near misses that match no field: a changed first or
// last byte, and "abcdefghijklmno", which is the 16-byte key without its last letter.
TEST(Record, KeysThatDifferInOneByteFindTheirOwnField) {
  const struct {
    std::string_view key;
    std::string NearKeys::*field;  // null: no such field
  } cases[] = {
      {"a", &NearKeys::k1},
      {"b", &NearKeys::k1x},
      {"c", nullptr},
      {"abcde", &NearKeys::k5},
      {"abXde", &NearKeys::k5x},
      {"abcdX", nullptr},
      {"Xbcde", nullptr},
      {"abcdefghijkl", &NearKeys::k12},
      {"abcdefXhijkl", &NearKeys::k12x},
      {"abcdefghijkX", nullptr},
      {"abcdefghijklmnop", &NearKeys::k16},
      {"abcdefgXijklmnop", &NearKeys::k16x},
      {"abcdefghXjklmnop", &NearKeys::k16y},
      {"Xbcdefghijklmnop", nullptr},
      {"abcdefghijklmnoX", nullptr},
      {"abcdefghijklmnopqrst", &NearKeys::k20},
      {"abcdefghijXlmnopqrst", &NearKeys::k20x},
      {"abcdefghijklmnopqrsX", nullptr},
      {"abcdefghijklmno", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string text = "{\"" + std::string(c.key) + "\":\"v\"}";
    auto read = json::read_text<NearKeys>(text);
    if (!c.field) {
      ASSERT_FALSE(read);
      // `rfind` with start 0 can match only at the beginning, so this tests a prefix and leaves
      // out the list of expected names that follows it.
      EXPECT_EQ(read.error().message().rfind("unknown field `" + std::string(c.key) + "`", 0), 0u);
      continue;
    }
    ASSERT_TRUE(read) << read.error().message();
    // Comparing the texts of whole records also catches a value stored in a twin's field, which a
    // look at the expected field alone would report only as missing.
    NearKeys expected;
    expected.*c.field = "v";
    EXPECT_EQ(json::write_text(*read), json::write_text(expected));
  }
}

TEST(Record, WritesThatFailWriteNothing) {
  Attempt a{"a1", "/tmp/work"};
  EXPECT_EQ(json::try_write_text(a).value(), R"({"id":"a1","folder":"/tmp/work"})");
  // `id` is declared before `folder`, so the failure comes after a valid member. The target string
  // must still hold exactly "kept", without the start of an object.
  a.folder = "/tmp/\xff";
  std::string out = "kept";
  auto r = json::try_write_text(out, a);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(r.error().kind(), json::Error::Kind::kWrite);
  EXPECT_EQ(out, "kept");
  EXPECT_FALSE(json::try_write_value(a));
  EXPECT_FALSE(json::try_compact_size(a));
  // Whether a write can fail is known at compile time from the type, and a container takes it from
  // its elements: a vector of Attempt can fail because Attempt can.
  static_assert(json::write_can_fail<Attempt>());
  static_assert(!json::write_can_fail<Turn>());
  static_assert(json::write_can_fail<std::vector<Attempt>>());
}

// The compact text comes with the deepest nesting of arrays and objects in
// it, a held Value's own nesting counted where it stands; a write that fails
// appends nothing.
TEST(Record, CompactTextComesWithItsDeepestNesting) {
  // Each array or object adds one level and scalars add none. In the deep record the levels are
  // the record, `metadata`, "b", "c" and the inner list, which makes 5; placing it in an array
  // makes 6. The flat record has 2 because of `usage`.
  const auto value = [](std::string_view text) { return json::parse(text).value(); };
  Turn flat;
  flat.id = "t1";
  Turn deep = flat;
  deep.metadata = value(R"({"a":[1],"b":{"c":[[2]]},"d":3})");
  const std::vector<Turn> turns{flat, deep};
  const auto check = [](std::string_view name, const auto& in, std::size_t nesting) {
    SCOPED_TRACE(name);
    // The string starts with other text, so the check also shows that the writer appends and that
    // earlier content doesn't count towards the nesting.
    std::string out = "head:";
    auto deepest = json::try_write_compact_text_nesting(out, in);
    ASSERT_TRUE(deepest);
    EXPECT_EQ(*deepest, nesting);
    EXPECT_EQ(out, "head:" + json::write_text(in));
  };
  check("a scalar", json::Value(1), 0);
  check("an empty array", value("[]"), 1);
  check("a value's deepest member", value(R"([{"a":[1],"b":{"c":[[2]]}},3])"), 5);
  check("a record with its members", flat, 2);
  check("a value held by a record", deep, 5);
  check("records in an array", turns, 6);

  Attempt broken{"a1", "/tmp/\xff"};
  std::string out = "kept";
  EXPECT_FALSE(json::try_write_compact_text_nesting(out, broken));
  EXPECT_EQ(out, "kept");
}

// A text appended to a string that has room reserved for exactly that text
// stays in that buffer: the writer's growth steps stop at the reservation.
TEST(Record, TextWrittenIntoRoomReservedForItIsNotReallocated) {
  // The lengths lie on both sides of the writer's largest growth step, 4096 bytes. Three texts of
  // 4090 take 12280 bytes with their quotes, commas and brackets, so the last step would run past
  // the reservation if it weren't cut to the capacity.
  const struct {
    std::string_view name;
    std::size_t count;
    std::size_t length;
  } cases[] = {
      {"one short text", 1, 3},  {"texts just under a step", 3, 4090}, {"texts over a step", 5, 5000},
      {"many texts", 400, 2000}, {"one long text", 1, 70000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < c.count; ++i) texts.push_back(std::string(c.length, static_cast<char>('a' + i % 26)));
    const std::size_t size = json::try_compact_size(texts).value();
    std::string out = "head:";
    // The room must be reserved before the pointer and capacity are noted, since reserving may
    // itself move the string. Afterwards both must be unchanged, which shows that the write
    // neither reallocated nor enlarged it.
    out.reserve(out.size() + size);
    const char* const buffer = out.data();
    const std::size_t capacity = out.capacity();
    ASSERT_TRUE(json::try_write_text(out, texts));
    EXPECT_EQ(out, "head:" + json::write_text(texts));
    EXPECT_EQ(out.data(), buffer);
    EXPECT_EQ(out.capacity(), capacity);
  }
}

TEST(Record, InvalidUtf8TextsAreWrittenTheSameToBothTargets) {
  // Invalid bytes in an ordinary string are replaced by U+FFFD, the bytes EF BF BD, and the write
  // succeeds. A path with such bytes makes the write fail instead.
  Plain p{"a\xff", 1, std::nullopt, {}, false};
  EXPECT_EQ(written(p), "{\"name\":\"a\xef\xbf\xbd\",\"count\":1,\"tags\":[]}");
}

// Leaves of every kind the compact text writes in place, with keys, texts and
// tags that need escapes, a key longer than one padded copy, and an
// enumeration value outside its table.
enum class Mood : std::uint8_t { kPlain, kQuoted, kAccent };
// One name needs escaped quotes and one holds a two-byte character. A value missing from this
// table, such as 9, is written as null.
const json::Enum<Mood>& describe(json::Tag<Mood>) {
  static const json::Enum<Mood> e{
      "Mood", {{Mood::kPlain, "plain"}, {Mood::kQuoted, "say \"hi\""}, {Mood::kAccent, "caf\u00e9"}}};
  return e;
}

struct Leaves {
  std::optional<std::string> maybe;
  std::vector<Mood> moods;             // left out when empty
  std::optional<std::uint32_t> shown;  // null when absent
  std::string text;
  bool yes = false;
  std::uint8_t u8 = 0;
  std::uint16_t u16 = 0;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::int8_t i8 = 0;
  std::int16_t i16 = 0;
  std::int32_t i32 = 0;
  std::int64_t i64 = 0;
  Mood mood = Mood::kPlain;
  long long wide = 0;  // another type of std::int64_t's width
};
// The fields cover the omission rules and the integer widths side by side. The long key has 41
// bytes, more than the 32 that a padded copy takes at once, and the last key needs escapes for its
// quotes and for the control character.
const json::Record<Leaves>& describe(json::Tag<Leaves>) {
  using R = Leaves;
  static const json::Record<R> r{"Leaves", {
      json::field("maybe", &R::maybe),
      json::field("moods", &R::moods, json::defaulted, json::omit_when_empty),
      json::field("shown", &R::shown, json::null_when_absent),
      json::field("text", &R::text),
      json::field("yes", &R::yes),
      json::field("u8", &R::u8),
      json::field("u16", &R::u16),
      json::field("u32", &R::u32),
      json::field("u64", &R::u64),
      json::field("i8", &R::i8),
      json::field("i16", &R::i16),
      json::field("i32", &R::i32),
      json::field("i64", &R::i64),
      json::field("a key longer than one padded copy of text", &R::mood),
      json::field("key \"wide\" \u00e9\x01", &R::wide),
  }};
  return r;
}
using Tagged = std::variant<Leaves, Aborted>;
// The tag key and both names hold characters that are escaped or take several bytes, so the tag
// member is tested like any other key and text.
const json::Union<Tagged>& describe(json::Tag<Tagged>) {
  static const json::Union<Tagged> u{"Tagged", json::internally_tagged("k\"ind"), {"le\u00e9ves", "a\\b"}};
  return u;
}

// The compact text, written leaf by leaf in place, is the Value form's text
// and the counted size, alone, inside a tagged union and a list, and into a
// string with only the room for it, where the last leaves' padded copies and
// digits do not fit.
TEST(Record, CompactLeavesMatchTheValueForm) {
  Leaves highest;
  highest.yes = true;
  highest.u8 = UINT8_MAX;
  highest.u16 = UINT16_MAX;
  highest.u32 = UINT32_MAX;
  highest.u64 = UINT64_MAX;
  highest.i8 = INT8_MAX;
  highest.i16 = INT16_MAX;
  highest.i32 = INT32_MAX;
  highest.i64 = INT64_MAX;
  highest.wide = LLONG_MAX;
  highest.mood = Mood::kAccent;
  // The unsigned members stay at zero, which is their minimum; the signed minima are the longest
  // numbers of their widths, with a sign in front.
  Leaves lowest;
  lowest.i8 = INT8_MIN;
  lowest.i16 = INT16_MIN;
  lowest.i32 = INT32_MIN;
  lowest.i64 = INT64_MIN;
  lowest.wide = LLONG_MIN;
  Leaves escaped;
  // Mixes short escapes, control characters, characters of two, three and four bytes, and bytes
  // that aren't valid UTF-8. The space after \x7f matters to the compiler: without it the letters
  // "ca" would be read as more hex digits. The 70 letters at the end make the text longer than one
  // padded copy.
  escaped.text = "q\"b\\n\n\x01\x1f\x7f caf\u00e9 \xe2\x82\xac \xf0\x9f\x98\x80 bad \xff\xc3 " + std::string(70, 'x');
  escaped.mood = Mood::kQuoted;
  escaped.maybe = "\"";
  Leaves present;
  present.maybe = "";
  // The underlying type of Mood is fixed, so 9 is a legal value of it even though no enumerator
  // has it. It stands in the middle of the list, where a mistake would also disturb the commas
  // around it.
  present.moods = {Mood::kQuoted, static_cast<Mood>(9), Mood::kPlain};
  present.shown = 0;
  Leaves outside;
  outside.mood = static_cast<Mood>(9);
  const Leaves defaults;
  const struct {
    std::string_view name;
    const Leaves& leaves;
  } cases[] = {
      {"defaults", defaults}, {"highest of each width", highest}, {"lowest of each width", lowest},
      {"texts to escape", escaped}, {"optionals and list present", present},
      {"an enumeration value outside its table", outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = written(c.leaves);
    written(Tagged{c.leaves});
    // The unit alternative comes first and the same leaves follow twice, so the record is written
    // once with a comma after it and once as the last element.
    written(std::vector<Tagged>{Aborted{}, c.leaves, c.leaves});
    const std::string moods = written(c.leaves.moods);
    for (const std::string_view head : {"", "head:"}) {
      std::string out(head);
      // Exactly the needed room is reserved, so near the end there are fewer free bytes than a
      // padded copy or a block of digits wants, and the writer has to take its exact-length paths.
      // The two heads cover a string that starts empty and one that doesn't.
      out.reserve(out.size() + text.size());
      json::write_text(out, c.leaves);
      EXPECT_EQ(out, std::string(head) + text);
      std::string list(head);
      list.reserve(list.size() + moods.size());
      json::write_text(list, c.leaves.moods);
      EXPECT_EQ(list, std::string(head) + moods);
    }
  }
  EXPECT_EQ(written(highest),
            R"({"shown":null,"text":"","yes":true,"u8":255,"u16":65535,"u32":4294967295,"u64":18446744073709551615,)"
            R"("i8":127,"i16":32767,"i32":2147483647,"i64":9223372036854775807,)"
            R"("a key longer than one padded copy of text":"café","key \"wide\" é\u0001":9223372036854775807})");
  // A present zero in `shown` is written as 0, unlike the null of an absent one, and the present
  // but empty `maybe` is kept as "".
  EXPECT_EQ(written(Tagged{present}),
            R"({"k\"ind":"leéves","maybe":"","moods":["say \"hi\"",null,"plain"],"shown":0,"text":"","yes":false,)"
            R"("u8":0,"u16":0,"u32":0,"u64":0,"i8":0,"i16":0,"i32":0,"i64":0,)"
            R"("a key longer than one padded copy of text":"plain","key \"wide\" é\u0001":0})");
}

TEST(Enum, StringOrOneMemberMap) {
  EXPECT_EQ(json::read_text<Phase>(R"("completed")").value(), Phase::kCompleted);
  // An enumerator may also be given as an object with one member, its name, whose value must be
  // null. The cases below break that form one way at a time: no member, two members, and a value
  // other than null.
  EXPECT_EQ(json::read_text<Phase>(R"({"completed":null})").value(), Phase::kCompleted);
  EXPECT_EQ(json::write_text(Phase::kDetected), R"("detected")");
  const struct {
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {R"("Completed")", "unknown variant `Completed`, expected `detected` or `completed`"},
      {R"({"bogus":null})", "unknown variant `bogus`, expected `detected` or `completed`"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"detected":null,"completed":null})", "invalid value: map, expected map with a single key"},
      {R"({"completed":1})", "invalid type: integer `1`, expected unit"},
      {"5", "invalid type: integer `5`, expected string or map"},
      {"null", "invalid type: null, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text(json::read_text<Phase>(c.text)), c.message);
    EXPECT_EQ(error_text(json::read_value<Phase>(json::parse(c.text).value())), c.message);
  }
}

TEST(Union, InternallyTagged) {
  EXPECT_EQ(written(State{Pending{json::parse(R"({"q":1})").value(), "r"}}),
            R"({"status":"pending","input":{"q":1},"raw":"r"})");
  EXPECT_EQ(written(State{Aborted{}}), R"({"status":"aborted"})");

  // The tag comes last, so the fields before it have to be kept until the alternative is known.
  // The three sources must agree on the result.
  auto last = read_all<State>(R"({"output":"x","cost":2,"status":"done"})");
  for (auto* r : {&last.text, &last.value, &last.buffered}) {
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ(**r, State(Done{"x", 2}));
  }
  // An alternative without fields still accepts an object with other members, and skips them.
  EXPECT_EQ(json::read_text<State>(R"({"status":"aborted","junk":[1,{"a":[]}]})").value(), State(Aborted{}));
  // In the array form the tag is the first element and the fields follow in order. `cost` is left
  // off and becomes 0.
  EXPECT_EQ(json::read_text<State>(R"(["done","x"])").value(), State(Done{"x", 0}));

  // For the short array the tag isn't counted: ["pending",{}] has one element for a variant of two
  // fields, so the message says length 1.
  const struct {
    std::string_view name;
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"no tag", R"({"output":"x"})", "missing field `status`"},
      {"tag twice", R"({"status":"done","output":"x","status":"done"})", "duplicate field `status`"},
      {"unknown tag", R"({"status":"Done"})", "unknown variant `Done`, expected one of `pending`, `done`, `aborted`"},
      {"integer tag at the top", R"({"status":1,"output":"x"})",
       "invalid type: integer `1`, expected variant identifier"},
      {"null tag", R"({"status":null})", "invalid type: null, expected variant identifier"},
      {"variant field missing", R"({"status":"done"})", "missing field `output`"},
      {"variant field duplicate", R"({"status":"done","output":"a","output":"b"})", "duplicate field `output`"},
      {"not an object", "5", "invalid type: integer `5`, expected internally tagged enum State"},
      {"empty array", "[]", "missing field `status`"},
      {"short array", R"(["pending",{}])", "invalid length 1, expected struct variant State::Pending with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(json::read_text<State>(c.text)), c.message);
  }
  // Errors inside the variant are placed after the buffered object.
  EXPECT_EQ(json::read_text<State>("{\"status\":\"done\",\n\"output\":5}").error().message(),
            "invalid type: integer `5`, expected a string at line 2 column 11");
}

TEST(Union, IntegerTagsOnlyInsideABufferedRead) {
  // The state inside a tool part inside a part is read from the buffered part.
  auto nested = json::read_text<Part>(R"({"type":"tool","call":"c","state":{"status":1,"output":"x"}})");
  // Inside a buffered read a tag may also be the alternative's position, counted from 0: 1 selects
  // "done", the second name. With three alternatives, 3 is the first index out of range.
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(std::get<ToolPart>(*nested).state, State(Done{"x", 0}));
  EXPECT_EQ(json::read_text<Part>(R"({"type":"tool","call":"c","state":{"status":3}})").error().text(),
            "invalid value: integer `3`, expected variant index 0 <= i < 3");
  // A tool part read on its own is not buffered.
  EXPECT_EQ(json::read_text<ToolPart>(R"({"call":"c","state":{"status":1,"output":"x"}})").error().text(),
            "invalid type: integer `1`, expected variant identifier");
  // The part's own tag at the top is not buffered either.
  EXPECT_EQ(json::read_text<Part>(R"({"type":0,"text":"t"})").error().text(),
            "invalid type: integer `0`, expected variant identifier");
  EXPECT_EQ(written(Part{ToolPart{"c", Aborted{}}}), R"({"type":"tool","call":"c","state":{"status":"aborted"}})");
}

// The tag is the member "t" and the content is "c". An alternative without fields is written
// without "c" but may be read with a null there, while Done needs its content. The two members may
// come in either order, so content before the tag must be held back.
TEST(Union, AdjacentlyTagged) {
  EXPECT_EQ(written(AdjacentState{Done{"x", 0}}), R"({"t":"done","c":{"output":"x","cost":0.0}})");
  EXPECT_EQ(written(AdjacentState{Aborted{}}), R"({"t":"aborted"})");
  EXPECT_EQ(json::read_text<AdjacentState>(R"({"c":{"output":"y"},"t":"done"})").value(), AdjacentState(Done{"y", 0}));
  EXPECT_EQ(json::read_text<AdjacentState>(R"({"t":"aborted","c":null})").value(), AdjacentState(Aborted{}));
  EXPECT_EQ(json::read_text<AdjacentState>(R"(["done",{"output":"z"}])").value(), AdjacentState(Done{"z", 0}));
  EXPECT_EQ(error_text(json::read_text<AdjacentState>(R"({"t":"done"})")), "missing field `c`");
  EXPECT_EQ(error_text(json::read_text<AdjacentState>(R"({"c":{}})")), "missing field `t`");
  EXPECT_EQ(error_text(json::read_text<AdjacentState>(R"({"t":"x","c":{}})")),
            "unknown variant `x`, expected `aborted` or `done`");
  EXPECT_EQ(error_text(json::read_text<AdjacentState>("1")),
            "invalid type: integer `1`, expected adjacently tagged enum AdjacentState");
}

// The alternative's name is the single key of an object, or a bare string when it has no fields.
// Done given as a bare string is therefore an error, because its fields have nowhere to stand.
TEST(Union, ExternallyTagged) {
  EXPECT_EQ(written(ExternalState{Done{"x", 0}}), R"({"done":{"output":"x","cost":0.0}})");
  EXPECT_EQ(written(ExternalState{Aborted{}}), R"("aborted")");
  EXPECT_EQ(json::read_text<ExternalState>(R"("aborted")").value(), ExternalState(Aborted{}));
  EXPECT_EQ(json::read_text<ExternalState>(R"({"aborted":null})").value(), ExternalState(Aborted{}));
  EXPECT_EQ(json::read_text<ExternalState>(R"({"done":{"output":"y"}})").value(), ExternalState(Done{"y", 0}));
  EXPECT_EQ(error_text(json::read_text<ExternalState>(R"("done")")),
            "invalid type: unit variant, expected struct variant State::Done");
  EXPECT_EQ(error_text(json::read_text<ExternalState>(R"({"done":{},"aborted":null})")),
            "invalid value: map, expected map with a single key");
  EXPECT_EQ(error_text(json::read_text<ExternalState>("[]")), "invalid type: sequence, expected string or map");
}

TEST(Union, UntaggedTriesEachAlternativeInOrder) {
  // The first alternative that reads without error wins: 5 fits the unsigned integer, while -1
  // fits none of them. The errors of the single attempts are not reported; one general message
  // replaces them, with a position when the source is text.
  EXPECT_EQ(json::read_text<Loose>("5").value(), Loose(std::uint64_t{5}));
  EXPECT_EQ(json::read_text<Loose>(R"("x")").value(), Loose(std::string("x")));
  EXPECT_EQ(json::read_text<Loose>(R"(["a"])").value(), Loose(std::vector<std::string>{"a"}));
  EXPECT_EQ(written(Loose(std::string("x"))), R"("x")");
  EXPECT_EQ(json::read_text<Loose>("true").error().message(),
            "data did not match any variant of untagged enum Loose at line 1 column 4");
  EXPECT_EQ(json::read_value<Loose>(json::Value(-1)).error().message(),
            "data did not match any variant of untagged enum Loose");
}

TEST(Map, RepeatedKeyKeepsFirstPositionAndLastValue) {
  auto t = read_all<Turn>(R"({"id":"t","usage":{},"phase":"detected","labels":{"b":"1","a":"2","b":"3"}})");
  ASSERT_TRUE(t.text && t.buffered && t.value);
  for (auto* r : {&t.text, &t.buffered, &t.value}) {
    const auto& labels = (*r)->labels;
    ASSERT_EQ(labels.size(), 2u);
    // "b" was read first and again last, so it keeps the first place but holds "3", and the map
    // has two entries instead of three.
    EXPECT_EQ(labels.begin()->first, "b");
    EXPECT_EQ(*labels.find("b"), "3");
  }
  EXPECT_EQ(error_text(json::read_text<Turn>(R"({"id":"t","usage":{},"phase":"detected","labels":{"a":1}})")),
            "invalid type: integer `1`, expected a string");
  EXPECT_EQ(error_text(json::read_text<Turn>(R"({"id":"t","usage":{},"phase":"detected","labels":[]})")),
            "invalid type: sequence, expected a map");

  // Many keys, many repeats: linear work, same rule.
  std::string text = R"({"id":"t","usage":{},"phase":"detected","labels":{)";
  // 5000 members use 1000 different keys, five times each. The last round runs from 4000 to 4999,
  // so "k999" ends with "4999", while "k0" keeps the first place.
  for (int i = 0; i < 5000; ++i) text += "\"k" + std::to_string(i % 1000) + "\":\"" + std::to_string(i) + "\",";
  // The loop leaves a comma at the end, which becomes the brace that closes `labels`; the next
  // line closes the record.
  text.back() = '}';
  text += "}";
  auto big = json::read_text<Turn>(text);
  ASSERT_TRUE(big) << big.error().message();
  ASSERT_EQ(big->labels.size(), 1000u);
  EXPECT_EQ(big->labels.begin()->first, "k0");
  EXPECT_EQ(*big->labels.find("k999"), "4999");
}

TEST(Map, SortedMapWritesKeysInByteOrderAndKeepsTheLaterValue) {
  using Sorted = std::map<std::string, int, std::less<>>;
  // Bytes decide the order: "B" (0x42) comes before the lowercase letters, "a" before the longer
  // "ab", and é last because its first byte is 0xC3. The repeated "b" keeps 6, the later value.
  const auto read = json::read_text<Sorted>("{\"b\":1,\"\xc3\xa9\":2,\"B\":3,\"ab\":4,\"a\":5,\"b\":6}");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(json::write_text(*read), "{\"B\":3,\"a\":5,\"ab\":4,\"b\":6,\"\xc3\xa9\":2}");
  EXPECT_EQ(json::to_text(json::write_value(*read)), json::write_text(*read));
  EXPECT_EQ(error_text(json::read_text<Sorted>(R"({"a":"x"})")), "invalid type: string \"x\", expected i32");
}

TEST(Record, MetadataNullReadsAsAbsent) {
  // `metadata` could hold a null Value as well as be absent, so the test fixes that an explicit
  // null means absent.
  auto t = json::read_text<Turn>(R"({"id":"t","usage":{},"phase":"detected","metadata":null,"finished":null})");
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->metadata);
  EXPECT_FALSE(t->finished);
}

}  // namespace

namespace {

TEST(Record, NullableCodecsMakeOptionalFields) {
  // A missing `note` and a null one both leave its text empty, and an empty one is left out when
  // written, so the member behaves like an optional although its type is not one.
  auto n = json::read_text<Noted>("{}");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_FALSE(n->note.text);
  EXPECT_EQ(json::write_text(*n), R"({"speaker":"user"})");
  n->note.text = "hi";
  EXPECT_EQ(json::write_text(*n), R"({"note":"hi","speaker":"user"})");
  EXPECT_FALSE(json::read_text<Noted>(R"({"note":null})")->note.text);
}

TEST(Enum, IndexOnlyWhenTheEnumerationAcceptsIt) {
  // Inside a buffered read (a tagged union), an index selects Speaker but not Phase.
  auto speaker = json::read_text<NotedState>(R"({"type":"noted","speaker":1})");
  ASSERT_TRUE(speaker) << speaker.error().message();
  EXPECT_EQ(std::get<Noted>(*speaker).speaker, Speaker::kAssistant);
  EXPECT_EQ(json::read_text<NotedState>(R"({"type":"noted","speaker":2})").error().text(),
            "invalid value: integer `2`, expected variant index 0 <= i < 2");
  EXPECT_EQ(json::read_text<NotedState>(R"({"type":"noted","phase":1})").error().text(),
            "invalid type: integer `1`, expected string or map");
  // Outside a buffered read, never.
  EXPECT_EQ(json::read_text<Speaker>("1").error().text(), "invalid type: integer `1`, expected string or map");
  // Reading straight from a Buffered document doesn't change this for Phase: the number is refused
  // with the same message as for plain text.
  auto doc = json::Buffered::parse("1").value();
  EXPECT_EQ(json::read_buffered<Phase>(doc.root()).error().text(), "invalid type: integer `1`, expected string or map");
}

TEST(Record, MemberCodecReadsAndWritesTheHeldVariant) {
  // Envelope adds no object or key of its own: its text is that of the State it holds, and a wrong
  // input is reported under the name State.
  Envelope e{Done{"x", 0}};
  EXPECT_EQ(json::write_text(e), R"({"status":"done","output":"x","cost":0.0})");
  EXPECT_EQ(json::read_text<Envelope>(R"({"status":"aborted"})").value(), Envelope{Aborted{}});
  EXPECT_EQ(json::read_text<Envelope>("3").error().text(),
            "invalid type: integer `3`, expected internally tagged enum State");
}

}  // namespace

namespace {

// Lists entries in iteration order as "key=value ", with a space after the last one too, which the
// expected strings have to include.
std::string keys_of(const json::OrderedMap<int>& m) {
  std::string out;
  for (const auto& [k, v] : m) out += k + "=" + std::to_string(v) + " ";
  return out;
}

// Small and indexed maps behave alike: lookups after appends, replacements and
// order-keeping removals across the index threshold, with room reserved half
// way (none, fewer than the map ends with, more, fewer than it holds then).
TEST(OrderedMapTest, IndexedAndSmallMapsKeepOrderThroughChanges) {
  for (int count : {3, 16, 17, 40, 300})
    for (int reserved : {0, 20, 1000, 1}) {
      SCOPED_TRACE(std::to_string(count) + " entries, room for " + std::to_string(reserved));
      json::OrderedMap<int> m;
      for (int i = 0; i < count; ++i) {
        // Reserving half way must not disturb the entries already there. With 40 entries, 20 are
        // held at this point, so a request for 1 is below the current size and has to leave them
        // all in place.
        if (i == count / 2) m.reserve(static_cast<std::size_t>(reserved));
        m.insert_or_assign("k" + std::to_string(i), i);
      }
      m.insert_or_assign("k1", 100);  // replaced in place
      ASSERT_EQ(m.size(), static_cast<std::size_t>(count));
      EXPECT_EQ(m.index_of("k1"), 1u);
      EXPECT_EQ(*m.find("k1"), 100);
      // Remove every even key from the front: the rest keep their order and
      // are still found (the index follows the shifted positions).
      for (int i = 0; i < count; i += 2) ASSERT_TRUE(m.erase("k" + std::to_string(i)));
      // "k0" was removed by the loop above, so a second removal reports false and changes nothing.
      EXPECT_FALSE(m.erase("k0"));
      std::size_t position = 0;
      // The remaining odd keys close up without gaps: k1 moves to position 0, k3 to 1, k5 to 2.
      for (int i = 1; i < count; i += 2, ++position) {
        const std::string key = "k" + std::to_string(i);
        ASSERT_EQ(m.index_of(key), position) << key;
        EXPECT_EQ(m.at(position).first, key);
      }
      EXPECT_EQ(m.find("k0"), nullptr);
      // A missing key gives the map's size as its index, one past the last entry, so callers must
      // compare before using it as a position.
      EXPECT_EQ(m.index_of("missing"), m.size());
      // An insertion after the removals must go to the end, not into a freed place.
      m.insert_or_assign("new", -1);
      EXPECT_EQ(m.index_of("new"), m.size() - 1);
    }
}

TEST(OrderedMapTest, EqualityIgnoresOrderAndComparesValues) {
  json::OrderedMap<int> a, b;
  for (int i = 0; i < 30; ++i) a.insert_or_assign("k" + std::to_string(i), i);
  // The same entries are inserted backwards, so equality can't rely on comparing position by
  // position.
  for (int i = 29; i >= 0; --i) b.insert_or_assign("k" + std::to_string(i), i);
  EXPECT_EQ(a, b);
  b.insert_or_assign("k7", 8);
  EXPECT_NE(a, b);
  // "k7" is put back first so that a value no longer differs. "x" then replaces "k3" with the same
  // value 3: both maps keep 30 entries and differ in one key name.
  b.insert_or_assign("k7", 7);
  b.erase("k3");
  b.insert_or_assign("x", 3);
  EXPECT_NE(a, b);  // same size, one key differs
}

TEST(OrderedMapTest, ReadingARepeatedKeyKeepsTheFirstPlaceAndTheLastValue) {
  std::string text = "{";
  for (int i = 0; i < 20; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // "k2" returns after all 20 keys, so its repeat must update the entry at position 2 and add
  // none. Only "b" and "a" are new, which makes 22 entries with "b" at position 20.
  text += "\"k2\":99,\"b\":1,\"a\":2}";
  auto m = json::read_text<json::OrderedMap<int>>(text);
  ASSERT_TRUE(m) << m.error().text();
  ASSERT_EQ(m->size(), 22u);
  EXPECT_EQ(m->index_of("k2"), 2u);
  EXPECT_EQ(*m->find("k2"), 99);
  EXPECT_EQ(m->index_of("b"), 20u);
  // The first 20 characters end right after the key "k2" and its colon, which shows in the written
  // text that the repeated key kept its third place.
  EXPECT_EQ(json::write_text(*m).substr(0, 20), "{\"k0\":0,\"k1\":1,\"k2\":");
  json::OrderedMap<int> small{{"b", 1}, {"a", 2}};
  EXPECT_EQ(keys_of(small), "b=1 a=2 ");
}

}  // namespace
