// OTLP/HTTP JSON encoding, the endpoint rules, the batch processor against a
// loopback collector, and the bridge from log spans.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/log/span.hpp>
#include <platform/log/subscriber.hpp>
#include <platform/trace/otlp.hpp>
#include <platform/trace/trace.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/raw_listener.hpp>

namespace platform::trace {
namespace {

namespace json = platform::json;
using namespace std::chrono_literals;

// A span made only of fixed values, with no clock or random id, so the exact-match test can
// compare against a literal. Changing a value here, the default name included, means changing that
// literal too.
SpanData sample_span(std::string name = "llm responder") {
  SpanData span;
  for (std::size_t i = 0; i < 16; ++i) span.trace_id.bytes[i] = static_cast<std::uint8_t>(i);
  span.span_id.bytes = {0xab, 0, 0, 0, 0, 0, 0, 1};
  span.parent_span_id.bytes = {0, 0, 0, 0, 0, 0, 0, 2};
  span.name = std::move(name);
  span.kind = SpanKind::kClient;
  // The final 1 ns would be lost if the time passed through a double, which cannot hold every
  // integer above 2^53 (about 9.0e15); the expected text keeps it as a decimal string. The line
  // compiles only where the system clock ticks in nanoseconds or finer.
  span.start = std::chrono::system_clock::time_point(std::chrono::nanoseconds(1'700'000'000'000'000'001));
  span.end = span.start + 5ms;
  // Values whose encodings differ: 64-bit integers become decimal strings, and NaN and the
  // infinities become strings because JSON has no number for them. The list mixes an integer and a
  // text, so its elements carry their own type keys.
  span.attributes = {{"flag", true},
                     {"count", std::int64_t{-3}},
                     {"ratio", 0.5},
                     {"nan", std::numeric_limits<double>::quiet_NaN()},
                     {"inf", -std::numeric_limits<double>::infinity()},
                     {"text", std::string("x")},
                     {"list", std::vector<Scalar>{std::int64_t{1}, std::string("a")}}};
  span.events = {{"model reply streamed", span.start + 1ms, {{"level", std::string("debug")}}}};
  span.status = StatusCode::kError;
  span.status_description = "The request was cancelled";
  span.scope = "zedadu-dod";
  return span;
}

Resource service(std::string name) { return Resource{{{"service.name", std::move(name)}}}; }

TEST(Otlp, EncodesOneSpanExactly) {
  SpanData span = sample_span();
  const std::string expected =
      R"({"resourceSpans":[{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"ostrel-vovi"}}]},)"
      R"("scopeSpans":[{"scope":{"name":"zedadu-dod"},"spans":[{"traceId":"000102030405060708090a0b0c0d0e0f",)"
      R"("spanId":"ab00000000000001","parentSpanId":"0000000000000002","name":"llm responder","kind":3,)"
      R"("startTimeUnixNano":"1700000000000000001","endTimeUnixNano":"1700000000005000001","attributes":[)"
      R"({"key":"flag","value":{"boolValue":true}},{"key":"count","value":{"intValue":"-3"}},)"
      R"({"key":"ratio","value":{"doubleValue":0.5}},{"key":"nan","value":{"doubleValue":"NaN"}},)"
      R"({"key":"inf","value":{"doubleValue":"-Infinity"}},{"key":"text","value":{"stringValue":"x"}},)"
      R"({"key":"list","value":{"arrayValue":{"values":[{"intValue":"1"},{"stringValue":"a"}]}}}],)"
      R"("events":[{"timeUnixNano":"1700000000001000001","name":"model reply streamed",)"
      R"("attributes":[{"key":"level","value":{"stringValue":"debug"}}]}],)"
      R"("status":{"code":2,"message":"The request was cancelled"}}]}]}]})";
  EXPECT_EQ(json::to_text(encode_otlp(std::span(&span, 1), service("ostrel-vovi"))), expected);
  EXPECT_EQ(encode_otlp_text(std::span(&span, 1), service("ostrel-vovi")), expected);

  SpanData root = sample_span("root");
  // An all-zero parent id marks a root span; the encoder must then leave `parentSpanId` out rather
  // than write sixteen zeros.
  root.parent_span_id = SpanId{};
  root.status = StatusCode::kUnset;
  root.status_description.clear();
  root.scope = "other";
  // The scopes run zedadu-dod, other, zedadu-dod. Grouping only neighbours would give three
  // groups; the expected two hold the first and third spans, then the root.
  SpanData both[] = {span, root, span};
  auto encoded = encode_otlp(both, service("s"));
  EXPECT_EQ(encode_otlp_text(both, service("s")), json::to_text(encoded)) << "the text form is the same document";
  const auto& scopes = encoded.find("resourceSpans")->array()[0].find("scopeSpans")->array();
  // An ASSERT, because with fewer than two groups the `scopes[1]` below would read past the end.
  ASSERT_EQ(scopes.size(), 2u) << "grouped by scope in order of first appearance";
  EXPECT_EQ(scopes[0].find("spans")->array().size(), 2u);
  const auto& root_value = scopes[1].find("spans")->array()[0];
  EXPECT_EQ(root_value.find("parentSpanId"), nullptr);
  EXPECT_EQ(json::to_text(*root_value.find("status")), R"({"code":0})");
}

// An endpoint is a base address: the traces path is joined to it with exactly one slash between,
// and a path already there (`/otel`) stays as a prefix.
TEST(Otlp, EndpointsJoinAndOnlyHttpBuilds) {
  const struct {
    std::string_view endpoint;
    std::string_view url;
  } joins[] = {
      {"http://127.0.0.1:4318", "http://127.0.0.1:4318/v1/traces"},
      {"http://127.0.0.1:4318/", "http://127.0.0.1:4318/v1/traces"},
      {"https://collector.example/otel", "https://collector.example/otel/v1/traces"},
  };
  for (const auto& c : joins) {
    SCOPED_TRACE(c.endpoint);
    auto built = OtlpHttpExporter::build(c.endpoint, {});
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ((*built)->url(), c.url);
  }
  // A scheme other than http or https, an address without `//`, and an empty text must each be
  // refused when building, not at the first send.
  for (std::string_view bad : {"ftp://127.0.0.1/", "collector:4318", ""}) {
    SCOPED_TRACE(bad);
    auto built = OtlpHttpExporter::build(bad, {});
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().find("invalid OTLP endpoint"), std::string::npos);
  }
}

// Counts only the first scope of the first resource, which is the whole batch as long as its spans
// share one scope, as those of `sample_span` do.
std::size_t spans_in(const testing_support::Request& request) {
  auto body = json::parse(request.body).value();
  return body.find("resourceSpans")->array()[0].find("scopeSpans")->array()[0].find("spans")->array().size();
}

TEST(Batch, FlushSendsFullBatchesThenTheRest) {
  testing_support::HttpServer collector;
  collector.route("POST", "/v1/traces", testing_support::Reply::json("{}"));
  platform::async::ManualClock clock;
  auto exporter = OtlpHttpExporter::build(collector.url(""), service("ostrel-vovi")).value();
  BatchSpanProcessor batch(exporter, {}, clock);
  // 513 is one more than a full batch of 512 under the default configuration, so the flush must
  // cause two requests and leave nothing behind. The manual clock is never advanced, so the delay
  // cannot be what sends the last span.
  for (int i = 0; i < 513; ++i) batch.on_end(sample_span());
  ASSERT_TRUE(batch.force_flush(platform::async::Deadline::after(30s)));
  auto requests = collector.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(spans_in(requests[0]), 512u);
  EXPECT_EQ(spans_in(requests[1]), 1u);
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].path, "/v1/traces");
  EXPECT_EQ(batch.dropped(), 0u);
}

