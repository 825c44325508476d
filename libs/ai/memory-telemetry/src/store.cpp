/*
 * Groups recorded spans into traces in memory and keeps running statistics beside them. record
 * feeds the aggregates, then files the span by trace id: into a finished trace if one matches,
 * otherwise into an open one, which a span without a parent finishes. Finished traces enter a
 * bounded queue that drops its oldest, and are counted on the timeline. One mutex guards this
 * state and another the exporter description; snapshot returns a copy, so readers hold no lock
 * while they use it.
 */
#include "memory_telemetry/store.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace memory_telemetry::store {

using stats::saturating_add;

namespace {

constexpr std::string_view kRootKeys[] = {"http.request.method", "http.route", "http.response.status_code",
                                          "memory.id", "trigger"};

std::uint64_t now_ns(const platform::async::Clock& clock) {
  auto since = clock.system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

bool is_model_call(const span::RecordedSpan& span) { return span.attributes.contains("gen_ai.operation.name"); }

void keep(Trace& trace, span::RecordedSpan span, std::size_t limit) {
  if (trace.spans.size() < limit) {
    trace.spans.push_back(std::move(span));
  } else {
    // Past the limit the span itself is lost, but the count lets summary report the full total.
    trace.dropped = saturating_add(trace.dropped, 1);
  }
}

}  // namespace

TraceSummary Trace::summary() const {
  TraceSummary out;
  out.trace_id = trace_id;
  out.name = "(incomplete)";
  std::uint64_t earliest = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t latest = 0;
  std::uint64_t llm_ns = 0;
  const span::RecordedSpan* root = nullptr;
  for (const auto& s : spans) {
    earliest = std::min(earliest, s.start_ns);
    latest = std::max(latest, saturating_add(s.start_ns, s.duration_ns));
    // The first span without a parent gives the trace its name and attributes; without one the
    // name stays "(incomplete)".
    if (!root && !s.parent_span_id) root = &s;
    if (s.status == "error") out.error = true;
    if (is_model_call(s)) {
      out.llm_calls = saturating_add(out.llm_calls, 1);
      llm_ns = saturating_add(llm_ns, s.duration_ns);
      if (auto v = s.attr_u64("gen_ai.usage.input_tokens")) out.input_tokens = saturating_add(out.input_tokens, *v);
      if (auto v = s.attr_u64("gen_ai.usage.output_tokens")) out.output_tokens = saturating_add(out.output_tokens, *v);
    }
  }
  // Without spans, earliest still holds the 64-bit maximum.
  if (spans.empty()) earliest = 0;
  out.start_ms = earliest / 1'000'000u;
  out.duration_ms = static_cast<double>(latest > earliest ? latest - earliest : 0) / 1'000'000.0;
  // Dropped spans count here, while the times, tokens and error flag come only from the spans that
  // were kept.
  out.spans = saturating_add(spans.size(), dropped);
  out.llm_ms = static_cast<double>(llm_ns) / 1'000'000.0;
  if (root) {
    out.name = root->name;
    out.complete = true;
    for (std::string_view key : kRootKeys) {
      auto found = root->attributes.find(key);
      if (found != root->attributes.end()) out.attributes.insert_or_assign(std::string(key), found->second);
    }
  }
  return out;
}

TraceStore::TraceStore(Limits limits, const platform::async::Clock& clock)
    : limits_(limits), clock_(clock), started_(clock.system_now()) {}

void TraceStore::finish(std::deque<Trace>& done, stats::Timeline& timeline, Trace trace, std::size_t limit) {
  TraceSummary summary = trace.summary();
  double end = static_cast<double>(summary.start_ms) * 1e6 + summary.duration_ms * 1e6;
  // Converting a double of 2 to the 64th or more to an integer would be undefined, so it saturates
  // first.
  auto end_ns = end >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                              : static_cast<std::uint64_t>(end);
  // Null when the trace ended in an older minute that has no bucket; the trace is still kept, just
  // not counted there.
  if (auto* bucket = timeline.bucket(end_ns)) {
    bucket->traces = saturating_add(bucket->traces, 1);
    if (summary.error) bucket->errors = saturating_add(bucket->errors, 1);
    auto duration_ns = static_cast<std::uint64_t>(summary.duration_ms * 1e6);
    bucket->trace_ms += static_cast<double>(duration_ns) / 1e6;
  }
  // A limit of 0 still keeps the latest trace.
  if (!done.empty() && done.size() >= limit) done.pop_front();
  done.push_back(std::move(trace));
}

void TraceStore::record(span::RecordedSpan span) {
  std::lock_guard lock(mutex_);
  Inner& in = inner_;
  // The aggregates are updated before the span is moved into a trace, so they also cover spans
  // that arrive late or are dropped at the limit.
  in.spans = saturating_add(in.spans, 1);
  in.operations[span.name].add(span);

  if (is_model_call(span)) {
    auto stage_it = span.attributes.find("memory.stage");
    // Calls without a stage or model are still counted, under "?".
    std::string stage = stage_it != span.attributes.end() && stage_it->second.is_string() ? stage_it->second.string()
                                                                                           : std::string("?");
    std::string model = span.model().value_or("?");
    in.llm[{std::move(stage), std::move(model)}].add(span);
    if (auto* bucket = in.timeline.bucket(saturating_add(span.start_ns, span.duration_ns))) {
      bucket->llm_calls = saturating_add(bucket->llm_calls, 1);
      bucket->llm_ms += static_cast<double>(span.duration_ns) / 1e6;
      if (auto v = span.attr_u64("gen_ai.usage.input_tokens")) bucket->input_tokens = saturating_add(bucket->input_tokens, *v);
      if (auto v = span.attr_u64("gen_ai.usage.output_tokens")) bucket->output_tokens = saturating_add(bucket->output_tokens, *v);
    }
  }

  // A late span joins its finished trace and nothing else happens.
  for (auto it = in.done.rbegin(); it != in.done.rend(); ++it) {
    if (it->trace_id == span.trace_id) {
      // The span is moved away here, so the return must follow before anything reads it again.
      keep(*it, std::move(span), limits_.spans_per_trace);
      return;
    }
  }

  std::uint64_t now = now_ns(clock_);
  // The id and the root flag are taken now because keep receives the span by move.
  std::string trace_id = span.trace_id;
  bool root = !span.parent_span_id;
  auto [open_it, created] = in.open.try_emplace(trace_id);
  if (created) {
    open_it->second.trace_id = trace_id;
    // Set only on creation, so a trace's age runs from the arrival of its first span and later
    // spans do not renew it.
    open_it->second.opened_ns = now;
  }
  keep(open_it->second, std::move(span), limits_.spans_per_trace);
  if (root) {
    // Moved out first, since erase destroys the entry.
    Trace trace = std::move(open_it->second);
    in.open.erase(open_it);
    finish(in.done, in.timeline, std::move(trace), limits_.traces);
  }

  // The sweep runs only here, when a span arrives.
  auto open_for = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(limits_.open_for).count());
  std::uint64_t cutoff = now > open_for ? now - open_for : 0;
  std::vector<std::pair<std::uint64_t, std::string>> by_age;
  std::size_t stale = 0;
  for (const auto& [id, trace] : in.open) {
    by_age.emplace_back(trace.opened_ns, id);
    if (trace.opened_ns <= cutoff) ++stale;
  }
  std::sort(by_age.begin(), by_age.end());
  std::vector<std::string> victims;
  // If the fresh traces alone exceed the limit, the oldest go until exactly open_traces remain;
  // stale ones sort first, so they are among them. Otherwise just the stale ones go. With a limit
  // of 2, five open and two stale leave 3 fresh, so three are evicted; four open and two stale
  // leave 2, so only the stale pair goes.
  if (in.open.size() - stale > limits_.open_traces) {
    std::size_t excess = in.open.size() - limits_.open_traces;
    for (std::size_t i = 0; i < excess; ++i) victims.push_back(by_age[i].second);
  } else {
    for (const auto& [opened, id] : by_age) {
      if (opened <= cutoff) victims.push_back(id);
    }
  }
  for (const auto& id : victims) {
    // Each id was taken from this map under the same lock and occurs once, so the lookup cannot
    // miss.
    auto found = in.open.find(id);
    Trace trace = std::move(found->second);
    in.open.erase(found);
    // A swept trace is finished like a complete one and can still take late spans while it stays
    // in done.
    finish(in.done, in.timeline, std::move(trace), limits_.traces);
  }
}

