// The trace store: traces, late spans, limits, sweeps, aggregates and the
// timeline, on a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <platform/async/clock.hpp>
#include <platform/json/parse.hpp>

#include "memory_telemetry/store.hpp"

namespace memory_telemetry::store {
namespace {

namespace json = platform::json;
using span::RecordedSpan;
using namespace std::chrono_literals;

// One minute in nanoseconds, the unit of span times. The timeline labels its buckets in
// milliseconds, so 100 * kMinute belongs to the bucket with minute_ms 6'000'000.
constexpr std::uint64_t kMinute = 60'000'000'000u;

// With the defaults a span starts at minute 100 and lasts 1 ms. The parent decides what the store
// does with it: nullopt makes a root, which finishes its trace, while a parent id makes a child,
// which leaves an unfinished trace open.
RecordedSpan make(std::string trace, std::string id, std::optional<std::string> parent, std::string name = "op",
                  std::uint64_t start_ns = 100 * kMinute, std::uint64_t duration_ns = 1'000'000) {
  RecordedSpan s;
  s.trace_id = std::move(trace);
  s.span_id = std::move(id);
  s.parent_span_id = std::move(parent);
  s.name = std::move(name);
  s.kind = "internal";
  s.status = "unset";
  s.start_ns = start_ns;
  s.duration_ns = duration_ns;
  return s;
}

// Every call has a parent and the same trace id, so no call finishes the trace. The usage values
// come in two forms on purpose: 10 is an integer and "+5" is text that attr_u64 reads as 5.
// Passing nullopt leaves the stage or model attribute out altogether.
RecordedSpan model_call(std::optional<std::string> stage, std::optional<std::string> model, std::uint64_t start_ns) {
  auto s = make("t-llm", "c", std::string("root"), "llm responder", start_ns, 2'000'000);
  s.attributes["gen_ai.operation.name"] = "chat";
  if (stage) s.attributes["memory.stage"] = *stage;
  if (model) s.attributes["gen_ai.request.model"] = *model;
  s.attributes["gen_ai.usage.input_tokens"] = 10;
  s.attributes["gen_ai.usage.output_tokens"] = "+5";
  s.attributes["llm.ttft_ms"] = 3;
  return s;
}

// Numbers and text are treated differently at the upper end: a float of 1e30 is limited to the
// largest value, but the text 18446744073709551616, which is 2^64, gives nothing.
TEST(RecordedSpan, AttrU64Table) {
  const struct {
    std::string_view name;
    json::Value value;
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"integer", 42, 42},
      {"zero", 0, 0},
      {"negative integer", -3, std::nullopt},
      {"float truncates", 12.7, 12},
      {"huge float is limited", 1e30, std::numeric_limits<std::uint64_t>::max()},
      {"negative float", -0.5, std::nullopt},
      {"digits", "123", 123},
      {"one plus", "+7", 7},
      {"two pluses", "++7", std::nullopt},
      {"plus alone", "+", std::nullopt},
      {"minus", "-1", std::nullopt},
      {"other character", "1a", std::nullopt},
      {"empty", "", std::nullopt},
      {"beyond 64 bits", "18446744073709551616", std::nullopt},
      {"largest", "18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"boolean", true, std::nullopt},
      {"null", nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordedSpan s;
    s.attributes["k"] = c.value;
    EXPECT_EQ(s.attr_u64("k"), c.expected);
  }
  // A missing key gives the same nullopt as an unreadable value, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(RecordedSpan{}.attr_u64("missing"), std::nullopt);
}

TEST(RecordedSpan, ConversionFromThePipeline) {
  platform::trace::SpanData data;
  data.trace_id = platform::trace::TraceId::random();
  data.span_id = platform::trace::SpanId::random();
  data.name = "llm responder";
  data.kind = platform::trace::SpanKind::kClient;
  data.start = std::chrono::system_clock::time_point(std::chrono::seconds(100));
  // The difference is -1 ms, which would become a huge number in an unsigned field; the duration
  // is expected to stop at 0.
  data.end = data.start - 1ms;  // an end before the start
  // Event times are kept relative to the span's start: -5 ms is limited to 0 and +2 ms becomes
  // 2'000'000 ns.
  data.events = {{"e", data.start - 5ms, {}}, {"f", data.start + 2ms, {}}};
  data.status = platform::trace::StatusCode::kError;
  data.attributes = {{"nan", std::nan("")},
                     {"list", std::vector<platform::trace::Scalar>{std::int64_t{1}, true}},
                     {"b", std::string("x")},
                     {"a", std::int64_t{-1}}};
  auto s = span::from_span(data);
  EXPECT_EQ(s.trace_id.size(), 32u);
  EXPECT_EQ(s.span_id.size(), 16u);
  EXPECT_FALSE(s.parent_span_id) << "an all-zero parent makes a root";
  EXPECT_EQ(s.kind, "client");
  EXPECT_EQ(s.status, "error");
  EXPECT_FALSE(s.status_message) << "an empty description gives no message";
  EXPECT_EQ(s.start_ns, 100'000'000'000u);
  EXPECT_EQ(s.duration_ns, 0u);
  EXPECT_EQ(s.events[0].at_ns, 0u);
  EXPECT_EQ(s.events[1].at_ns, 2'000'000u);
  // JSON has no number for NaN, so the value turns into null while its key stays.
  EXPECT_TRUE(s.attributes.at("nan").is_null());
  // The list arrives as one string holding JSON text, not as a JSON array.
  EXPECT_EQ(s.attributes.at("list"), json::Value("[1,true]"));
  EXPECT_EQ(s.attributes.begin()->first, "a") << "ordered by key";
}

TEST(Store, RootFirstThenLateChildrenJoinTheFinishedTrace) {
  platform::async::ManualClock clock;
  TraceStore store(Limits{}, clock);
  // The root alone finishes the trace, so the child that follows has to find it among the finished
  // ones.
  store.record(make("t1", "root", std::nullopt, "pipeline"));
  store.record(make("t1", "child", std::string("root")));
  auto in = store.snapshot();
  ASSERT_EQ(in.done.size(), 1u);
  EXPECT_TRUE(in.open.empty()) << "a late span does not reopen its trace";
  EXPECT_EQ(in.done[0].spans.size(), 2u);
  EXPECT_EQ(in.done[0].summary().name, "pipeline");
  ASSERT_EQ(in.timeline.buckets.size(), 1u);
  EXPECT_EQ(in.timeline.buckets[0].traces, 1u) << "counted once, when it finished";
  EXPECT_EQ(in.spans, 2u);
  // A late span still counts in the aggregate of its own name.
  EXPECT_EQ(in.operations.at("op").count, 1u);
}

TEST(Store, SpansBeyondTheLimitAreCountedAsDropped) {
  platform::async::ManualClock clock;
  Limits limits;
  // s0 to s2 fill the three places; s3 and the root are dropped. The summary counts 3 kept + 2
  // dropped = 5 spans. The dropped root still finishes the trace, otherwise done would be empty
  // here.
  limits.spans_per_trace = 3;
  TraceStore store(limits, clock);
  for (int i = 0; i < 4; ++i) store.record(make("t1", "s" + std::to_string(i), std::string("root")));
  store.record(make("t1", "root", std::nullopt));
  auto trace = store.snapshot().done.at(0);
  EXPECT_EQ(trace.spans.size(), 3u);
  EXPECT_EQ(trace.dropped, 2u);
  EXPECT_EQ(trace.summary().spans, 5u);
  EXPECT_EQ(trace.summary().name, "(incomplete)") << "the root was dropped";
}

TEST(Store, MoreOpenTracesThanTheLimitFinishTheOldest) {
  platform::async::ManualClock clock;
  Limits limits;
  limits.open_traces = 2;
  TraceStore store(limits, clock);
  store.record(make("b", "1", std::string("p")));
  store.record(make("a", "1", std::string("p")));  // same opening time: the smaller id goes first
  clock.advance(1s);
  // A third open trace exceeds the limit of 2. "b" and "a" opened at the same clock reading, so
  // the id decides and "a" is finished, although "b" was recorded first.
  store.record(make("c", "1", std::string("p")));
  auto in = store.snapshot();
  ASSERT_EQ(in.done.size(), 1u);
  EXPECT_EQ(in.done[0].trace_id, "a");
  EXPECT_EQ(in.done[0].summary().name, "(incomplete)");
  EXPECT_FALSE(in.done[0].summary().complete);
  EXPECT_EQ(in.open.size(), 2u);
}

TEST(Store, AnOpenTraceExpiresOnlyWhenASpanArrivesAfterItsTime) {
  platform::async::ManualClock clock;
  TraceStore store(Limits{}, clock);
  store.record(make("old", "1", std::string("p")));
  // "old" is 599 s old when "other" arrives and stays open. At 604 s the next span, though it
  // belongs to another trace, closes it; "other" is then only 5 s old and stays open.
  clock.advance(599s);
  store.record(make("other", "1", std::string("p")));
  EXPECT_TRUE(store.snapshot().done.empty());
  clock.advance(5s);
  EXPECT_TRUE(store.snapshot().done.empty()) << "an idle store closes nothing";
  store.record(make("other", "2", std::string("p")));
  auto in = store.snapshot();
  ASSERT_EQ(in.done.size(), 1u);
  EXPECT_EQ(in.done[0].trace_id, "old");
}

TEST(Store, ZeroTracesKeepsTheLatestAndForgottenTracesStartAgain) {
  platform::async::ManualClock clock;
  Limits limits;
  // Even with a limit of 0 one finished trace is kept, so finishing t2 pushes out t1.
  limits.traces = 0;
  TraceStore store(limits, clock);
  store.record(make("t1", "r", std::nullopt));
  store.record(make("t2", "r", std::nullopt));
  auto in = store.snapshot();
  ASSERT_EQ(in.done.size(), 1u);
  EXPECT_EQ(in.done[0].trace_id, "t2");
  // With t1 gone from the finished traces, its late child has nothing to join and is treated as
  // the first span of a new trace.
  store.record(make("t1", "late", std::string("r")));
  EXPECT_EQ(store.snapshot().open.count("t1"), 1u) << "a forgotten trace opens anew";
}

TEST(Store, ModelCallAggregatesAndTimeline) {
  platform::async::ManualClock clock;
  TraceStore store(Limits{}, clock);
  store.record(model_call(std::string("responder"), std::string("m1"), 100 * kMinute));
  store.record(model_call(std::nullopt, std::nullopt, 100 * kMinute));
  auto errored = model_call(std::string("responder"), std::string("m1"), 100 * kMinute);
  errored.status = "error";
  // The response model wins over the request model, so this call lands under "m1" with the first
  // one and not under "asked".
  errored.attributes["gen_ai.response.model"] = "m1";
  errored.attributes["gen_ai.request.model"] = "asked";
  store.record(errored);

  auto in = store.snapshot();
  // The key is the pair of stage and model. Two calls share this one: 2 * 10 input tokens, 2 * 5
  // output tokens and 2 * 3 ms to the first token.
  const auto& agg = in.llm.at({"responder", "m1"});
  EXPECT_EQ(agg.calls, 2u);
  EXPECT_EQ(agg.errors, 1u);
  EXPECT_EQ(agg.input_tokens, 20u);
  EXPECT_EQ(agg.output_tokens, 10u);
  EXPECT_EQ(agg.ttft_ms_sum, 6u);
  EXPECT_EQ(agg.ttft_count, 2u);
  // A missing stage or model is counted under "?" and not skipped.
  EXPECT_EQ(in.llm.at({"?", "?"}).calls, 1u);
  ASSERT_EQ(in.timeline.buckets.size(), 1u);
  // The bucket sums over all keys: three calls, 3 * 10 input tokens and 3 * 2 ms.
  EXPECT_EQ(in.timeline.buckets[0].llm_calls, 3u);
  EXPECT_EQ(in.timeline.buckets[0].input_tokens, 30u);
  EXPECT_DOUBLE_EQ(in.timeline.buckets[0].llm_ms, 6.0);
  EXPECT_EQ(in.timeline.buckets[0].minute_ms, 100 * 60'000u);
}

TEST(Timeline, BucketsTable) {
  stats::Timeline timeline;
  ASSERT_NE(timeline.bucket(5 * kMinute), nullptr);
  ASSERT_NE(timeline.bucket(7 * kMinute + 1), nullptr);
  // Comparing addresses shows that the existing bucket is returned, not an equal copy.
  EXPECT_EQ(timeline.bucket(7 * kMinute + 59'000'000'000u), &timeline.buckets.back()) << "same minute";
  EXPECT_NE(timeline.bucket(5 * kMinute + 10), nullptr) << "an older minute with a bucket";
  EXPECT_EQ(timeline.bucket(6 * kMinute), nullptr) << "an older minute without one is not counted";
  EXPECT_EQ(timeline.buckets.size(), 2u) << "nothing inserted in the middle";

  stats::Timeline full;
  // Minutes 0 to 120 are 121 buckets, one more than is kept. Minute 0 goes, which leaves minute 1,
  // or 60'000 ms, in front.
  for (std::uint64_t m = 0; m < 121; ++m) ASSERT_NE(full.bucket(m * kMinute), nullptr);
  EXPECT_EQ(full.buckets.size(), 120u);
  EXPECT_EQ(full.buckets.front().minute_ms, 60'000u) << "the oldest is gone";
}

TEST(Stats, OperationAggregateKeepsBoundedRecentAndSaturates) {
  stats::OperationAgg agg;
  auto s = make("t", "s", std::nullopt);
  s.attributes["busy_ns"] = 7;
  // One span more than recent holds: the list stays at 512, while count and busy_ns go on over all
  // 513.
  for (int i = 0; i < 513; ++i) agg.add(s);
  EXPECT_EQ(agg.recent.size(), 512u);
  EXPECT_EQ(agg.count, 513u);
  EXPECT_EQ(agg.busy_ns, 7u * 513);
  // The end would be 9 past the largest value and wrap around to 8, so the sum has to stop at the
  // maximum.
  auto huge = make("t", "s", std::nullopt, "op", std::numeric_limits<std::uint64_t>::max() - 1, 10);
  agg.add(huge);
  EXPECT_EQ(agg.last_end_ns, std::numeric_limits<std::uint64_t>::max());
  // Set by hand to just below the maximum, so that the next 1'000'000 ns would overflow.
  agg.total_ns = std::numeric_limits<std::uint64_t>::max() - 1;
  agg.add(s);
  EXPECT_EQ(agg.total_ns, std::numeric_limits<std::uint64_t>::max());
}

TEST(Store, SummaryCopiesRootAttributes) {
  platform::async::ManualClock clock;
  TraceStore store(Limits{}, clock);
  auto root = make("t", "r", std::nullopt, "POST /turn", 2'000'000'000, 3'000'000);
  root.attributes["memory.id"] = "m1";
  root.attributes["http.response.status_code"] = 200;
  root.attributes["other"] = "dropped";
  // The child starts at 1 s, before its root at 2 s, and the root ends at 2.003 s. The summary
  // covers the whole trace, not just the root: it starts at 1000 ms and lasts 1003 ms.
  auto child = make("t", "c", std::string("r"), "op", 1'000'000'000, 500'000);
  store.record(child);
  store.record(root);
  auto summary = store.snapshot().done.at(0).summary();
  EXPECT_EQ(summary.start_ms, 1000u);
  EXPECT_DOUBLE_EQ(summary.duration_ms, 1003.0);
  // Of the root's three attributes "other" is left out; the summary takes only selected keys.
  EXPECT_EQ(summary.attributes.size(), 2u);
  EXPECT_EQ(summary.attributes.at("memory.id"), json::Value("m1"));
  EXPECT_TRUE(summary.complete);
  EXPECT_NE(store.debug().find("open: 0, done: 1"), std::string::npos) << store.debug();
}

}  // namespace
}  // namespace memory_telemetry::store
