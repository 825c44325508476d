/*
 * Turns a finished platform span into a RecordedSpan of plain values: hex ids, nanosecond counts,
 * status words and JSON attributes. from_span drives the conversion, sending times through
 * epoch_ns and attribute lists through convert and to_json. attr_u64 and model read those
 * attributes back later and give nullopt where a value is missing or unfit. Times are unsigned, so
 * negative or backward ones are clamped to 0 instead of wrapping.
 */
#include "memory_telemetry/span.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace memory_telemetry::span {

namespace json = platform::json;
using platform::trace::AttributeValue;

namespace {

constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();

std::uint64_t epoch_ns(std::chrono::system_clock::time_point time) {
  auto since = time.time_since_epoch();
  if (since.count() < 0) return 0;
  // Saturates for a time beyond what 64 bits of nanoseconds hold.
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  if (static_cast<std::uint64_t>(seconds) > kMax / 1'000'000'000u) return kMax;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

Attributes convert(const std::vector<platform::trace::Attribute>& list) {
  Attributes out;
  // When a key is repeated, its last value wins.
  for (const auto& a : list) out.insert_or_assign(a.key, to_json(a.value));
  return out;
}

// Reads plain decimal digits with at most one leading plus; an empty text, a lone plus, a minus, a
// space or a fraction gives nullopt.
std::optional<std::uint64_t> digits_value(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying so that the next line cannot wrap. For digit 5 the bound is
    // 1844674407370955161, which just admits the 64-bit maximum 18446744073709551615; for digit 6
    // it is one lower.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

json::Value to_json(const AttributeValue& value) {
  return std::visit(
      [](const auto& v) -> json::Value {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::vector<platform::trace::Scalar>>) {
          return json::Value(platform::trace::render_array(v));
        } else {
          return json::Value(v);  // NaN and infinities become null
        }
      },
      value);
}

std::optional<std::uint64_t> RecordedSpan::attr_u64(std::string_view key) const {
  auto found = attributes.find(key);
  if (found == attributes.end()) return std::nullopt;
  const json::Value& value = found->second;
  if (value.is_number()) {
    // The exact integer is tried first, since a double would lose the low digits of large counts.
    if (auto exact = value.as_u64()) return *exact;
    auto as_float = value.as_f64();
    if (!as_float || std::isnan(*as_float) || *as_float < 0) return std::nullopt;
    // As a double this literal is 2 to the 64th, so whatever reaches the cast below fits; it cuts
    // 3.9 to 3.
    if (*as_float >= 18446744073709551615.0) return kMax;
    return static_cast<std::uint64_t>(*as_float);
  }
  if (value.is_string()) return digits_value(value.string());
  return std::nullopt;
}

std::optional<std::string> RecordedSpan::model() const {
  // The response's model is preferred over the requested one, and a value that is not a string is
  // passed over.
  for (std::string_view key : {"gen_ai.response.model", "gen_ai.request.model"}) {
    auto found = attributes.find(key);
    if (found != attributes.end() && found->second.is_string()) return found->second.string();
  }
  return std::nullopt;
}

RecordedSpan from_span(const platform::trace::SpanData& span) {
  RecordedSpan out;
  out.trace_id = span.trace_id.hex();
  out.span_id = span.span_id.hex();
  out.name = span.name;
  out.start_ns = epoch_ns(span.start);
  std::uint64_t end_ns = epoch_ns(span.end);
  out.duration_ns = end_ns > out.start_ns ? end_ns - out.start_ns : 0;
  for (const auto& event : span.events) {
    std::uint64_t at = epoch_ns(event.time);
    // Events are stored as offsets from the span's start, with 0 for one stamped earlier.
    out.events.push_back({event.name, at > out.start_ns ? at - out.start_ns : 0, convert(event.attributes)});
  }
  if (span.parent_span_id.valid()) out.parent_span_id = span.parent_span_id.hex();
  switch (span.status) {
    case platform::trace::StatusCode::kUnset: out.status = "unset"; break;
    case platform::trace::StatusCode::kOk: out.status = "ok"; break;
    case platform::trace::StatusCode::kError:
      out.status = "error";
      if (!span.status_description.empty()) out.status_message = span.status_description;
      break;
  }
  out.kind = std::string(platform::trace::kind_word(span.kind));
  out.attributes = convert(span.attributes);
  return out;
}

}  // namespace memory_telemetry::span
