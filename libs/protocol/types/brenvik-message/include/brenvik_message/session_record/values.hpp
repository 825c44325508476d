#pragma once
// Small value types shared by the session records: a cost that is always
// finite, an optional JSON value that is never a present null, the ordered map
// of per-tool switches, and how they read and write as JSON.

#include <optional>
#include <string>
#include <utility>

#include <platform/json/codec.hpp>
#include <tl/expected.hpp>

namespace brenvik_message::session_record {

// Refusal of a cost that is NaN or infinite: such a value has no JSON form that
// reads back, so it would make the whole stored conversation unreadable.
struct NonFiniteCost {
  double value = 0.0;
  std::string message() const { return "cost must be a finite number"; }
};

// The cost of an answer or a step: a 64-bit float that is always finite.
// Reading refuses numbers beyond the finite range, and `from` refuses NaN and
// infinities, so a held cost always writes as a number.
class Cost {
 public:
  constexpr Cost() = default;

  [[nodiscard]] static tl::expected<Cost, NonFiniteCost> from(double value);

  double value() const { return value_; }

  // Numeric: 0 equals -0.
  friend bool operator==(Cost a, Cost b) { return a.value_ == b.value_; }

 private:
  constexpr explicit Cost(double value) : value_(value) {}
  double value_ = 0.0;
};

// An optional JSON value that treats null as absent: setting it to null leaves
// it empty. A present null would be written as "metadata":null and read back as
// absent, so the record would no longer equal its own stored copy.
class OptionalJson {
 public:
  OptionalJson() = default;
  OptionalJson(std::nullopt_t) {}                                       // NOLINT(google-explicit-constructor)
  OptionalJson(platform::json::Value value) { set(std::move(value)); }  // NOLINT(google-explicit-constructor)

  OptionalJson& operator=(platform::json::Value value) {
    set(std::move(value));
    return *this;
  }
  OptionalJson& operator=(std::nullopt_t) {
    reset();
    return *this;
  }

  void set(platform::json::Value value) {
    if (value.is_null()) value_.reset();
    else value_ = std::move(value);
  }
  void reset() { value_.reset(); }

  bool has_value() const { return value_.has_value(); }
  explicit operator bool() const { return value_.has_value(); }
  const platform::json::Value& operator*() const { return *value_; }
  const platform::json::Value* operator->() const { return &*value_; }
  const std::optional<platform::json::Value>& get() const { return value_; }

  friend bool operator==(const OptionalJson&, const OptionalJson&) = default;

 private:
  std::optional<platform::json::Value> value_;
};

// Per-tool switches of a user message: tool name to on/off. Entries keep the
// order in which they were read or first set, so a message read and written
// again gives the same bytes; equality ignores the order.
using ToolSwitches = platform::json::OrderedMap<bool>;

}  // namespace brenvik_message::session_record

namespace platform::json {

// Any JSON number to the nearest double ("JSON number is outside the finite f64
// range" beyond it); written in the f64 text form.
template <>
struct Codec<brenvik_message::session_record::Cost> {
  static bool read(brenvik_message::session_record::Cost& out, Node in, ReadContext& cx);
  static bool write(const brenvik_message::session_record::Cost& in, Sink& out);
};

// Any JSON value; null reads as absent. As a record field it is optional: a
// missing key is absent too, and an absent value is left out.
template <>
struct Codec<brenvik_message::session_record::OptionalJson> {
  static constexpr bool kNullable = true;
  static bool read(brenvik_message::session_record::OptionalJson& out, Node in, ReadContext& cx);
  static bool write(const brenvik_message::session_record::OptionalJson& in, Sink& out);
  static bool is_absent(const void* in) {
    return !static_cast<const brenvik_message::session_record::OptionalJson*>(in)->has_value();
  }
};

}  // namespace platform::json
