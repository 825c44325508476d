// The tracing layer: one "llm.call" span per completion call, its fields, and
// the timing of the first token and restarts.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <platform/async/clock.hpp>
#include <platform/log/log.hpp>
#include <platform/log/span.hpp>

#include "memory_llm/traced.hpp"

namespace memory_llm::traced {
namespace {

namespace json = platform::json;
namespace log = platform::log;
using namespace std::chrono_literals;

// One step of a scripted stream: advance the clock, then hand a piece (or a
// restart mark) to the observer.
struct Step {
  // Applied before the piece is handed over, so the times of a script add up: steps of 2 ms and 3
  // ms put the second piece 5 ms after the start.
  std::chrono::microseconds advance{0};
  // An empty string is still a piece; only nullopt stands for a restart.
  std::optional<std::string> piece;
};

// A provider whose streamed calls play a script against a manual clock, log
// inside the call and record on the current span as a real adapter would.
class ScriptedProvider final : public LlmProvider {
 public:
  // The clock is held by reference and must outlive the provider. It has to be the same clock the
  // TracedProvider gets, or the scripted advances would not show in its timings.
  ScriptedProvider(platform::async::ManualClock& clock, std::vector<Step> steps, LlmResult outcome,
                   bool scoped = false)
      : clock_(clock), steps_(std::move(steps)), outcome_(std::move(outcome)), scoped_(scoped) {}

  // The copy is built with scoped off, so asking it for a memory again yields nullptr.
  std::shared_ptr<LlmProvider> for_memory(MemoryScope) const override {
    if (!scoped_) return nullptr;
    return std::make_shared<ScriptedProvider>(clock_, steps_, outcome_, false);
  }
  LlmResult do_complete(const LlmRequest&, const platform::async::CancellationToken&,
                     platform::async::Deadline) const override {
    // Logged while the call is still running, so a test can check that the event carries the id of
    // the enclosing span.
    log::Logger("memory_provider_ostrel").info("inner call");
    return outcome_;
  }
  LlmResult do_complete_streaming_checked(const LlmRequest&, stream_observer::StreamObserver& observer,
                                       const platform::async::CancellationToken&,
                                       platform::async::Deadline) const override {
    // With an empty script the observer hears nothing and the clock stands still.
    for (const auto& step : steps_) {
      clock_.advance(step.advance);
      // A refused piece is not the end here: the script goes on, so that the
      // next accepted piece can be timed.
      (void)observer.observe(step.piece ? std::optional<std::string_view>(*step.piece) : std::nullopt);
    }
    // The provider gets no span passed in; it reaches the caller's through Span::current(), which
    // works only while that span is current on this thread. Of the two records, the table expects
    // llm.finish to be kept and the undeclared key to be dropped.
    log::Span::current().record("llm.finish", "EndTurn");
    log::Span::current().record("not.declared", "x");
    return outcome_;
  }
  json::Value status() const override { return json::Object{}; }
  std::vector<ModelInfo> models() const override { return {ModelInfo{"m", "m", "", std::nullopt, {}, ""}}; }

