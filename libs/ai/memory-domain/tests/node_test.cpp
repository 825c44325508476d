/*
 * Pins down node ids and hybrid clock stamps: their text and JSON forms, their order, and what
 * their readers refuse. An id is "u" followed by the unpadded base64url form of 33 bytes, a
 * version byte of 1 and a 32-byte hash. The helpers build such texts from raw bytes, so that wrong
 * versions and lengths can be made as easily as good ones. Stamps are tested at the limits of
 * their integer types and of the calendar, where wrapping or rounding would show.
 */
#include "memory_domain/dag/node.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include <platform/crypto/base64.hpp>
#include <platform/crypto/blake3.hpp>

namespace memory_domain::dag::node {
namespace {

namespace json = platform::json;
namespace crypto = platform::crypto;

// "u" + base64url-nopad of `bytes`.
std::string id_of(std::vector<std::uint8_t> bytes) {
  // 33 bytes are 264 bits, exactly 44 characters of 6 bits, so a good id has 45 characters with
  // the "u" and no unused bits at its end.
  return "u" + crypto::base64_encode(bytes, crypto::Base64Form::kUrlSafeUnpadded);
}

// Byte 0 is the version and the other 32 stand for the hash.
std::vector<std::uint8_t> versioned(std::uint8_t version, std::uint8_t fill) {
  std::vector<std::uint8_t> bytes(33, fill);
  bytes[0] = version;
  return bytes;
}

// Parsing must give back both the same text and the same hash, so nothing is lost on the way
// through the text form.
TEST(NodeIds, FromHashIsVersionOneAndParsesBack) {
  const crypto::Blake3Digest hash = crypto::blake3("abc");
  const NodeId id = NodeId::from_hash(hash);
  EXPECT_EQ(id.text().size(), 45u);
  EXPECT_EQ(id.text()[0], 'u');
  const auto parsed = NodeId::parse(id.text());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->text(), id.text());
  EXPECT_EQ(parsed->hash(), hash);
}

TEST(NodeIds, ParseTable) {
  // The bytes fb fb fb split into the 6-bit values 62, 63, 47 and 59, written "-_v7". The text
  // therefore holds both characters in which the two alphabets differ; without them the "standard
  // alphabet" row would equal the good id.
  const std::string good = id_of(versioned(1, 0xfb));  // "+" and "/" in the standard alphabet
  ASSERT_NE(good.find_first_of("-_"), std::string::npos) << good;
  std::string standard = good;
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  struct Case {
    std::string_view name;
    std::string text;
    bool ok;
  };
  // Several rows keep the right length so that another rule has to refuse them: the 0xff byte
  // replaces the last digit at 45 characters, and versions 0 and 2 are well-formed apart from
  // their first byte. 32 bytes give 44 characters and 34 bytes give 47.
  const Case cases[] = {
      {"version 1, 33 bytes", good, true},
      {"empty", "", false},
      {"u alone", "u", false},
      {"capital U", "U" + good.substr(1), false},
      {"no u", good.substr(1), false},
      {"standard alphabet", standard, false},
      {"padding", good + "=", false},
      {"46 characters", good + "A", false},
      {"44 characters", good.substr(0, 44), false},
      {"foreign character in the middle", good.substr(0, 20) + "*" + good.substr(21), false},
      {"white space at the end", good + " ", false},
      {"NUL at the end", good + std::string(1, '\0'), false},
      {"byte 0xff in place of a digit", good.substr(0, 44) + "\xff", false},
      {"33 bytes with stray bits in a 45th character", good + "B", false},
      {"version 0", id_of(versioned(0, 7)), false},
      {"version 2", id_of(versioned(2, 7)), false},
      {"32 bytes", id_of(std::vector<std::uint8_t>(32, 1)), false},
      {"34 bytes", id_of(std::vector<std::uint8_t>(34, 1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = NodeId::parse(c.text);
    EXPECT_EQ(parsed.has_value(), c.ok);
    if (parsed) {
      EXPECT_EQ(parsed->text(), c.text);
    }
  }
}

TEST(NodeIds, ShortFormIsTheFirstEightHashBytesOrTheTextUnchanged) {
  std::vector<std::uint8_t> bytes = versioned(1, 0);
  // The values differ from byte to byte (37, 74, 111 and so on, with byte 7 wrapping from 259 to
  // 3), so a short form taken from the wrong offset would not match.
  for (std::size_t i = 1; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37);
  const std::string id = id_of(bytes);
  // Starts after the version byte. Those 8 bits shift the 6-bit groups, so the short form is not a
  // piece of the id's text and has to be encoded anew from the decoded bytes.
  const std::string expected =
      crypto::base64_encode(std::span<const std::uint8_t>(bytes.data() + 1, 8), crypto::Base64Form::kUrlSafeUnpadded);
  EXPECT_EQ(expected.size(), 11u);
  EXPECT_EQ(short_id(id), expected);
  EXPECT_EQ(NodeId(id).short_form(), expected);
  // Texts that are not valid ids come back whole, even when only the case of the "u" or a padding
  // sign is wrong.
  for (const std::string& text : {std::string("abc"), std::string(), std::string("u"), "U" + id.substr(1), id + "="}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(short_id(text), text);
  }
}

TEST(NodeIds, OrderIsByteOrderWithAPrefixFirst) {
  // The set iterates in the order of NodeId's comparison. 'Z' (0x5a) sorts before 'a' (0x61), and
  // the byte 0xc3 must count as unsigned: as a signed char it would be negative and come first.
  const std::set<NodeId> ids{NodeId("ub"), NodeId("ua"), NodeId("u\xc3\xa9"), NodeId("uab"), NodeId("uZ")};
  std::vector<std::string> order;
  for (const NodeId& id : ids) order.push_back(id.text());
  EXPECT_EQ(order, (std::vector<std::string>{"uZ", "ua", "uab", "ub", "u\xc3\xa9"}));
}

TEST(NodeIds, JsonIsAPlainStringReadWithoutACheck) {
  EXPECT_EQ(json::write_text(NodeId("anything")), R"("anything")");
  // Reading JSON checks only that the value is a string; the id format is checked by
  // NodeId::parse.
  EXPECT_EQ(json::read_text<NodeId>(R"("not an id")"), NodeId("not an id"));
  const auto number = json::read_text<NodeId>("5");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().message(), "invalid type: integer `5`, expected a string at line 1 column 1");
}

// Micros decide first and the counter only breaks ties. The largest counter must sort above 0,
// which fails if it is compared as a signed number, where it would be -1.
TEST(ClockStamps, OrderByMicrosSignedThenCounter) {
  EXPECT_LT((Hlc{5, 7}), (Hlc{6, 0}));
  EXPECT_LT((Hlc{-1, 0}), (Hlc{0, 0}));
  EXPECT_LT((Hlc{6, 0}), (Hlc{6, 1}));
  EXPECT_LT((Hlc{0, 0}), (Hlc{0, std::numeric_limits<std::uint32_t>::max()}));
  EXPECT_EQ((Hlc{3, 4}), (Hlc{3, 4}));
}

// Rounding goes down, not towards zero: -1000001 microseconds is second -2 plus 999999
// microseconds, hence 23:59:58.999999. Stamps outside the years 0 to 9999 give the epoch instead
// of failing.
TEST(ClockStamps, TimeFloorsAndFallsBackToTheEpochOutsideTheCalendar) {
  // The first microsecond past the last valid second, so kYear10000 - 1 is the last stamp that
  // still formats as itself.
  constexpr std::int64_t kYear10000 = (ids::Time::kMaxSeconds + 1) * 1'000'000;
  constexpr std::int64_t kYear0 = ids::Time::kMinSeconds * 1'000'000;
  struct Case {
    std::string_view name;
    std::int64_t micros;
    std::string_view time;
  };
  const Case cases[] = {
      {"zero", 0, "1970-01-01T00:00:00.000000Z"},
      {"minus one", -1, "1969-12-31T23:59:59.999999Z"},
      {"minus one second and a bit", -1'000'001, "1969-12-31T23:59:58.999999Z"},
      {"a day", 86'400'000'001, "1970-01-02T00:00:00.000001Z"},
      {"last microsecond of 9999", kYear10000 - 1, "9999-12-31T23:59:59.999999Z"},
      {"first microsecond of 10000", kYear10000, "1970-01-01T00:00:00.000000Z"},
      {"first microsecond of year 0", kYear0, "0000-01-01T00:00:00.000000Z"},
      {"before year 0", kYear0 - 1, "1970-01-01T00:00:00.000000Z"},
      {"i64 max", std::numeric_limits<std::int64_t>::max(), "1970-01-01T00:00:00.000000Z"},
      {"i64 min", std::numeric_limits<std::int64_t>::min(), "1970-01-01T00:00:00.000000Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids::format_time((Hlc{c.micros, 9}).time()), c.time);
  }
}

TEST(ClockStamps, JsonForm) {
  const Hlc stamp{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint32_t>::max()};
  const std::string text = R"({"micros":-9223372036854775808,"counter":4294967295})";
  EXPECT_EQ(json::write_text(stamp), text);
  // The direct writer and the one that builds a JSON value first must agree, also at the extremes
  // of both integer types.
  EXPECT_EQ(json::to_text(json::write_value(stamp)), text);
  EXPECT_EQ(json::read_text<Hlc>(text), stamp);
  // Members may come in any order and unknown ones are skipped.
  EXPECT_EQ(json::read_text<Hlc>(R"({"counter":2,"extra":[1],"micros":-3})"), (Hlc{-3, 2}));

  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view error;
  };
  // The column is that of the last character read when the error is found: the closing brace for a
  // missing field, the closing quote of a repeated key, the last digit of a bad number. 4294967296
  // and 9223372036854775808 are each one above the largest value of their type.
  const Case cases[] = {
      {"no counter", R"({"micros":1})", "missing field `counter` at line 1 column 12"},
      {"no micros", R"({"counter":1})", "missing field `micros` at line 1 column 13"},
      {"repeated", R"({"micros":1,"micros":2,"counter":0})", "duplicate field `micros` at line 1 column 20"},
      {"counter over 32 bits", R"({"micros":1,"counter":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
      {"negative counter", R"({"micros":1,"counter":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 24"},
      {"micros over 64 bits", R"({"micros":9223372036854775808,"counter":0})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 29"},
      {"fractional micros", R"({"micros":1.5,"counter":0})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::read_text<Hlc>(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), c.error);
  }
}

}  // namespace
}  // namespace memory_domain::dag::node
