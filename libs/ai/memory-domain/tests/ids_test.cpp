/*
 * Tests the making of ids, random and seeded, and then the time type with its written forms,
 * parsing, calendar bounds and JSON adapters. A seeded test holds a SeedScope, which fixes the
 * seed and the clock of the current thread until its block ends, so the order of id calls inside
 * the block decides which golden each one must match. The time tests are mostly tables run through
 * parse_time, format_time and isoformat, with a random round trip that ties the three together.
 * The helpers at the top build times, check an id's shape and make the known seed that the goldens
 * belong to.
 */
#include "memory_domain/ids.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "memory_domain/memory.hpp"
#include "memory_domain/models.hpp"

namespace memory_domain::ids {
namespace {

namespace json = platform::json;

// Builds an expected time from UTC calendar fields. An impossible date is a non-fatal failure and
// yields Time(), so a table that holds it still gets built and the rest of the test runs.
Time at(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, std::uint32_t ns = 0) {
  auto t = Time::from_civil(y, mo, d, h, mi, s, ns);
  EXPECT_TRUE(t) << y << "-" << mo << "-" << d;
  return t.value_or(Time());
}

// Accepts the prefix, an underscore and ten lower-case hex digits. The 11 counts the underscore
// and the digits, so "msg" needs 14 characters and an empty prefix needs 11, beginning with the
// underscore.
bool is_id(const std::string& id, std::string_view prefix) {
  // The size is compared first, which keeps the index of the underscore inside the string.
  if (id.size() != prefix.size() + 11 || id.compare(0, prefix.size(), prefix) != 0 || id[prefix.size()] != '_')
    return false;
  for (char c : id.substr(prefix.size() + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The seed bytes are 00 to 1f, as in the recipe for the goldens below; changing them or their
// order invalidates each golden id in these tests. The frozen time has a fraction so that a clock
// cut to whole seconds would show.
Seed counting_seed(std::uint64_t counter) {
  Seed s;
  for (std::size_t i = 0; i < s.seed.size(); ++i) s.seed[i] = static_cast<std::uint8_t>(i);
  s.counter = counter;
  s.frozen = at(2025, 3, 9, 14, 5, 7, 250'000'000);
  return s;
}

// Runs without a seed. Ten hex digits give 16^10, about 1.1 x 10^12 values, so two random ids that
// agree by chance are too rare to disturb the inequality.
TEST(MemoryIds, RandomIdsHaveThePrefixAndTenLowerCaseHexDigits) {
  const struct {
    std::string_view prefix;
    std::string (*make)();
  } helpers[] = {{"conv", models::conv_id}, {"msg", models::msg_id},   {"obs", models::obs_id},
                 {"ref", models::ref_id},   {"clm", models::claim_id}, {"q", memory::queue_id}};
  for (const auto& h : helpers) {
    SCOPED_TRACE(h.prefix);
    const std::string a = h.make(), b = h.make();
    EXPECT_TRUE(is_id(a, h.prefix)) << a;
    EXPECT_NE(a, b);
  }
  EXPECT_TRUE(is_id(new_id("ent"), "ent"));
  // An empty prefix is not refused and keeps its underscore.
  EXPECT_TRUE(is_id(new_id(""), ""));
}

// Goldens made once with Debian's b3sum over the seed bytes 00..1f and the
// counter as 8 little-endian bytes, for counter 0:
//   seed=$(printf '\\x%02x' $(seq 0 31))
//   printf "$seed\x00\x00\x00\x00\x00\x00\x00\x00" | b3sum --no-names | cut -c1-10
// and likewise \x01\x00... for 1 and \xff x 8 for 2^64 - 1.
TEST(MemoryIds, SeededIdsFollowTheCounterAndStopAtItsTop) {
  {
    // Two draws from one scope, at counters 0 and 1. The digits depend on seed and counter and not
    // on the prefix, so the helper obs_id continues the sequence that new_id began.
    SeedScope scope(counting_seed(0));
    EXPECT_EQ(new_id("msg"), "msg_0bceab2bd2");
    EXPECT_EQ(models::obs_id(), "obs_52ea4d5c02");
    EXPECT_EQ(current_seed()->counter, 2u);
    EXPECT_EQ(now(), at(2025, 3, 9, 14, 5, 7, 250'000'000)) << "now is the frozen time";
  }
  {
    // At 2^64 - 1 another step would wrap to 0 and start the sequence over. The counter stays put
    // instead, at the price of repeating the last id.
    SeedScope scope(counting_seed(std::numeric_limits<std::uint64_t>::max()));
    EXPECT_EQ(new_id("ref"), "ref_aa86ff4179");
    EXPECT_EQ(new_id("ref"), "ref_aa86ff4179") << "the counter stays at its top";
    EXPECT_EQ(current_seed()->counter, std::numeric_limits<std::uint64_t>::max());
  }
  // With both scopes gone the thread is unseeded again, so later tests in this process draw random
  // ids.
  EXPECT_FALSE(current_seed());
}

// Order matters here: the outer scope draws at counter 0, the inner one draws from its own seed,
// and the outer one must then go on at counter 1.
TEST(MemoryIds, NestedSeedsRestoreTheOuterOneAsItStood) {
  SeedScope outer(counting_seed(0));
  EXPECT_EQ(new_id("a"), "a_0bceab2bd2");
  {
    // Differs from the outer seed in its first byte and its clock, so a scope that left either of
    // them unchanged would be noticed.
    Seed inner = counting_seed(0);
    inner.seed[0] = 0xFF;
    inner.frozen = at(2000, 1, 1);
    SeedScope scope(inner);
    // The golden compared with is the outer seed's next id, which a scope that merely continued
    // the outer sequence would return.
    EXPECT_NE(new_id("a"), "a_52ea4d5c02");
    EXPECT_EQ(now(), at(2000, 1, 1));
  }
  EXPECT_EQ(current_seed()->counter, 1u) << "the inner draws do not count outside";
  EXPECT_EQ(new_id("a"), "a_52ea4d5c02");
  EXPECT_EQ(now(), at(2025, 3, 9, 14, 5, 7, 250'000'000));
}

// A seed belongs to the thread that set it. The other thread runs while this one still holds its
// scope, yet sees no seed and gets two different ids.
TEST(MemoryIds, OtherThreadsStayRandomWhileOneIsSeeded) {
  SeedScope scope(counting_seed(0));
  std::string a, b;
  std::optional<Seed> seen;
  std::thread other([&] {
    seen = current_seed();
    a = new_id("x");
    b = new_id("x");
  });
  // The captured locals are read after the join, so they need no lock.
  other.join();
  EXPECT_FALSE(seen);
  EXPECT_NE(a, b);
  EXPECT_TRUE(is_id(a, "x"));
}

// The last case would carry into 12:00:01 if the fraction were rounded; it must stop at .999999.
TEST(MemoryTime, NowHasWholeMicrosecondsAndTruncationNeverRoundsUp) {
  const Time t = now();
  EXPECT_EQ(t.nanos() % 1000, 0u);
  EXPECT_EQ(at(2025, 1, 1, 12, 0, 0, 123'456'789).truncated_to_micros(), at(2025, 1, 1, 12, 0, 0, 123'456'000));
  EXPECT_EQ(at(2025, 1, 1, 12, 0, 0, 999'999'999).truncated_to_micros(), at(2025, 1, 1, 12, 0, 0, 999'999'000));
}

// The stored form has six fraction digits even when they are zeros, while the python form leaves
// out a fraction of zero. Truncation comes before that choice: 500 ns become 0 microseconds, so
// isoformat writes no fraction for them.
TEST(MemoryTime, WrittenForms) {
  const struct {
    std::string_view name;
    Time time;
    std::string_view stored;
    std::string_view python;
  } cases[] = {
      {"midnight", at(2025, 1, 1), "2025-01-01T00:00:00.000000Z", "2025-01-01T00:00:00+00:00"},
      {"half a second", at(2025, 1, 1, 0, 0, 0, 500'000'000), "2025-01-01T00:00:00.500000Z",
       "2025-01-01T00:00:00.500000+00:00"},
      {"500 ns", at(2025, 1, 1, 0, 0, 0, 500), "2025-01-01T00:00:00.000000Z", "2025-01-01T00:00:00+00:00"},
      {"one microsecond", at(2025, 1, 1, 0, 0, 0, 1000), "2025-01-01T00:00:00.000001Z",
       "2025-01-01T00:00:00.000001+00:00"},
      {"fraction truncated", at(2025, 3, 9, 14, 5, 7, 250'000'999), "2025-03-09T14:05:07.250000Z",
       "2025-03-09T14:05:07.250000+00:00"},
      {"first instant", at(0, 1, 1), "0000-01-01T00:00:00.000000Z", "0000-01-01T00:00:00+00:00"},
      {"last instant", at(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31T23:59:59.999999Z",
       "9999-12-31T23:59:59.999999+00:00"},
      {"before the epoch", at(1969, 12, 31, 23, 59, 59), "1969-12-31T23:59:59.000000Z",
       "1969-12-31T23:59:59+00:00"},
      {"leap day", at(2024, 2, 29, 8, 9, 10), "2024-02-29T08:09:10.000000Z", "2024-02-29T08:09:10+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_time(c.time), c.stored);
    EXPECT_EQ(isoformat(c.time), c.python);
  }
}

TEST(MemoryTime, CalendarBounds) {
  EXPECT_FALSE(Time::from_unix(Time::kMinSeconds - 1));
  EXPECT_FALSE(Time::from_unix(Time::kMaxSeconds + 1));
  // Nanoseconds must stay below 10^9. A full second is refused, not carried over into the seconds.
  EXPECT_FALSE(Time::from_unix(0, 1'000'000'000));
  // One microsecond before the epoch is second -1 plus 999,999 microseconds. Division toward zero
  // would give second 0 and a negative fraction.
  EXPECT_EQ(Time::from_unix_micros(-1), Time::from_unix(-1, 999'999'000)) << "floor division";
  // The smallest 64-bit count is about -9.2 x 10^12 seconds, far before year 0, and must be
  // refused without overflowing on the way.
  EXPECT_FALSE(Time::from_unix_micros(std::numeric_limits<std::int64_t>::min()));
  EXPECT_FALSE(Time::from_civil(10000, 1, 1));
  EXPECT_FALSE(Time::from_civil(-1, 12, 31));
}

// Bounds apply after conversion to UTC: 00:30 at +01:00 on the first day of year 0 falls in the
// year before and is refused, while -01:00 moves it to 01:30 and is accepted. Second 60 is read as
// 59 with its fraction kept, but just in the form with a zone. Fraction digits beyond the ninth
// are dropped.
TEST(MemoryTime, ParseTable) {
  const std::optional<Time> none;
  const struct {
    std::string_view text;
    std::optional<Time> expected;
  } cases[] = {
      // Form 1: RFC 3339, converted to UTC.
      {"2025-01-01T02:00:00+02:00", at(2025, 1, 1)},
      {"2025-01-01T00:00:00Z", at(2025, 1, 1)},
      {"2025-01-01t00:00:00z", at(2025, 1, 1)},
      {"2024-12-31T19:30:00-04:30", at(2025, 1, 1)},
      {"2025-01-01T00:00:00.123456789Z", at(2025, 1, 1, 0, 0, 0, 123'456'789)},
      {"2025-01-01T00:00:00.1234567891234Z", at(2025, 1, 1, 0, 0, 0, 123'456'789)},
      {"2016-12-31T23:59:60.5Z", at(2016, 12, 31, 23, 59, 59, 500'000'000)},
      {"2025-01-01T00:00:00+24:00", none},
      {"2025-01-01T00:00:00+02:60", none},
      {"2025-01-01T00:00:00+0200", none},
      {"2025-01-01T00:00:00.Z", none},
      {"2025-01-01 00:00:00Z", none},
      {"2025-01-01T00:00:61Z", none},
      {"0000-01-01T00:30:00+01:00", none},
      {"9999-12-31T23:30:00-01:00", none},
      {"0000-01-01T00:30:00-01:00", at(0, 1, 1, 1, 30)},
      // Forms 2 to 5: UTC.
      {"2025-01-01 00:00:00", at(2025, 1, 1)},
      {"2025-01-01T00:00:00", at(2025, 1, 1)},
      {"2025-01-01T00:00:00.25", at(2025, 1, 1, 0, 0, 0, 250'000'000)},
      {"2025-01-01 00:00:00.25", at(2025, 1, 1, 0, 0, 0, 250'000'000)},
      {"2024-02-29 23:59:59", at(2024, 2, 29, 23, 59, 59)},
      {"2025-01-01t00:00:00", none},
      {"2016-12-31T23:59:60", none},
      {"2025-01-01T00:00:00.", none},
      // Impossible or incomplete.
      {"2023-02-29T00:00:00Z", none},
      {"2025-13-01T00:00:00Z", none},
      {"2025-01-01T24:00:00Z", none},
      {"2025-01-01", none},
      {"2025-1-01T00:00:00Z", none},
      {"12025-01-01T00:00:00Z", none},
      {"+2025-01-01T00:00:00Z", none},
      {" 2025-01-01T00:00:00Z", none},
      {"2025-01-01T00:00:00Z ", none},
      {"2025-01-01T00:00:00.000000Zjunk", none},
      {"yesterday", none},
      {"", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = parse_time(c.text);
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    if (got && c.expected) {
      // The text comparison makes a mismatch readable. It ignores digits below a microsecond, so
      // the times themselves are compared as well.
      EXPECT_EQ(format_time(*got), format_time(*c.expected));
      EXPECT_EQ(*got, *c.expected);
    }
  }
}

// Texts in the stored layout, 27 bytes ending ".ffffffZ": each field's range
// and digit checks, bytes just outside '0'..'9', and values whose digit pairs
// differ in size (a check that lumps the pairs together must not refuse them).
TEST(MemoryTime, ParseStoredLayoutTable) {
  const std::optional<Time> none;
  const struct {
    std::string_view text;
    std::optional<Time> expected;
  } cases[] = {
      {"2099-12-31T23:59:59.999999Z", at(2099, 12, 31, 23, 59, 59, 999'999'000)},
      {"1964-03-15T19:48:37.643599Z", at(1964, 3, 15, 19, 48, 37, 643'599'000)},
      {"0000-01-01T00:00:00.000000Z", at(0, 1, 1)},
      {"9999-12-31T23:59:59.999999Z", at(9999, 12, 31, 23, 59, 59, 999'999'000)},
      {"2024-02-29T12:00:00.000001Z", at(2024, 2, 29, 12, 0, 0, 1000)},
      {"2000-02-29T00:00:00.000000Z", at(2000, 2, 29)},
      // A leap second is left to the general form, which reads it as :59.
      {"2016-12-31T23:59:60.500000Z", at(2016, 12, 31, 23, 59, 59, 500'000'000)},
      {"1900-02-29T00:00:00.000000Z", none},
      {"2023-02-29T00:00:00.000000Z", none},
      {"2025-04-31T00:00:00.000000Z", none},
      {"2025-00-10T00:00:00.000000Z", none},
      {"2025-13-10T00:00:00.000000Z", none},
      {"2025-01-00T00:00:00.000000Z", none},
      {"2025-01-32T00:00:00.000000Z", none},
      {"2025-01-01T24:00:00.000000Z", none},
      {"2025-01-01T00:60:00.000000Z", none},
      {"2025-01-01T00:00:61.000000Z", none},
      {"2/25-01-01T00:00:00.000000Z", none},
      {"202:-01-01T00:00:00.000000Z", none},
      {"2025-0a-01T00:00:00.000000Z", none},
      {"2025-01- 1T00:00:00.000000Z", none},
      {"2025-01-01T0x:00:00.000000Z", none},
      {"2025-01-01T00:0/:00.000000Z", none},
      {"2025-01-01T00:00:0:.000000Z", none},
      {"2025-01-01T00:00:00.00000xZ", none},
      {"2025-01-01T00:00:00.00000\xffZ", none},
      {"2025-01-01T00:00:00.000000z", at(2025, 1, 1)},
      {"2025-01-01T00:00:00,000000Z", none},
      {"2025-01-01 00:00:00.000000Z", none},
      {"2025/01-01T00:00:00.000000Z", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A row of another length would miss the stored layout and test the general form without
    // anyone noticing.
    ASSERT_EQ(c.text.size(), 27u);
    const auto got = parse_time(c.text);
    EXPECT_EQ(got, c.expected);
  }
}

// The fixed generator seed makes a failure repeatable. Times are drawn from the whole calendar,
// and both written forms must read back to the same time.
TEST(MemoryTime, WholeMicrosecondTimesRoundTripAcrossTheCalendar) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<std::int64_t> seconds(Time::kMinSeconds, Time::kMaxSeconds);
  std::uniform_int_distribution<std::uint32_t> micros(0, 999'999);
  for (int i = 0; i < 20'000; ++i) {
    // Both ranges lie within the limits of from_unix, the largest fraction being 999,999,000 ns,
    // so the result can be dereferenced unchecked.
    const Time t = *Time::from_unix(seconds(rng), micros(rng) * 1000);
    const std::string text = format_time(t);
    ASSERT_EQ(parse_time(text), t) << text;
    ASSERT_EQ(parse_time(isoformat(t)), t) << isoformat(t);
  }
  const Time fine = at(2025, 1, 1, 0, 0, 0, 123'456'789);
  EXPECT_EQ(parse_time(format_time(fine)), fine.truncated_to_micros());
}

// Pairs a required time with an optional one so that both JSON codecs are exercised by one record.
struct Stamped {
  Time at;
  std::optional<Time> seen;
  friend bool operator==(const Stamped&, const Stamped&) = default;
};

// The record is static because the caller gets a reference to it. A text without "seen" reads as
// no time, while "at" has no such allowance.
const json::Record<Stamped>& describe(json::Tag<Stamped>) {
  static const json::Record<Stamped> r{"Stamped",
                                       {json::field("at", &Stamped::at, json::with_codec(time_format())),
                                        json::field("seen", &Stamped::seen, json::with_codec(opt_time_format()),
                                                    json::null_when_absent)}};
  return r;
}

// The text path and the value path must agree in both directions; after that come the exact error
// messages.
TEST(MemoryTime, JsonAdapters) {
  const Stamped s{at(2025, 3, 9, 14, 5, 7, 250'000'000), std::nullopt};
  const std::string text = json::write_text(s);
  EXPECT_EQ(text, R"({"at":"2025-03-09T14:05:07.250000Z","seen":null})");
  EXPECT_EQ(json::to_text(json::write_value(s)), text);
  EXPECT_EQ(json::read_text<Stamped>(text), s);
  EXPECT_EQ(json::read_value<Stamped>(json::write_value(s)), s);

  // Longer than the 64 characters an error message quotes. The reported column still counts the
  // full text: 7 characters up to the opening quote, 80 of text and the closing quote make 88.
  const std::string long_text(80, 'x');
  const struct {
    std::string_view name;
    std::string text;
    std::string message;
  } failures[] = {
      {"number", R"({"at":5,"seen":null})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"null for a required time", R"({"at":null})", "invalid type: null, expected a string at line 1 column 10"},
      {"not a time", R"({"at":"soon"})", "invalid timestamp 'soon' at line 1 column 12"},
      {"optional not a time", R"({"at":"2025-01-01T00:00:00Z","seen":"x"})",
       "invalid timestamp 'x' at line 1 column 39"},
      {"optional of another type", R"({"at":"2025-01-01T00:00:00Z","seen":true})",
       "invalid type: boolean `true`, expected a string at line 1 column 40"},
      {"long text is cut", R"({"at":")" + long_text + R"("})",
       "invalid timestamp '" + std::string(64, 'x') + "…' at line 1 column 88"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.name);
    auto r = json::read_text<Stamped>(f.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), f.message);
  }
  // A parsed value has no place in a text, so this message lacks the line and column.
  auto from_value = json::read_value<Stamped>(*json::parse(R"({"at":"soon"})"));
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().message(), "invalid timestamp 'soon'");
  auto absent = json::read_text<Stamped>(R"({"at":"2025-01-01 00:00:00"})");
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->seen);
}

}  // namespace
}  // namespace memory_domain::ids
