#pragma once
// Running aggregates of the trace store: per span name, per (stage, model) of
// model calls, and a per-minute timeline. Counters saturate.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "memory_telemetry/span.hpp"

namespace memory_telemetry::stats {

inline constexpr std::size_t kRecent = 512;
inline constexpr std::size_t kTimelineBuckets = 120;

struct OperationAgg {
  std::deque<std::uint64_t> recent;
  std::uint64_t count = 0;
  std::uint64_t errors = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t max_ns = 0;
  std::uint64_t busy_ns = 0;
  std::uint64_t last_end_ns = 0;

  void add(const span::RecordedSpan& span);
};

struct LlmAgg {
  std::deque<std::uint64_t> recent;
  std::uint64_t calls = 0;
  std::uint64_t errors = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;
  std::uint64_t total_ns = 0;
  std::uint64_t ttft_ms_sum = 0;
  std::uint64_t ttft_count = 0;

  void add(const span::RecordedSpan& span);
};

struct TimelineBucket {
  std::uint64_t minute_ms = 0;
  std::uint64_t traces = 0;
  std::uint64_t errors = 0;
  double trace_ms = 0;
  std::uint64_t llm_calls = 0;
  double llm_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
};

struct Timeline {
  std::deque<TimelineBucket> buckets;  // by minute, oldest first

  // The bucket of the minute holding `time_ns`: the newest, an existing older
  // one, or a new newest one (the oldest dropped beyond 120); none for an
  // older minute without a bucket.
  TimelineBucket* bucket(std::uint64_t time_ns);
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);

}  // namespace memory_telemetry::stats