void TraceStore::set_exporter(std::string description) {
  std::lock_guard lock(exporter_mutex_);
  exporter_ = std::move(description);
}

std::optional<std::string> TraceStore::exporter() const {
  std::lock_guard lock(exporter_mutex_);
  return exporter_;
}

Inner TraceStore::snapshot() const {
  std::lock_guard lock(mutex_);
  return inner_;
}

std::string TraceStore::debug() const {
  std::size_t open = 0;
  std::size_t done = 0;
  {
    // The inner scope releases this lock before exporter() takes the other mutex, so the two are
    // not held together.
    std::lock_guard lock(mutex_);
    open = inner_.open.size();
    done = inner_.done.size();
  }
  auto exporter_text = exporter();
  return "TraceStore { inner: Inner { open: " + std::to_string(open) + ", done: " + std::to_string(done) +
         " }, limits: Limits { traces: " + std::to_string(limits_.traces) +
         ", spans_per_trace: " + std::to_string(limits_.spans_per_trace) +
         ", open_traces: " + std::to_string(limits_.open_traces) + ", open_for: " +
         std::to_string(limits_.open_for.count()) + "s }, exporter: " +
         (exporter_text ? "Some(\"" + *exporter_text + "\")" : std::string("None")) + " }";
}

}  // namespace memory_telemetry::store
