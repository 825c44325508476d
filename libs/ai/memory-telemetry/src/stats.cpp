/*
 * Keeps running totals for operations and model calls, plus a timeline by minute, each fed one
 * span or trace at a time. Counters stick at the 64-bit maximum instead of wrapping, and the
 * latest durations sit in a bounded window. Nothing here locks, so callers must serialise access.
 */
#include "memory_telemetry/stats.hpp"

#include <algorithm>
#include <limits>

namespace memory_telemetry::stats {

namespace {

void push_recent(std::deque<std::uint64_t>& recent, std::uint64_t value) {
  if (recent.size() >= kRecent) recent.pop_front();
  recent.push_back(value);
}

}  // namespace

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Compares with kMax - b because a + b would already have wrapped.
  return a > kMax - b ? kMax : a + b;
}

void OperationAgg::add(const span::RecordedSpan& span) {
  count = saturating_add(count, 1);
  if (span.status == "error") errors = saturating_add(errors, 1);
  total_ns = saturating_add(total_ns, span.duration_ns);
  max_ns = std::max(max_ns, span.duration_ns);
  if (auto busy = span.attr_u64("busy_ns")) busy_ns = saturating_add(busy_ns, *busy);
  last_end_ns = std::max(last_end_ns, saturating_add(span.start_ns, span.duration_ns));
  push_recent(recent, span.duration_ns);
}

void LlmAgg::add(const span::RecordedSpan& span) {
  calls = saturating_add(calls, 1);
  if (span.status == "error") errors = saturating_add(errors, 1);
  if (auto v = span.attr_u64("gen_ai.usage.input_tokens")) input_tokens = saturating_add(input_tokens, *v);
  if (auto v = span.attr_u64("gen_ai.usage.output_tokens")) output_tokens = saturating_add(output_tokens, *v);
  if (auto v = span.attr_u64("gen_ai.usage.reasoning_tokens")) reasoning_tokens = saturating_add(reasoning_tokens, *v);
  total_ns = saturating_add(total_ns, span.duration_ns);
  if (auto ttft = span.attr_u64("llm.ttft_ms")) {
    ttft_ms_sum = saturating_add(ttft_ms_sum, *ttft);
    // Counted apart from calls, as not every span carries the attribute; a mean has to divide by
    // this count.
    ttft_count = saturating_add(ttft_count, 1);
  }
  push_recent(recent, span.duration_ns);
}

// Finds or makes the bucket for a time's minute: 125 s gives 120000 ms. Buckets stay in ascending
// order because only a newer minute is appended. An older minute without a bucket gives null, so
// callers must test the result.
TimelineBucket* Timeline::bucket(std::uint64_t time_ns) {
  std::uint64_t minute_ms = time_ns / 60'000'000'000u * 60'000u;
  if (!buckets.empty() && buckets.back().minute_ms == minute_ms) return &buckets.back();
  if (!buckets.empty() && minute_ms < buckets.back().minute_ms) {
    for (auto it = buckets.rbegin(); it != buckets.rend(); ++it) {
      if (it->minute_ms == minute_ms) return &*it;
    }
    return nullptr;
  }
  if (buckets.size() >= kTimelineBuckets) buckets.pop_front();
  buckets.push_back(TimelineBucket{minute_ms, 0, 0, 0, 0, 0, 0, 0});
  return &buckets.back();
}

}  // namespace memory_telemetry::stats
