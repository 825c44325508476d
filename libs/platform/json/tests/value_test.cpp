/*
 * Pins down how Value, Object, SharedValue and the number helpers behave: the text a number gets,
 * typed reads and their error messages, equality, member order, UTF-8 repair, and moves between a
 * value and its own children. The tests share no state and can run in any order. Table-driven ones
 * name the current case with SCOPED_TRACE, and the random ones use fixed seeds, so a failure
 * repeats. Input that should be valid mostly comes from parsed(), which records a failure but
 * still returns a null Value, so the test goes on.
 */
#include <platform/json/value.hpp>

#include <gtest/gtest.h>

#include "parsed.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <cstdint>
#include <utility>
#include <vector>

#include <platform/json/number.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace json = platform::json;

namespace {

using platform::json::testing::parsed;

// Doubles keep a mark of being floating point: 100.0 gives "100.0", not "100". Plain notation runs
// from 1e-5 up to 1e15 in this table; 1e-6 and 1e16 are already written with an exponent. The
// table also holds both zeros, the smallest subnormal and the largest finite double.
TEST(Value, ProgramNumbersGetTheirTextForm) {
  const struct {
    double value;
    std::string_view text;
  } doubles[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {0.25, "0.25"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {0.0000015, "1.5e-6"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {-2.5, "-2.5"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {123456789012345680.0, "1.2345678901234568e+17"},
  };
  for (const auto& c : doubles) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json::Value(c.value).number_text(), c.text);
  }
  // A float needs its own shortest digits: widened to double, 0.7f is about 0.699999988, and the
  // double's digits would show that.
  EXPECT_EQ(json::Value(0.7f).number_text(), "0.7");
  EXPECT_EQ(json::Value(1e16f).number_text(), "1e+16");
  EXPECT_EQ(json::Value(42).number_text(), "42");
  EXPECT_EQ(json::Value(std::numeric_limits<std::int64_t>::min()).number_text(), "-9223372036854775808");
  EXPECT_EQ(json::Value(std::numeric_limits<std::uint64_t>::max()).number_text(), "18446744073709551615");
  // JSON has no spelling for NaN or infinity, so such a value becomes null.
  EXPECT_TRUE(json::Value(std::nan("")).is_null());
  EXPECT_TRUE(json::Value(-std::numeric_limits<double>::infinity()).is_null());
}

// Random bit patterns reach every range of exponents, subnormals included, which evenly drawn
// values would hardly do.
TEST(Value, EveryDoubleReadsBackWithTheShortestDigits) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 20000; ++i) {
    double d;
    const std::uint64_t bits = random();
    std::memcpy(&d, &bits, sizeof d);
    // A pattern whose exponent bits are all ones is NaN or infinite and has no JSON text; about
    // one in 2048 is skipped here.
    if (!std::isfinite(d)) continue;
    std::string text;
    ASSERT_TRUE(json::number::append_f64(text, d));
    ASSERT_TRUE(json::number::is_valid(text)) << text;
    const auto back = json::number::to_f64(text);
    ASSERT_TRUE(back) << text;
    // Comparing bytes also catches a lost sign on zero, which == would accept.
    EXPECT_EQ(std::memcmp(&*back, &d, sizeof d), 0) << text;
    char shortest[64];
    const auto r = std::to_chars(shortest, shortest + 64, d, std::chars_format::scientific);
    const std::string_view sci(shortest, r.ptr - shortest);
    // Counts the digits before the exponent, less the sign and the point: in "-1.25e+02" the 'e'
    // is at index 5, so 5 - 1 - 1 = 3 digits. std::to_chars without a precision gives the shortest
    // text that reads back, which makes it an independent reference.
    const std::size_t digits = sci.find('e') - (sci[0] == '-') - (sci.find('.') != std::string_view::npos);
    EXPECT_EQ(json::number::shortest(d).count, digits) << text;
  }
}