 private:
  platform::async::ManualClock& clock_;
  std::vector<Step> steps_;
  LlmResult outcome_;
  bool scoped_;
};

// Refuses the pieces whose text is "refuse".
class Picky final : public stream_observer::StreamObserver {
 public:
  // A restart mark (nullopt) and an empty piece are both accepted; the error goes back to the
  // caller of observe and nothing is remembered between calls.
  stream_observer::Checked observe(std::optional<std::string_view> delta) override {
    if (delta && *delta == "refuse") return tl::unexpected(LlmError::rejected("no"));
    return {};
  }
};

// The text has five letters but six bytes in UTF-8, since é takes two. That is why
// llm.output_chars is expected as 6, which tells a byte count from a letter count.
LlmResponse answer() { return LlmResponse{std::nullopt, "héllo", Usage{11, 22, 33}, 5, "served-model", {}}; }

// The prompt size comes from 6 bytes of system text, 3 of "abc" and 0 of the assistant's empty
// text, together 9. The tool call's name and arguments must not add to it, and the assistant
// message still counts as one of the 2 messages.
LlmRequest request(std::string stage = "responder") {
  auto r = LlmRequest::make(std::move(stage), "héllo",
                            {ChatMessage{Role::User, "abc", {}, std::nullopt, std::nullopt},
                             ChatMessage{Role::Assistant, "", {ToolCall{"c", "long name", json::Object{}}},
                                         std::nullopt, std::nullopt}},
                            "asked-model", "high");
  r.tools = {ToolSpec{"t", "d", json::Object{}}};
  return r;
}

// Copies the value out and keeps a missing field (nullopt) apart from one recorded as an empty
// string, a difference the expectations rely on.
std::optional<std::string> field(const log::SpanRecord& span, std::string_view key) {
  const std::string* value = span.field(key);
  return value ? std::optional<std::string>(*value) : std::nullopt;
}

TEST(Traced, CreationFieldsOfTheSpan) {
  platform::async::ManualClock clock;
  log::Capture capture;
  TracedProvider traced("ostrel", std::make_shared<ScriptedProvider>(clock, std::vector<Step>{}, answer()), clock);
  auto req = request();
  ASSERT_TRUE(traced.complete(req));
  auto empty_stage = request("");
  // Set on the second request only, so the first span can show that a missing schema name is
  // recorded as an empty field.
  empty_stage.schema_name = "turn_summaries";
  ASSERT_TRUE(traced.complete(empty_stage));

  auto spans = capture.spans();
  ASSERT_EQ(spans.size(), 2u);
  const std::map<std::string, std::string> expected = {
      {"otel.name", "llm responder"},   {"otel.kind", "client"},
      {"gen_ai.operation.name", "chat"}, {"gen_ai.provider.name", "ostrel"},
      {"gen_ai.request.model", "asked-model"}, {"memory.stage", "responder"},
      {"llm.effort", "high"},           {"llm.streamed", "false"},
      {"llm.messages", "2"},            {"llm.prompt_chars", "9"},  // 6 bytes of system + 3
      {"llm.tools", "1"},               {"llm.schema", ""},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    EXPECT_EQ(field(spans[0], key), value);
  }
  EXPECT_EQ(spans[0].level, log::Level::kInfo);
  EXPECT_EQ(spans[0].target, "memory_llm::traced");
  EXPECT_EQ(spans[0].name, "llm.call");
  EXPECT_EQ(field(spans[1], "otel.name"), "llm ") << "the blank stays";
  EXPECT_EQ(field(spans[1], "memory.stage"), "");
  EXPECT_EQ(field(spans[1], "llm.schema"), "turn_summaries");

  // The inner call's events belong to the span.
  auto records = capture.records();
  // Each plain call logs one event, so two records also mean that the tracing layer adds none of
  // its own here.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].span, spans[0].id);
}

TEST(Traced, OutcomeAndTimingTable) {
  const LlmResult failure = tl::unexpected(LlmError::unavailable("The request was cancelled"));
  // The expected first-token time is the sum of the advances up to the first accepted piece, in
  // whole milliseconds rounded down. A restart after 2 ms and a piece 3 ms later give 5; a refused
  // piece at 2 ms and an accepted one 5 ms later give 7; a piece at 999 µs gives 0.
  const struct {
    std::string_view name;
    bool streamed;
    std::vector<Step> steps;
    LlmResult outcome;
    std::map<std::string, std::optional<std::string>> fields;  // nullopt: must be absent
  } cases[] = {
      {"success records the response fields", false, {}, answer(),
       {{"gen_ai.response.model", "served-model"}, {"gen_ai.usage.input_tokens", "11"},
        {"gen_ai.usage.output_tokens", "22"}, {"gen_ai.usage.reasoning_tokens", "33"}, {"llm.tool_calls", "0"},
        {"llm.output_chars", "6"}, {"otel.status_code", std::nullopt}, {"error.type", std::nullopt},
        {"llm.ttft_ms", std::nullopt}, {"llm.restarts", std::nullopt}}},
      {"failure records the error and nothing else", true, {}, failure,
       {{"error.type", "unavailable"}, {"otel.status_code", "error"},
        {"otel.status_description", "The request was cancelled"}, {"gen_ai.response.model", std::nullopt},
        {"gen_ai.usage.input_tokens", std::nullopt}, {"llm.output_chars", std::nullopt}, {"llm.restarts", "0"},
        {"llm.ttft_ms", std::nullopt}}},
      {"no text: restarts only", true, {{1ms, std::nullopt}}, answer(),
       {{"llm.restarts", "1"}, {"llm.ttft_ms", std::nullopt}, {"llm.streamed", "true"}}},
      {"restart before the first piece, timed from the start", true,
       {{2ms, std::nullopt}, {3ms, std::string("a")}, {4ms, std::string("b")}}, answer(),
       {{"llm.restarts", "1"}, {"llm.ttft_ms", "5"}}},
      {"restarts after the first piece still count, the first piece stays timed", true,
       {{1ms, std::string("a")}, {2ms, std::nullopt}, {3ms, std::string("b")}, {4ms, std::nullopt}}, answer(),
       {{"llm.restarts", "2"}, {"llm.ttft_ms", "1"}}},
      {"a refused first piece is not the first token", true,
       {{2ms, std::string("refuse")}, {5ms, std::string("ok")}}, answer(), {{"llm.ttft_ms", "7"}}},
      {"an empty piece counts as text, within the first millisecond", true,
       {{999us, std::string("")}, {5ms, std::string("x")}}, answer(), {{"llm.ttft_ms", "0"}}},
      {"the adapter's fields land on the current span", true, {}, answer(),
       {{"llm.finish", "EndTurn"}, {"not.declared", std::nullopt}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new clock and capture for each row keep elapsed time and spans from leaking into the next
    // one.
    platform::async::ManualClock clock;
    log::Capture capture;
    TracedProvider traced("ostrel", std::make_shared<ScriptedProvider>(clock, c.steps, c.outcome), clock);
    Picky picky;
    // Only streamed rows reach the observer, so the plain call must leave the first-token and
    // restart fields absent.
    LlmResult got = c.streamed ? traced.complete_streaming_checked(request(), picky) : traced.complete(request());
    EXPECT_EQ(got, c.outcome) << "the outcome passes through unchanged";
    auto span = capture.span("llm.call");
    // A failed ASSERT leaves the whole test function, so the remaining rows would not run.
    ASSERT_TRUE(span);
    EXPECT_TRUE(span->closed);
    for (const auto& [key, value] : c.fields) {
      SCOPED_TRACE(key);
      // Compares optionals: an expected nullopt matches only an absent field, and an empty value
      // would fail.
      EXPECT_EQ(field(*span, key), value);
    }
  }
}

TEST(Traced, ScopedProvidersStatusAndModels) {
  platform::async::ManualClock clock;
  log::Capture capture;
  TracedProvider plain("ostrel", std::make_shared<ScriptedProvider>(clock, std::vector<Step>{}, answer()), clock);
  EXPECT_EQ(plain.for_memory(MemoryScope{"m", std::nullopt}), nullptr) << "no wrapper around nothing";

  TracedProvider scoping("ostrel", std::make_shared<ScriptedProvider>(clock, std::vector<Step>{}, answer(), true),
                         clock);
  auto scoped = scoping.for_memory(MemoryScope{"m", std::nullopt});
  // A borrowed pointer, valid as long as the shared pointer above it lives.
  auto* as_traced = dynamic_cast<TracedProvider*>(scoped.get());
  ASSERT_NE(as_traced, nullptr);
  EXPECT_EQ(as_traced->name(), "ostrel");

  EXPECT_EQ(plain.status(), json::Value(json::Object{}));
  EXPECT_EQ(plain.models().size(), 1u);
  // Has to stand before the completion below, which opens a span in the same capture.
  EXPECT_TRUE(capture.spans().empty()) << "status and models open no span";

  ASSERT_TRUE(scoped->complete(request()));
  // Exactly one span shows that the scoped provider is traced, and not wrapped twice.
  EXPECT_EQ(capture.spans().size(), 1u);
}

TEST(Traced, DisabledSpanWhenInfoIsNotWanted) {
  platform::async::ManualClock clock;
  // The call span is opened at info level, so a capture that starts at warn leaves it disabled.
  log::Capture capture(log::Level::kWarn);
  EXPECT_TRUE(TracedProvider::span(request(), true, "ostrel").is_disabled());
  TracedProvider traced("ostrel", std::make_shared<ScriptedProvider>(clock, std::vector<Step>{}, answer()), clock);
  // The completion must still succeed without a live span to record on.
  EXPECT_TRUE(traced.complete(request()));
  EXPECT_TRUE(capture.spans().empty());
}

TEST(Traced, ConcurrentCallsHaveOneSpanEach) {
  platform::async::ManualClock clock;
  log::Capture capture;
  TracedProvider traced("ostrel", std::make_shared<ScriptedProvider>(clock, std::vector<Step>{}, answer()), clock);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is copied because the loop variable changes while threads run; the shared provider
    // is taken by reference, which the joins below make valid. Each thread has its own observer,
    // and the empty script never moves the shared clock.
    threads.emplace_back([&traced, i] {
      Picky picky;
      EXPECT_TRUE(traced.complete_streaming_checked(request("stage" + std::to_string(i)), picky));
    });
  }
  for (auto& t : threads) t.join();
  auto spans = capture.spans();
  ASSERT_EQ(spans.size(), 8u);
  std::set<std::string> names;
  for (const auto& span : spans) {
    EXPECT_TRUE(span.closed);
    // Calls that overlap on different threads must not become each other's parents.
    EXPECT_EQ(span.parent, 0u);
    EXPECT_EQ(field(span, "llm.finish"), "EndTurn");
    names.insert(*field(span, "otel.name"));
  }
  // Stages stage0 to stage7 give eight different names, so a smaller set would mean that one
  // call's fields had landed on another's span.
  EXPECT_EQ(names.size(), 8u);
}

}  // namespace
}  // namespace memory_llm::traced
