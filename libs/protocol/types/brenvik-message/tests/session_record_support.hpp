#pragma once
// Helpers for the session record tests: read a record from text, a Value or a
// buffered object, and describe the outcome as the text written back or the
// error, so edge cases fit in tables of (input → outcome).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <brenvik_protocol/identity.hpp>
#include <platform/json/json.hpp>

namespace session_record_test {

namespace json = platform::json;

// Where a table row's input is read from.
enum class From { kText, kValue, kBuffered };

// Writes `record` as text, checks that the Value form prints the same bytes
// and that the text reads back as an equal record, and returns the text.
template <class T>
std::string written(const T& record) {
  const std::string text = json::write_text(record);
  EXPECT_EQ(json::to_text(json::write_value(record)), text) << "Value form differs from the text form";
  auto back = json::read_text<T>(text);
  EXPECT_TRUE(back.has_value()) << text << ": " << (back ? "" : back.error().message());
  if (back) {
    // Equality is only expected of records without a NaN, which reading never gives.
    EXPECT_TRUE(*back == record) << "read back unequal: " << text;
    EXPECT_EQ(json::write_text(*back), text);
  }
  return text;
}

template <class T>
tl::expected<T, json::Error> read_from(std::string_view input, From from) {
  switch (from) {
    case From::kText: return json::read_text<T>(input);
    case From::kValue: {
      auto value = json::parse(input);
      if (!value) return tl::unexpected(value.error());
      return json::read_value<T>(*value);
    }
    case From::kBuffered: {
      auto doc = json::Buffered::parse(input);
      if (!doc) return tl::unexpected(doc.error());
      return json::read_buffered<T>(doc->root());
    }
  }
  return tl::unexpected(json::errors::custom("unreachable"));
}

// The text written back after reading `input`, or "error: " and the error's
// text without its position. Reads of text (buffered or not) must place their
// errors; reads of a Value must not.
template <class T>
std::string outcome(std::string_view input, From from = From::kText) {
  auto record = read_from<T>(input, from);
  if (record) return written(*record);
  const json::Error& e = record.error();
  if (from != From::kValue) {
    EXPECT_TRUE(e.position().has_value()) << "no position: " << e.text();
  } else {
    EXPECT_FALSE(e.position().has_value()) << "position on a non-text read: " << e.message();
  }
  return "error: " + e.text();
}

// A clock the test sets, with random bits from a counter, installed for the
// calling thread while it lives.
class ManualClock final : public brenvik_protocol::identity::Source {
 public:
  explicit ManualClock(std::chrono::system_clock::duration since_epoch) : now_(since_epoch), scope_(*this) {}

  void set(std::chrono::system_clock::duration since_epoch) { now_ = since_epoch; }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::time_point(now_); }
  void random_bytes(std::span<std::uint8_t> out) override {
    for (auto& b : out) b = static_cast<std::uint8_t>(++counter_);
  }

 private:
  std::chrono::system_clock::duration now_;
  std::uint32_t counter_ = 0;
  brenvik_protocol::identity::ScopedSource scope_;
};

// One table row: an input, the source to read it from, and what comes out.
struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view expected;  // the text written back, or "error: ..."
  From from = From::kText;
};

template <class T, std::size_t N>
void check_cases(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome<T>(c.input, c.from), c.expected);
  }
}

}  // namespace session_record_test
