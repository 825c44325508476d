#pragma once
// The bounded in-memory picture of recent traces: finished traces with their
// spans, traces still waiting for their root, and the aggregates. Fed by
// `StoreProcessor`, first in the span pipeline.
//
// One lock over everything; `record` may run on any thread.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <platform/async/clock.hpp>
#include <platform/trace/trace.hpp>

#include "memory_telemetry/span.hpp"
#include "memory_telemetry/stats.hpp"

namespace memory_telemetry::store {

struct Limits {
  std::size_t traces = 500;
  std::size_t spans_per_trace = 2000;
  std::size_t open_traces = 256;
  std::chrono::seconds open_for{600};
};

struct TraceSummary {
  std::string trace_id;
  std::string name;
  std::uint64_t start_ms = 0;
  double duration_ms = 0;
  std::uint64_t spans = 0;
  std::uint64_t llm_calls = 0;
  double llm_ms = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  span::Attributes attributes;
  bool error = false;
  bool complete = false;
};

struct Trace {
  std::string trace_id;
  std::vector<span::RecordedSpan> spans;
  std::uint64_t dropped = 0;
  std::uint64_t opened_ns = 0;

  TraceSummary summary() const;
};

struct Inner {
  std::deque<Trace> done;
  stats::Timeline timeline;
  std::unordered_map<std::string, Trace> open;
  std::map<std::string, stats::OperationAgg, std::less<>> operations;
  std::map<std::pair<std::string, std::string>, stats::LlmAgg> llm;
  std::uint64_t spans = 0;
};

class TraceStore {
 public:
  // `clock` gives "now" (system time); it must outlive the store.
  explicit TraceStore(Limits limits, const platform::async::Clock& clock = platform::async::Clock::real());

  void record(span::RecordedSpan span);
  // Moves a finished trace into `done`, counting it on the timeline.
  static void finish(std::deque<Trace>& done, stats::Timeline& timeline, Trace trace, std::size_t limit);

  const Limits& limits() const { return limits_; }
  std::chrono::system_clock::time_point started() const { return started_; }
  void set_exporter(std::string description);
  std::optional<std::string> exporter() const;

  // A copy of the contents, for diagnostics and tests.
  Inner snapshot() const;
  // "TraceStore { open: 1, done: 2, limits: …, exporter: … }"
  std::string debug() const;

 private:
  // Constant after construction.
  Limits limits_;
  const platform::async::Clock& clock_;
  std::chrono::system_clock::time_point started_;

  mutable std::mutex mutex_;
  Inner inner_;  // guarded by mutex_
  mutable std::mutex exporter_mutex_;
  std::optional<std::string> exporter_;  // guarded by exporter_mutex_
};

// Hands every finished span to the store.
class StoreProcessor final : public platform::trace::SpanProcessor {
 public:
  explicit StoreProcessor(std::shared_ptr<TraceStore> store) : store_(std::move(store)) {}
  void on_end(const platform::trace::SpanData& span) override { store_->record(span::from_span(span)); }

 private:
  std::shared_ptr<TraceStore> store_;
};

}  // namespace memory_telemetry::store