TEST(Batch, TheDelayOnTheInjectedClockSendsWithoutAFlush) {
  testing_support::HttpServer collector;
  collector.route("POST", "/v1/traces", testing_support::Reply::json("{}"));
  platform::async::ManualClock clock;
  BatchSpanProcessor batch(OtlpHttpExporter::build(collector.url("/"), {}).value(), {}, clock);
  batch.on_end(sample_span());
  // The worker must be asleep on the clock before time is moved: an advance made earlier could
  // pass before its wait begins, and the delay would then never run out.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  EXPECT_EQ(collector.request_count(), 0u);
  clock.advance(5s);
  ASSERT_TRUE(collector.wait_for_requests(1));
}

TEST(Batch, AFullQueueDropsAndCounts) {
  platform::async::ManualClock clock;
  testing_support::HttpServer collector;
  BatchConfig config;
  // Five spans against room for three, so two must be dropped and counted. The clock stands still,
  // so the delay cannot empty the queue in between.
  config.max_queue = 3;
  BatchSpanProcessor batch(OtlpHttpExporter::build(collector.url("/"), {}).value(), config, clock);
  for (int i = 0; i < 5; ++i) batch.on_end(sample_span());
  EXPECT_EQ(batch.dropped(), 2u);
}

// Covers an error status, a connection accepted but never answered, and a refused connection. In
// each case two failing exports in a row must still let the flush finish, and together log one
// warning.
TEST(Batch, FailingCollectorsNeverHoldTheCallerAndWarnOncePerRun) {
  testing_support::HttpServer busy;
  busy.route("POST", "/v1/traces", testing_support::Reply::json("{}", 503));
  testing_support::RawListener silent{testing_support::RawListener::NeverAnswer{}};
  testing_support::ClosedPort closed;

  const struct {
    std::string_view name;
    std::string endpoint;
    bool needs_timeout;
  } cases[] = {
      {"503", busy.url("/"), false},
      {"silent listener", silent.url("/"), true},
      {"closed port", closed.url("/"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::log::Capture capture;
    platform::async::ManualClock clock;
    BatchSpanProcessor batch(OtlpHttpExporter::build(c.endpoint, {}).value(), {}, clock);
    for (int run = 0; run < 2; ++run) {
      batch.on_end(sample_span());  // returns at once, whatever the collector does
      // The flush blocks until the export ends, which in the silent case needs the clock advanced,
      // so it runs on its own thread. Its deadline is on the same clock: each run moves 30 s, half
      // of the 60 s allowed, so the export times out before the flush does.
      std::thread flusher([&] { EXPECT_TRUE(batch.force_flush(platform::async::Deadline::after(clock, 60s))); });
      if (c.needs_timeout) {
        // The count covers the listener's whole life, so the second run waits for 2: each export
        // is expected to open a new connection.
        ASSERT_TRUE(silent.wait_for_accepted(static_cast<std::size_t>(run + 1)));
        // The worker is in the export, waiting on the clock for the reply.
        ASSERT_TRUE(clock.wait_for_sleepers(1));
        clock.advance(30s);
      }
      flusher.join();
    }
    std::size_t warnings = 0;
    for (const auto& record : capture.records()) {
      if (record.target == "platform_trace::otlp" && record.level == platform::log::Level::kWarn) ++warnings;
    }
    EXPECT_EQ(warnings, 1u);
  }
}

// The bridge changes the whole process (it is installed as a layer), so it
// runs in a child process and reports through its exit code.
class Recording final : public SpanProcessor {
 public:
  // Spans are kept in the order they end, which the test below relies on when it indexes them. The
  // lock keeps appends from different threads apart.
  void on_end(const SpanData& span) override {
    std::lock_guard guard(mutex);
    spans.push_back(span);
  }
  std::mutex mutex;
  std::vector<SpanData> spans;
};

// Turns text, integer and boolean attributes into one comparable text. A missing key or another
// type gives a marker in parentheses, so the caller's comparison fails instead of throwing.
std::string text_attribute(const SpanData& span, std::string_view key) {
  const auto* value = span.attribute(key);
  if (!value) return "(absent)";
  if (const auto* s = std::get_if<std::string>(value)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(value)) return std::to_string(*i);
  if (const auto* b = std::get_if<bool>(value)) return *b ? "true" : "false";
  return "(other)";
}

TEST(BridgeDeathTest, LogSpansBecomePipelineSpans) {
  // Makes gtest start the test binary again for the child instead of only forking, so threads
  // running in the parent cannot leave the child with a locked mutex.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The spans live in an inner block, so they are closed before the checks run. Locals are
  // destroyed in reverse order: `quiet`, then `call`, then `outer`. The status fields are recorded
  // late, while `call` is still open.
  EXPECT_EXIT(
      {
        auto recording = std::make_shared<Recording>();
        auto provider = std::make_shared<TracerProvider>(service("s"), std::vector<std::shared_ptr<SpanProcessor>>{recording});
        auto filter = [](platform::log::Level level, std::string_view) { return level >= platform::log::Level::kInfo; };
        bool installed = platform::log::install({std::make_shared<BridgeLayer>(provider, "zedadu-dod", filter)});
        {
          auto outer = platform::log::Span::open(platform::log::Level::kInfo, "memory_service", "pipeline", {"memory.id"},
                                                 {{"memory.id", "m1"}});
          auto in_outer = outer.enter();
          auto call = platform::log::Span::open(
              platform::log::Level::kInfo, "memory_llm::traced", "llm.call",
              {"otel.name", "otel.kind", "otel.status_code", "otel.status_description", "llm.messages", "llm.streamed"},
              {{"otel.name", "llm responder"}, {"otel.kind", "client"}, {"llm.messages", 2}, {"llm.streamed", true}});
          auto in_call = call.enter();
          platform::log::Logger("memory_provider_ostrel").info("model reply streamed", {{"chunks", 3}});
          platform::log::Logger("memory_provider_ostrel").debug("filtered out");
          auto quiet = platform::log::Span::open(platform::log::Level::kDebug, "t", "quiet", {});
          call.record("otel.status_code", "error");
          call.record("otel.status_description", "Provider stream failed");
        }
        std::string problems;
        auto check = [&](bool ok, const std::string& what) {
          // Collects failures instead of using EXPECT, which would fail only inside the child; the
          // parent sees just the exit code, 0 when this text is empty and 1 otherwise.
          if (!ok) problems += what + "\n";
        };
        check(installed, "installed");
        check(recording->spans.size() == 2, "two spans, the debug one filtered");
        if (recording->spans.size() == 2) {
          // The inner span ends first, so it is recorded first.
          const SpanData& call = recording->spans[0];
          const SpanData& outer = recording->spans[1];
          check(call.name == "llm responder", "otel.name names the span: " + call.name);
          check(call.kind == SpanKind::kClient, "client kind");
          check(call.status == StatusCode::kError && call.status_description == "Provider stream failed", "status");
          check(call.attribute("otel.name") == nullptr, "directives are not attributes");
          check(text_attribute(call, "llm.messages") == "2", "integer attribute");
          check(text_attribute(call, "llm.streamed") == "true", "boolean attribute");
          check(call.attribute("busy_ns") != nullptr && call.attribute("idle_ns") != nullptr, "busy and idle");
          check(call.trace_id == outer.trace_id && call.trace_id.valid(), "one trace");
          check(call.parent_span_id == outer.span_id && !outer.parent_span_id.valid(), "parent link");
          // Two lines are logged inside `call`, but the filter passes only info and above, so just
          // the first becomes an event.
          check(call.events.size() == 1 && call.events[0].name == "model reply streamed", "one event");
          if (call.events.size() == 1) {
            check(std::get<std::string>(call.events[0].attributes[0].value) == "info", "event level");
            check(std::get<std::string>(call.events[0].attributes[1].value) == "memory_provider_ostrel", "target");
          }
          // `outer` is given no `otel.*` field, so it keeps its own name, the internal kind and an
          // unset status.
          check(outer.name == "pipeline" && outer.kind == SpanKind::kInternal && outer.status == StatusCode::kUnset,
                "plain span");
          check(call.scope == "zedadu-dod", "scope");
        }
        if (!problems.empty()) std::fprintf(stderr, "%s", problems.c_str());
        std::exit(problems.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace platform::trace