// Values with one decimal place take a quicker path, in the writer and in a
// Value made from a double; their text must be what the shortest digits give.
// Halfway values (k + 0.5 tenths) and their neighbours are where rounding to
// whole tenths could pick the wrong one.
TEST(Value, OneDecimalPlaceValuesWriteAsTheirShortestDigits) {
  // The reference for both quicker paths: it always lays out the shortest digits.
  auto slow = [](double d) {
    std::string out;
    json::number::append_digits(out, json::number::shortest(d), json::number::kJsonLayout);
    return out;
  };
  std::vector<double> values = {0.0, -0.0, 0.1, -0.1, 3.9, 6.0, 12.3, 100.0, 0.05, 1.0 / 3, 99999999999999.9,
                                1e14, -1e14, 123456789012345.6, 1e15, 2.5e-7, 1e16};
  // The first two lie just below 0.05 and 0.45, so rounding to whole tenths must not mistake them
  // for a one-decimal value.
  values.insert(values.end(), {0.049999999999999996, 0.44999999999999996, 9.95, 99999999999999.95});
  std::mt19937_64 random(11);
  for (int i = 0; i < 20000; ++i) {
    // The shift by 0 to 49 bits spreads k from 0 to just under 10^15, so short and long numbers
    // both occur. With k = 123 an even round gives 12.3 and an odd one -12.3.
    const auto k = static_cast<std::int64_t>(random() % 1'000'000'000'000'000ULL) >> (random() % 50);
    const double d = static_cast<double>(i % 2 == 0 ? k : -k) / 10;
    values.push_back(d);
    values.push_back(std::nextafter(d, 1e300));  // usually not a one-decimal value
    // For k = 4 this is 0.45, midway between 0.4 and 0.5. Adding 0.5 is exact, because k stays
    // below 2^52.
    const double half = (static_cast<double>(k) + 0.5) / 10;
    values.push_back(half);
    values.push_back(std::nextafter(half, 0.0));
    values.push_back(std::nextafter(half, 1e300));
  }
  for (const double d : values) {
    std::string text;
    ASSERT_TRUE(json::number::append_f64(text, d));
    EXPECT_EQ(text, slow(d)) << d;
    EXPECT_EQ(json::Value(d).number_text(), text) << d;
  }
}

// Each assignment replaces content of another kind, so the old content has to be released and the
// new kind taken over together.
TEST(Value, MoveAssignmentBetweenNumbersAndStrings) {
  const std::string long_text(100, 'x');
  json::Value v = "short";
  v = json::Value(42);
  EXPECT_TRUE(v.is_number());
  EXPECT_EQ(v.number_text(), "42");
  v = json::Value(long_text);
  EXPECT_TRUE(v.is_string());
  EXPECT_EQ(v.string(), long_text);
  v = json::Value(0.5);
  EXPECT_EQ(json::to_text(v), "0.5");
  v = json::Value(json::Array{json::Value(long_text)});
  // The source lives inside the array that the assignment frees, so the string must be taken out
  // before the array goes.
  v = std::move(v.array()[0]);  // a string out of the array that held it
  EXPECT_EQ(v, json::Value(long_text));
}

// The layout decides only where the point and the exponent go. The digits of 1e-5 give "1e-05"
// here, with the exponent padded to two places, but "0.00001" in the JSON layout. The buffer is
// cleared between calls because append_digits adds to what is there.
TEST(Value, PythonLayoutReusesTheDigits) {
  std::string out;
  json::number::append_digits(out, json::number::shortest(1e-5), json::number::kPythonLayout);
  EXPECT_EQ(out, "1e-05");
  out.clear();
  json::number::append_digits(out, json::number::shortest(0.0001), json::number::kPythonLayout);
  EXPECT_EQ(out, "0.0001");
  out.clear();
  json::number::append_digits(out, json::number::shortest(1e16), json::number::kPythonLayout);
  EXPECT_EQ(out, "1e+16");
}

TEST(Value, TypedReadsCheckKindAndRange) {
  EXPECT_EQ(*parsed("-5").as_i64(), -5);
  // A minus sign alone does not make a number negative: -0 is a valid unsigned zero.
  EXPECT_EQ(*parsed("-0").as_u64(), 0u);
  EXPECT_EQ(*parsed("18446744073709551615").as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(*parsed("1e2").as_f64(), 100.0);
  // Too small a number rounds to zero and is accepted, while one too large, 1e400 below, is an
  // error.
  EXPECT_EQ(*parsed("1e-400").as_f64(), 0.0);
  // The sign survives the rounding; comparing with 0.0 would not show it, since -0.0 == 0.0.
  EXPECT_TRUE(std::signbit(*parsed("-1e-400").as_f64()));
  // The smallest double is about 4.94e-324. 3e-324 is more than half of that, so it rounds up
  // instead of down to zero.
  EXPECT_EQ(*parsed("3e-324").as_f64(), 5e-324);

  // The messages depend on how the number is classed. 9223372036854775808 still fits u64, so for
  // i64 it is an integer with an invalid value; 18446744073709551616 fits no 64-bit integer and is
  // reported as floating point.
  const struct {
    std::string_view name;
    // Lambdas without captures convert to this plain function pointer. Mapping each result to
    // double gives all the readers one signature; the number itself is not looked at, because
    // every case must fail.
    tl::expected<double, json::Error> (*read)(const json::Value&);
    std::string_view text;
    std::string_view message;
  } cases[] = {
      {"negative u64", [](const json::Value& v) { return v.as_u64().map([](auto x) { return double(x); }); },
       "-1", "invalid value: integer `-1`, expected u64"},
      {"u64 too large", [](const json::Value& v) { return v.as_u64().map([](auto x) { return double(x); }); },
       "18446744073709551616", "invalid type: floating point `18446744073709551616`, expected u64"},
      {"fraction as i64", [](const json::Value& v) { return v.as_i64().map([](auto x) { return double(x); }); },
       "1.5", "invalid type: floating point `1.5`, expected i64"},
      {"i64 too large", [](const json::Value& v) { return v.as_i64().map([](auto x) { return double(x); }); },
       "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
      {"string as i64", [](const json::Value& v) { return v.as_i64().map([](auto x) { return double(x); }); },
       "\"x\"", "invalid type: string \"x\", expected i64"},
      {"f64 overflow", [](const json::Value& v) { return v.as_f64(); }, "1e400",
       "JSON number is outside the finite f64 range"},
      {"f64 of null", [](const json::Value& v) { return v.as_f64(); }, "null",
       "invalid type: null, expected f64"},
      {"bool of a map", [](const json::Value& v) { return v.as_bool().map([](bool b) { return double(b); }); },
       "{}", "invalid type: map, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.read(parsed(c.text));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Member order does not count, but array order does. Numbers are not compared by numeric value: 1
// differs from 1.0, and 1e2 from 100.
TEST(Value, EqualityIsJsonEquality) {
  EXPECT_EQ(parsed(R"({"a":1,"b":[true,null]})"), parsed(R"({"b":[true,null],"a":1})"));
  EXPECT_NE(parsed("1"), parsed("1.0"));
  EXPECT_NE(parsed("1e2"), parsed("100"));
  EXPECT_NE(parsed("[1,2]"), parsed("[2,1]"));
  EXPECT_NE(parsed(R"({"a":1})"), parsed(R"({"a":1,"b":2})"));
  EXPECT_NE(parsed("\"1\""), parsed("1"));
  EXPECT_NE(parsed("null"), parsed("false"));

  // Large objects in reverse order compare through the index.
  json::Object forward, backward;
  // In opposite orders, a search from the front for every key would take about five billion key
  // comparisons, so a lost index shows up as a very slow test.
  constexpr int kCount = 100'000;
  for (int i = 0; i < kCount; ++i) forward.insert_or_assign("k" + std::to_string(i), i);
  for (int i = kCount - 1; i >= 0; --i) backward.insert_or_assign("k" + std::to_string(i), i);
  EXPECT_EQ(json::Value(forward), json::Value(backward));
  // Keys and sizes still agree after this; only the value of k5 differs, 6 against 5, so equality
  // has to look at the values too.
  backward.insert_or_assign("k5", 6);
  EXPECT_NE(json::Value(forward), json::Value(backward));
}

TEST(Value, ObjectKeepsInsertionOrder) {
  json::Object o;
  o.insert_or_assign("b", 1);
  o.insert_or_assign("a", 2);
  o.insert_or_assign("c", 3);
  o.insert_or_assign("b", "replaced");  // keeps its position
  EXPECT_EQ(json::to_text(json::Value(o)), R"({"b":"replaced","a":2,"c":3})");
  EXPECT_TRUE(o.swap_remove("b"));  // the last member moves into its slot
  EXPECT_EQ(json::to_text(json::Value(o)), R"({"c":3,"a":2})");
  // The result tells whether a member was removed, so the same call again gives false.
  EXPECT_TRUE(o.erase("c"));
  EXPECT_FALSE(o.erase("c"));
  EXPECT_EQ(json::to_text(json::Value(o)), R"({"a":2})");
}

// Splits the keys by remainder: 0 goes through swap_remove, 1 through erase, and 2 stays. Both
// removals can move other members to new positions, and lookups must follow them.
TEST(Value, LargeObjectLookupStaysRightAfterRemovals) {
  json::Object o;
  for (int i = 0; i < 1000; ++i) o.insert_or_assign(std::to_string(i), i);
  for (int i = 0; i < 1000; i += 3) ASSERT_TRUE(o.swap_remove(std::to_string(i)));
  for (int i = 1; i < 1000; i += 3) ASSERT_TRUE(o.erase(std::to_string(i)));
  for (int i = 0; i < 1000; ++i) {
    const json::Value* v = o.find(std::to_string(i));
    if (i % 3 == 2) {
      ASSERT_NE(v, nullptr) << i;
      // Checking the value as well as the pointer catches a lookup that lands on another member's
      // slot.
      EXPECT_EQ(*v->as_i64(), i);
    } else {
      EXPECT_EQ(v, nullptr) << i;
    }
  }
  // Of 0 to 999, 334 keys leave remainder 0 and 333 leave 1, so 333 remain.
  EXPECT_EQ(o.size(), 333u);
}

TEST(Value, StringsAreAlwaysValidUtf8) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xff
  // escape.
  EXPECT_EQ(json::Value(std::string("a\xff" "b")).string(), "a\xef\xbf\xbd" "b");
  // The constructor repairs bad bytes, while string_checked refuses the same text.
  EXPECT_FALSE(json::Value::string_checked("a\xff"));
  EXPECT_TRUE(json::Value::string_checked("é"));
  json::Object o;
  // Keys are repaired like values: \xc3 opens a two-byte sequence that never finishes, so it
  // becomes one replacement character.
  o.insert_or_assign("k\xc3", 1);
  EXPECT_EQ(o.begin()->key(), "k\xef\xbf\xbd");
}

// The check reads ASCII a block at a time, and a run past its first block
// two blocks at a time where it can: a bad or a good non-ASCII sequence is
// found at any place of a long text, block edges included, and the check
// goes on at full speed after it.
TEST(Value, LongStringsAreCheckedAtEveryOffset) {
  const struct {
    std::string_view name;
    std::string_view raw;
    // What the constructor must leave in place of raw. A truncated sequence gives one replacement
    // character for each of its two bytes here.
    std::string_view kept;
  } cases[] = {
      {"invalid byte", "\xff", "\xef\xbf\xbd"},
      {"truncated sequence", "\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"three-byte character", "\xe2\x82\xac", "\xe2\x82\xac"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The filler is 300 bytes in all, split around the sequence, so it slides from the very start
    // of the text to the very end.
    for (std::size_t at = 0; at <= 300; ++at) {
      SCOPED_TRACE(::testing::Message() << "at " << at);
      const std::string before(at, 'a');
      const std::string after(300 - at, 'b');
      EXPECT_EQ(json::Value(before + std::string(c.raw) + after).string(), before + std::string(c.kept) + after);
      // Equal raw and kept texts mark the valid case, the only one that string_checked may accept.
      EXPECT_EQ(json::Value::string_checked(before + std::string(c.raw) + after).has_value(), c.raw == c.kept);
    }
  }
}

// The spelling is kept, so 1.50 does not become 1.5. The whole text must be a JSON number: no
// leading zero, no bare point and no surrounding space.
TEST(Value, NumberFromTextChecksTheGrammar) {
  EXPECT_EQ(json::Value::number_from_text("1.50")->number_text(), "1.50");
  EXPECT_FALSE(json::Value::number_from_text("01"));
  EXPECT_FALSE(json::Value::number_from_text("1."));
  EXPECT_FALSE(json::Value::number_from_text(" 1"));
}

// Sign and magnitude are returned apart because the two ranges differ: a positive number may reach
// 2^64 - 1, a negative one only a magnitude of 2^63. So 18446744073709551615 is accepted and the
// same digits with a minus are not.
TEST(Number, IntegersOfEveryLengthAndSignAtTheirLimits) {
  // Up to 19 digits and beyond, each sign, the ends of the 64-bit ranges and
  // the texts that are no integer.
  const struct {
    std::string_view name;
    std::string_view text;
    std::optional<std::pair<bool, std::uint64_t>> expected;  // negative, magnitude
  } cases[] = {
      {"zero", "0", std::pair{false, 0}},
      {"minus zero is not negative", "-0", std::pair{false, 0}},
      {"one digit", "7", std::pair{false, 7}},
      {"negative", "-42", std::pair{true, 42}},
      {"a stamp", "1797573224339300", std::pair{false, 1797573224339300}},
      {"19 digits", "9999999999999999999", std::pair{false, 9999999999999999999ull}},
      {"u64 max, 20 digits", "18446744073709551615", std::pair{false, 18446744073709551615ull}},
      {"beyond u64", "18446744073709551616", std::nullopt},
      {"i64 min", "-9223372036854775808", std::pair{true, 9223372036854775808ull}},
      {"below i64 min, 19 digits", "-9223372036854775809", std::nullopt},
      {"below i64 min, 20 digits", "-18446744073709551615", std::nullopt},
      {"fraction", "1.0", std::nullopt},
      {"exponent", "1e5", std::nullopt},
      {"upper-case exponent", "-2E3", std::nullopt},
      {"empty", "", std::nullopt},
      {"a sign alone", "-", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto integer = json::number::to_integer(c.text);
    // Both sides must agree on whether there is an integer before either is opened; the texts that
    // are none stop at the next line.
    ASSERT_EQ(integer.has_value(), c.expected.has_value());
    if (!integer) continue;
    EXPECT_EQ(integer->negative, c.expected->first);
    EXPECT_EQ(integer->magnitude, c.expected->second);
  }
}

TEST(Value, MoveFromOwnChild) {
  json::Value v = parsed(R"([{"a":[1,2]}])");
  // Here the child is an object with an array of its own, so a whole subtree has to outlive the
  // parent it came from.
  v = std::move(v.array()[0]);
  EXPECT_EQ(json::to_text(v), R"({"a":[1,2]})");
  json::Value copy = v;
  const json::Value& same = copy;  // self-assignment, through a name the compiler does not flag
  // A copy onto itself must not drop the content before reading it.
  copy = same;
  EXPECT_EQ(copy, v);
}

// Long arrays are freed item by item with their blocks fetched ahead: every
// kind of item, long and short texts, empty and nested containers, and a
// value moved out of such an array over its own parent (AddressSanitizer sees
// a block freed twice, read after its free or never freed).
TEST(Value, LongArraysOfEveryKindAreFreedWhole) {
  const std::string long_text(300, 'x');
  // Gives a different kind for each remainder of 7. Numbers with the same remainder alternate
  // between odd and even, so a long enough run reaches both branches: item 3 is the short text,
  // item 10 the long one.
  auto item = [&](int i) -> json::Value {
    switch (i % 7) {
      case 0: return nullptr;
      case 1: return i % 2 == 0;
      case 2: return i;
      case 3: return i % 2 ? json::Value("short") : json::Value(long_text + std::to_string(i));
      case 4: return i % 2 ? json::Array{} : json::Array{json::Value(long_text), json::Value(1)};
      case 5: {
        json::Object o;
        o.insert_or_assign(long_text, long_text);
        o.insert_or_assign("k", json::Array{json::Value(long_text)});
        return o;
      }
      default: return json::Object{};
    }
  };
  const struct {
    std::string_view name;
    int items;
  } cases[] = {{"shorter than fetched", 5}, {"exactly as long", 16}, {"long", 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::Array items;
    for (int i = 0; i < c.items; ++i) items.push_back(item(i));
    json::Array nested;
    // Pushes a copy of the same items each time, so all 20 inner arrays are equal and any one can
    // stand as the reference for another.
    for (int i = 0; i < 20; ++i) nested.push_back(items);
    json::Value tree(std::move(nested));
    // A copy made before the tree is taken apart; it must stay whole while the tree's own items
    // are freed.
    const json::Value kept = tree.array()[3];
    // The tree goes while its last copy of the items is moved out of it.
    tree = std::move(tree.array()[19]);
    EXPECT_EQ(tree, kept);
    // Frees the array that was moved out, after which the separate copy must still have all its
    // items.
    tree = nullptr;
    EXPECT_EQ(kept.array().size(), static_cast<std::size_t>(c.items));
  }
}

}  // namespace

TEST(SharedValue, CopiesShareOneValueAndCompareByValue) {
  // A default SharedValue and one made from a null pointer both read as JSON null, so -> can be
  // used on either.
  const json::SharedValue empty;
  EXPECT_TRUE(empty->is_null());
  EXPECT_TRUE(json::SharedValue(std::shared_ptr<const json::Value>())->is_null());

  const json::SharedValue schema(*json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  const json::SharedValue copy = schema;
  // Only the address shows that the copy shares its value; a deep copy would pass the text check
  // below as well.
  EXPECT_EQ(copy.pointer(), schema.pointer());
  EXPECT_EQ(json::to_text(copy), R"({"type":"object","properties":{"a":{"type":"string"}}})");

  // Separately made but equal values are equal; a different one is not.
  EXPECT_EQ(schema, json::SharedValue(*json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})")));
  // A SharedValue also compares directly with a plain Value, without being wrapped first.
  EXPECT_EQ(schema, *json::parse(R"({"type":"object","properties":{"a":{"type":"string"}}})"));
  EXPECT_FALSE(schema == json::SharedValue(json::Value(json::Object{})));
  EXPECT_FALSE(empty == schema);
}
