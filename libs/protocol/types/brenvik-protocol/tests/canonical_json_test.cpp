/*
 * Checks that canonical_json writes a JSON value as compact text with object members sorted by the
 * unsigned bytes of their keys, while array order and the spelling of parsed numbers are kept.
 * Fixed cases pin the exact output; larger and random objects are compared with the JSON layer's
 * own byte-ordered writer. RandomValues supplies the property test with values and with copies
 * whose members were inserted in another order. The last test nests a value so deeply that both
 * writing it and taking it apart need care.
 */
#include "brenvik_protocol/json_value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace brenvik_protocol::json_value {
namespace {

namespace json = platform::json;
using json::Value;

Value parsed(std::string_view text) {
  auto value = json::parse(text);
  // EXPECT, because ASSERT returns without a value and so fits only void functions; a bad text is
  // recorded as a failure and the test goes on with a null value.
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Value();
}

TEST(CanonicalJsonTest, WritesTheCanonicalText) {
  const struct {
    std::string_view name;
    std::string_view input;
    std::string_view canonical;
  } cases[] = {
      {"members sorted", R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {"upper case and prefixes", R"({"b":0,"a":1,"B":2,"ab":3})", R"({"B":2,"a":1,"ab":3,"b":0})"},
      {"objects inside arrays", R"([{"z":1,"y":[{"d":0,"c":1}]},{"b":2,"a":3}])",
       R"([{"y":[{"c":1,"d":0}],"z":1},{"a":3,"b":2}])"},
      {"array order kept", "[3,1,2]", "[3,1,2]"},
      {"numbers as read", R"([1.50,1E+2,-0,1,1.0,123456789012345678901234567890,1e400])",
       R"([1.50,1E+2,-0,1,1.0,123456789012345678901234567890,1e400])"},
      {"escapes", R"(["line\nfeed\u0001/\/\u007f\b\t\f\r\"\\"])",
       "[\"line\\nfeed\\u0001//\x7f\\b\\t\\f\\r\\\"\\\\\"]"},
      {"non-ASCII kept", R"({"\u00e9":"é"})", "{\"\xc3\xa9\":\"\xc3\xa9\"}"},
      {"unsigned byte order, not UTF-16 order", R"({"\ud83d\ude00":1,"\ue000":2,"\u00e9":3})",
       "{\"\xc3\xa9\":3,\"\xee\x80\x80\":2,\"\xf0\x9f\x98\x80\":1}"},
      {"escaped keys sort by their unescaped bytes", R"({"b":1,"\u0001":2,"\"":3})",
       R"({"\u0001":2,"\"":3,"b":1})"},
      {"keys alike in their first eight bytes", R"({"abcdefghZ":1,"abcdefgh":2,"abcdefghA":3,"abcdefgg":4})",
       R"({"abcdefgg":4,"abcdefgh":2,"abcdefghA":3,"abcdefghZ":1})"},
      {"zero bytes after a shorter key", R"({"a\u0000":1,"a":2,"a\u0000b":3,"":4})",
       R"({"":4,"a":2,"a\u0000":1,"a\u0000b":3})"},
      {"keys of sixteen bytes and more",
       R"({"sixteen bytes..":1,"fifteen bytes..":2,"a key \"quoted\" past sixteen":3})",
       R"({"a key \"quoted\" past sixteen":3,"fifteen bytes..":2,"sixteen bytes..":1})"},
      {"short keys with escapes", R"({"a\tb":1,"a\\":2,"\u00e9t\u00e9":3})",
       "{\"a\\tb\":1,\"a\\\\\":2,\"\xc3\xa9t\xc3\xa9\":3}"},
      {"empty containers", R"({"o":{},"a":[]})", R"({"a":[],"o":{}})"},
      {"scalars", "\"x\"", "\"x\""},
      {"null", "null", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(canonical_json(parsed(c.input)), c.canonical);
  }
}

TEST(CanonicalJsonTest, ProgramNumbersUseTheirShortestForm) {
  json::Object object;
  object.insert_or_assign("i", 1);
  object.insert_or_assign("d", 1.0);
  object.insert_or_assign("f", 0.1);
  object.insert_or_assign("s", 1.5e-7);
  EXPECT_EQ(canonical_json(Value(std::move(object))), R"({"d":1.0,"f":0.1,"i":1,"s":1.5e-7})");
  // Integer 1 and floating 1.0 are written as 1 and 1.0, so values that differ only in number kind
  // keep different canonical texts.
  EXPECT_NE(canonical_json(Value(1)), canonical_json(Value(1.0)));
}

TEST(CanonicalJsonTest, InsertionOrderDoesNotMatter) {
  json::Object first;
  first.insert_or_assign("b", "B");
  first.insert_or_assign("a", "A");
  first.insert_or_assign("B", "b");
  first.insert_or_assign("ab", "AB");
  // The same members in exactly the reverse order, so output that followed insertion would differ.
  json::Object second;
  second.insert_or_assign("ab", "AB");
  second.insert_or_assign("B", "b");
  second.insert_or_assign("a", "A");
  second.insert_or_assign("b", "B");
  EXPECT_EQ(canonical_json(Value(first)), R"({"B":"b","a":"A","ab":"AB","b":"B"})");
  EXPECT_EQ(canonical_json(Value(first)), canonical_json(Value(second)));
}

