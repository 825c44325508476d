#pragma once
// A finished span as the trace store keeps it: ids in hex, times in
// nanoseconds since the epoch, attributes as JSON values ordered by key.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>
#include <platform/trace/trace.hpp>

namespace memory_telemetry::span {

using Attributes = std::map<std::string, platform::json::Value, std::less<>>;

struct SpanEvent {
  std::string name;
  std::uint64_t at_ns = 0;  // since the span's start, 0 when earlier
  Attributes attributes;
};

struct RecordedSpan {
  std::string trace_id;
  std::string span_id;
  std::string name;
  std::vector<SpanEvent> events;
  std::optional<std::string> parent_span_id;  // absent for a root span
  std::optional<std::string> status_message;  // only for an error with a description
  std::string kind;                           // "client", "internal", ...
  std::string status;                         // "unset", "ok", "error"
  std::uint64_t start_ns = 0;
  std::uint64_t duration_ns = 0;
  Attributes attributes;

  // The attribute as a count: non-negative integers, non-negative numbers
  // truncated (and limited), strings of decimal digits with at most one
  // leading "+"; none for anything else.
  std::optional<std::uint64_t> attr_u64(std::string_view key) const;
  // "gen_ai.response.model", else "gen_ai.request.model", when a string.
  std::optional<std::string> model() const;
};

// bool, integer and float as themselves (non-finite floats as null), text as
// a string, an array as a string of its rendering.
platform::json::Value to_json(const platform::trace::AttributeValue& value);

RecordedSpan from_span(const platform::trace::SpanData& span);

}  // namespace memory_telemetry::span