// Objects small and large are sorted by different means: every size around
// their bounds, keys alike in long prefixes and a key past the last member's
// slot, against the layer's byte-ordered writer.
TEST(CanonicalJsonTest, ObjectsOfEverySizeAreSorted) {
  std::mt19937 random(7);
  for (const std::size_t size : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 40u}) {
    SCOPED_TRACE(::testing::Message() << size << " members");
    std::vector<std::string> keys;
    for (std::size_t i = 0; i < size; ++i) {
      // Every third key shares the eight bytes of prefix__, so its order is decided after them;
      // \xff has to sort last as an unsigned byte, though it is negative where char is signed.
      std::string key = i % 3 == 0 ? "prefix__" : i % 3 == 1 ? "" : "\xff";
      // 7919 leaves 41 modulo the prime 101, so the numbers run 0, 41, 82, 22 and so on without
      // repeating below 101 keys; the object therefore really has size members.
      key += std::to_string(i * 7919 % 101);
      keys.push_back(key);
    }
    std::shuffle(keys.begin(), keys.end(), random);
    json::Object object;
    for (std::size_t i = 0; i < keys.size(); ++i) object.insert_or_assign(keys[i], static_cast<std::int64_t>(i));
    const Value value(std::move(object));
    EXPECT_EQ(canonical_json(value), json::to_text(value, {.keys = json::KeyOrder::kByteOrder}));
  }
}

// Random values: canonical text is the layer's own byte-ordered compact text,
// reads back equal, and does not change when members are inserted in another
// order.
class RandomValues {
 public:
  explicit RandomValues(unsigned seed) : random_(seed) {}

  Value make(int depth) {
    // At depth 0 only the scalar kinds 0 to 4 can be drawn, which ends the recursion; above it, 5
    // gives an array and 6 an object.
    const int kind = pick(depth > 0 ? 7 : 5);
    switch (kind) {
      case 0: return Value();
      case 1: return Value(pick(2) == 1);
      case 2: return Value(static_cast<std::int64_t>(pick(2000)) - 1000);
      case 3: return *Value::number_from_text(pick(2) == 1 ? "1.50" : "-2E+3");
      case 4: return Value(text());
      case 5: {
        json::Array array;
        const int n = pick(4);
        for (int i = 0; i < n; ++i) array.push_back(make(depth - 1));
        return Value(std::move(array));
      }
      default: {
        json::Object object;
        const int n = pick(6);
        // text() can repeat itself, the empty string included, and insert_or_assign then replaces
        // the earlier member, so the object may end up with fewer than n members.
        for (int i = 0; i < n; ++i) object.insert_or_assign(text(), make(depth - 1));
        return Value(std::move(object));
      }
    }
  }

  // The same value with every object's members inserted in a shuffled order.
  Value shuffled(const Value& value) {
    if (value.is_array()) {
      json::Array array;
      for (const Value& element : value.array()) array.push_back(shuffled(element));
      return Value(std::move(array));
    }
    if (!value.is_object()) return value;
    // Pointers are shuffled instead of members; they stay valid because value is const and is not
    // changed while they are in use.
    std::vector<const json::Member*> members;
    for (const json::Member& member : value.object()) members.push_back(&member);
    std::shuffle(members.begin(), members.end(), random_);
    json::Object object;
    for (const json::Member* member : members) object.insert_or_assign(member->key(), shuffled(member->value()));
    return Value(std::move(object));
  }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  std::string text() {
    static const std::string_view pieces[] = {"a", "b", "B", "ab", "\n", "\x01", "/", "\xc3\xa9", "\xee\x80\x80",
                                              "\xf0\x9f\x98\x80", "\"", "\\", "", "z"};
    std::string out;
    const int n = pick(3);
    for (int i = 0; i < n; ++i) out += pieces[pick(static_cast<int>(std::size(pieces)))];
    return out;
  }

  // Shared by make, text and shuffled, so an added draw anywhere changes the values that follow.
  std::mt19937 random_;
};

TEST(CanonicalJsonTest, PropertiesOverRandomValues) {
  RandomValues values(20260101);
  for (int i = 0; i < 300; ++i) {
    const Value value = values.make(4);
    const std::string canonical = canonical_json(value);
    ASSERT_EQ(canonical, json::to_text(value, {.keys = json::KeyOrder::kByteOrder}));
    ASSERT_EQ(canonical, canonical_json(values.shuffled(value)));
    const auto back = json::parse(canonical);
    ASSERT_TRUE(back.has_value()) << canonical;
    ASSERT_EQ(*back, value);
    ASSERT_EQ(canonical_json(*back), canonical);
  }
}

TEST(CanonicalJsonTest, DeepNestingIsWrittenWithoutDeepRecursion) {
  constexpr int kDepth = 200000;
  // The innermost [] is two characters and each round adds six in front and two behind, giving
  // 200000 * 8 + 2 = 1600002 characters with the [] at offset 200000 * 6 = 1200000.
  Value value = json::Array{};
  for (int i = 0; i < kDepth; ++i) {
    json::Object object;
    object.insert_or_assign("k", std::move(value));
    json::Array array;
    array.push_back(Value(std::move(object)));
    value = Value(std::move(array));
  }
  const std::string text = canonical_json(value);
  // These checks are EXPECT because a failed ASSERT would return before the loop below and leave
  // the nested value to its recursive destructor.
  EXPECT_EQ(text.size(), static_cast<std::size_t>(kDepth) * 8 + 2);
  EXPECT_EQ(text.substr(0, 8), R"([{"k":[{)");
  EXPECT_EQ(text.substr(text.size() - 8), R"(}]}]}]}])");
  EXPECT_EQ(text.find("[]"), static_cast<std::size_t>(kDepth) * 6);
  // Taken apart level by level: the value's own destructor recurses.
  while (value.is_array() && !value.array().empty()) {
    // The child lives inside value, so it is moved into a local before value is overwritten; the
    // assignment then destroys just the one outer level.
    Value inner = std::move(value.array()[0].object()[0].value());
    value = std::move(inner);
  }
}

}  // namespace
}  // namespace brenvik_protocol::json_value
