/*
 * Runs the tool loop against in-memory test doubles and checks its answers, errors, budgets,
 * totals, events and log spans. A scripted provider plays the model: it picks its reply by round
 * number and keeps a copy of each request. A toolbox answers calls with a fixed text and can stop
 * offering its tool partway, while an observer counts checkpoints and can fail one of them. The
 * tests pass these to the loop's entry points, then compare the returned result with what the
 * doubles recorded. The doubles keep their counts between runs, so a test that reuses one must
 * allow for the earlier calls.
 */
#include "memory_retrieval/tool_loop.hpp"

#include <functional>

#include <gtest/gtest.h>

#include <platform/log/log.hpp>

#include "memory_retrieval/composed_tools.hpp"
#include "memory_retrieval/pyfmt.hpp"

namespace memory_retrieval::tool_loop {
namespace {

namespace json = platform::json;
using memory_llm::ChatMessage;
using memory_llm::LlmError;
using memory_llm::LlmRequest;
using memory_llm::LlmResponse;
using memory_llm::LlmResult;
using memory_llm::Role;
using memory_llm::ToolCall;
using memory_llm::ToolSpec;
using memory_llm::stream_observer::Checked;
using navigation::Executed;
using navigation::NavStep;

// Responds per round from a script; records every request and how it came.
class ScriptedProvider final : public memory_llm::LlmProvider {
 public:
  using Script = std::function<LlmResult(std::size_t round, const LlmRequest&)>;
  // The script gets a round number that starts at 1, because both completion methods record the
  // request before they call it.
  explicit ScriptedProvider(Script script) : script_(std::move(script)) {}

  struct Sent {
    // Held by value, so each entry keeps the conversation as it stood in that round, whatever the
    // loop appends later.
    LlmRequest request;
    bool streamed;
  };
  // Mutable because the completion overrides are const, yet they must record. Its size doubles as
  // the round counter, so clearing it would restart the script at round 1.
  mutable std::vector<Sent> sent;

  platform::json::Value status() const override { return platform::json::Object{}; }

 protected:
  LlmResult do_complete(const LlmRequest& request, const platform::async::CancellationToken&,
                        platform::async::Deadline) const override {
    sent.push_back({request, false});
    return script_(sent.size(), request);
  }
  LlmResult do_complete_streaming_checked(const LlmRequest& request,
                                          memory_llm::stream_observer::StreamObserver& observer,
                                          const platform::async::CancellationToken&,
                                          platform::async::Deadline) const override {
    sent.push_back({request, true});
    LlmResult r = script_(sent.size(), request);
    // Passes the whole text on as one piece. The result is tested first because an error has no
    // text, and an empty text is not observed at all. An observer's error replaces the reply, so
    // the loop sees a failed model call.
    if (r && !r->text.empty())
      if (auto o = observer.observe(r->text); !o) return tl::unexpected(o.error());
    return r;
  }

 private:
  Script script_;
};

// Fixed usage and latency make the totals of a run predictable: three rounds add up to {30, 6, 3}
// and 15 ms before the toolbox's own usage is added.
LlmResponse answer(std::string text, std::vector<ToolCall> calls = {}) {
  LlmResponse r;
  r.text = std::move(text);
  r.tool_calls = std::move(calls);
  r.usage = {10, 2, 1};
  r.latency_ms = 5;
  r.model = "m";
  return r;
}

// Ids count up from `first`, so two calls are "c0" and "c1". Scripts that call this anew for each
// round therefore repeat the same ids from round to round.
std::vector<ToolCall> calls_of(std::size_t n, const std::string& name = "probe", std::size_t first = 0) {
  std::vector<ToolCall> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({"c" + std::to_string(first + i), name, json::Object{}});
  return out;
}

// Offers one tool while `offering`; answers every call with a fixed text.
class CountingToolbox final : public navigation::Toolbox {
 public:
  bool offering = true;
  // The default can't be reached in practice, so such a toolbox stops only through `offering`.
  std::uint64_t stop_after = UINT64_MAX;  // stop offering after this many calls
  std::string result_text = "ok";
  std::vector<std::string> executed;
  // With one user message and two calls in the first round this becomes {2, 3}: user and assistant
  // turn, then the first tool result as well.
  std::vector<std::size_t> seen_messages;  // conversation length at each call

  std::vector<ToolSpec> tools() const override {
    // Evaluated at each request for the list, so the offer ends as soon as the last permitted call
    // has run. With `stop_after` 3 and one call a round, the fourth model call is the first
    // without tools.
    if (!offering || executed.size() >= stop_after) return {};
    return {navigation::tool("probe", "Probe.", "q", "Query.")};
  }
  Executed execute(const ToolCall& call) override {
    executed.push_back(call.id);
    // The id was added just above, so the first call sees a count of 1 and gets an empty note, the
    // second gets "skipped", and so on. The run tests use this to tell which steps the loop
    // reports.
    NavStep step{trail_.size() + 1, call.name, call.arguments, 2, 0, true, executed.size() % 2 ? "" : "skipped", {}};
    trail_.push_back(step);
    return {result_text, step};
  }
  navigation::ExecResult execute_in_context(const ToolCall& call, std::span<const ChatMessage> conversation,
                                            const platform::async::CancellationToken& token,
                                            platform::async::Deadline deadline) override {
    seen_messages.push_back(conversation.size());
    // The qualified name runs the base version; an unqualified call would come straight back here.
    // The tests count on the base reaching `execute`, which fills `executed` and the trail.
    return Toolbox::execute_in_context(call, conversation, token, deadline);
  }
  const std::vector<NavStep>& trail() const override { return trail_; }
  std::uint64_t loaded_chars() const override { return 2 * trail_.size(); }
  std::optional<navigation::StopReason> stop_reason() const override {
    // Only the call limit gives a reason. A toolbox with `offering` false gives none, and the run
    // then reports `kAnswered`.
    if (executed.size() >= stop_after) return navigation::StopReason::kMaxSteps;
    return std::nullopt;
  }
  // A flat amount, not one per call, so a run's totals show whether the loop adds it exactly once.
  memory_llm::Usage tool_usage() const override { return {1, 1, 0}; }

 private:
  std::vector<NavStep> trail_;
};

class CountingObserver final : public memory_llm::stream_observer::StreamObserver {
 public:
  std::size_t fail_at_checkpoint = 0;  // 1-based; 0 never
  std::size_t checkpoints = 0;
  std::vector<std::optional<std::string>> observed;

  Checked checkpoint() override {
    ++checkpoints;
    // The counter is raised before the comparison, which makes the setting 1-based and means 0
    // can't match. Only that one checkpoint fails; later ones would succeed again.
    if (checkpoints == fail_at_checkpoint) return tl::unexpected(LlmError::other("stopped by the user"));
    return {};
  }
  Checked observe(std::optional<std::string_view> delta) override {
    // Copies the text, since a view need not outlive the call, and keeps "no text" apart from an
    // empty string.
    observed.emplace_back(delta ? std::optional<std::string>(std::string(*delta)) : std::nullopt);
    return {};
  }
};

LlmRequest base_request() {
  LlmRequest r = LlmRequest::make("responder", "System.", {ChatMessage{Role::User, "Hi", {}, {}, {}}}, "m", "low");
  // A marker tool: if the loop sent the request's own list instead of the toolbox's, this name
  // would show up in the recorded requests.
  r.tools = {navigation::tool("never_sent", "x", "y", "z")};
  return r;
}

TEST(ToolLoop, Runs) {
  // The cases sit on both sides of two limits, 64 model rounds and 128 tool calls. Changing either
  // limit in the loop means changing the rows around it.
  const struct {
    std::string name;
    // per round: the number of calls, or -1 for an answer; -2 for an empty answer
    std::vector<int> rounds;
    bool offering;
    std::uint64_t stop_after;
    std::string expected;  // the answer, or "Error: " + message
    // A round whose calls would pass the limit is refused whole. After 120 calls, a round of 9
    // would make 129, so none of the 9 runs and the count stays 120; a round of 8 reaches exactly
    // 128 and runs.
    std::size_t tools_run;
    // The 64th round's call still runs before the run fails, hence 64 tools and 64 model calls.
    // That script has a 65th entry, so one request too many would show up in this count.
    std::uint64_t model_calls;
  } cases[] = {
      {"answer at once", {-1}, true, UINT64_MAX, "done", 0, 1},
      {"empty answer at once", {-2}, true, UINT64_MAX, "", 0, 1},
      {"64 rounds of calls", std::vector<int>(65, 1), true, UINT64_MAX, "Error: Model round budget exhausted", 64, 64},
      {"63 rounds then an answer", [] { std::vector<int> v(63, 1); v.push_back(-1); return v; }(), true, UINT64_MAX,
       "done", 63, 64},
      {"120 then 9", {120, 9}, true, UINT64_MAX, "Error: Tool call budget exhausted", 120, 2},
      {"120 then 8 then 1", {120, 8, 1}, true, UINT64_MAX, "Error: Tool call budget exhausted", 128, 3},
      {"120 then 8 then an answer", {120, 8, -1}, true, UINT64_MAX, "done", 128, 3},
      {"128 in one round", {128, -1}, true, UINT64_MAX, "done", 128, 2},
      {"129 in one round", {129}, true, UINT64_MAX, "Error: Tool call budget exhausted", 0, 1},
      {"no tools offered, calls with text", {2}, false, UINT64_MAX, "text of round 1", 0, 1},
      {"no tools offered, calls without text", {-3}, false, UINT64_MAX,
       "(no answer: the model kept calling tools after navigation stopped: [\"read_page\", \"search\"])", 0, 1},
      {"stops offering in round 3", {1, 1, 1, -3}, true, 3,
       "(no answer: the model kept calling tools after navigation stopped: [\"read_page\", \"search\"])", 3, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedProvider provider([&](std::size_t round, const LlmRequest&) -> LlmResult {
      // `at` throws when the loop asks for more rounds than the case lists, so an extra model call
      // can't pass unnoticed.
      const int n = c.rounds.at(round - 1);
      if (n == -1) return answer("done");
      if (n == -2) return answer("");
      // A further code, -3: two named calls and no text, which makes the loop build its fallback
      // answer from the names.
      if (n == -3) return answer("", {{"a", "read_page", json::Object{}}, {"b", "search", json::Object{}}});
      return answer("text of round " + std::to_string(round), calls_of(static_cast<std::size_t>(n)));
    });
    CountingToolbox box;
    box.offering = c.offering;
    box.stop_after = c.stop_after;
    std::vector<NavStep> reported;
    const LoopResult r =
        run_tool_loop(provider, box, base_request(), [&](const NavStep& s) { reported.push_back(s); });
    EXPECT_EQ(r ? r->response.text : "Error: " + r.error().message(), c.expected);
    if (!r) {
      // Both exhausted budgets are reported with the same kind; only the message tells them apart.
      EXPECT_EQ(r.error().kind(), LlmError::Kind::kRejected);
    }
    EXPECT_EQ(box.executed.size(), c.tools_run);
    EXPECT_EQ(provider.sent.size(), c.model_calls);
    EXPECT_EQ(reported.size(), (c.tools_run + 1) / 2);  // every second step is "skipped"
    for (const auto& sent : provider.sent) EXPECT_FALSE(sent.streamed);
    if (r) {
      EXPECT_EQ(r->rounds, c.model_calls);
      // Only a reply without calls counts as finished. A run that ends on calls it could no longer
      // carry out still succeeds, but with this flag false.
      EXPECT_EQ(r->finished, c.rounds.back() == -1 || c.rounds.back() == -2);
      // Holds for unfinished runs too: calls that were not carried out are dropped from the
      // returned response.
      EXPECT_TRUE(r->response.tool_calls.empty());
      // Sums the rounds and adds the toolbox's {1, 1, 0} once. For "120 then 8 then an answer",
      // three model calls give {31, 7, 3}.
      EXPECT_EQ(r->response.usage, (memory_llm::Usage{10 * c.model_calls + 1, 2 * c.model_calls + 1, c.model_calls}));
      EXPECT_EQ(r->response.latency_ms, 5 * c.model_calls);
      EXPECT_EQ(r->trail.size(), c.tools_run);
      EXPECT_EQ(r->stop_reason, c.stop_after == 3 ? navigation::StopReason::kMaxSteps
                                                  : navigation::StopReason::kAnswered);
    }
  }
}

TEST(ToolLoop, SendsTheConversationSoFarAndTheToolboxListEachRound) {
  ScriptedProvider provider([](std::size_t round, const LlmRequest&) -> LlmResult {
    if (round == 1) return answer("looking", calls_of(2));
    return answer("done");
  });
  CountingToolbox box;
  box.result_text = "found";
  const LoopResult r = run_tool_loop(provider, box, base_request(), {});
  ASSERT_TRUE(r);
  ASSERT_EQ(provider.sent.size(), 2u);
  const LlmRequest& first = provider.sent[0].request;
  EXPECT_EQ(first.system, "System.");
  EXPECT_EQ(first.stage, "responder");
  EXPECT_EQ(first.messages, base_request().messages);
  ASSERT_EQ(first.tools.size(), 1u);
  EXPECT_EQ(first.tools[0].name, "probe");  // the request's own tools are never sent
  const std::vector<ChatMessage> expected{
      {Role::User, "Hi", {}, {}, {}},
      {Role::Assistant, "looking", calls_of(2), {}, {}},
      {Role::Tool, "found", {}, "c0", {}},
      {Role::Tool, "found", {}, "c1", {}},
  };
  EXPECT_EQ(provider.sent[1].request.messages, expected);
  // Each call sees the assistant turn and the results before it.
  EXPECT_EQ(box.seen_messages, (std::vector<std::size_t>{2, 3}));
}

TEST(ToolLoop, CheckedPathAsksTheObserver) {
  ScriptedProvider provider([](std::size_t round, const LlmRequest&) -> LlmResult {
    if (round == 1) return answer("first", calls_of(2));
    return answer("second");
  });
  CountingToolbox box;
  CountingObserver observer;
  const LoopResult r = run_tool_loop_checked(provider, box, base_request(), {}, &observer);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->response.text, "second");
  // Round 1, before and after each of the two calls, round 2, the closing one.
  EXPECT_EQ(observer.checkpoints, 7u);
  // The empty entry is the restart mark. It stands between the two texts because round 1 had
  // already shown some when round 2 began its own.
  EXPECT_EQ(observer.observed,
            (std::vector<std::optional<std::string>>{"first", std::nullopt, "second"}));
  for (const auto& sent : provider.sent) EXPECT_TRUE(sent.streamed);

  // A first answer: no restart mark.
  CountingObserver once;
  ScriptedProvider at_once([](std::size_t, const LlmRequest&) -> LlmResult { return answer("hi"); });
  // The toolbox still holds the two calls of the run above. That does no harm here, as only the
  // new observer is checked.
  ASSERT_TRUE(run_tool_loop_checked(at_once, box, base_request(), {}, &once));
  EXPECT_EQ(once.observed, (std::vector<std::optional<std::string>>{"hi"}));
  EXPECT_EQ(once.checkpoints, 2u);
}

TEST(ToolLoop, ObserverFailingAtItsSecondCheckpointRunsNoTool) {
  ScriptedProvider provider([](std::size_t, const LlmRequest&) -> LlmResult { return answer("x", calls_of(3)); });
  CountingToolbox box;
  CountingObserver observer;
  // The first checkpoint belongs to the model round and the second comes before the first tool, so
  // the run ends with one request sent and nothing executed.
  observer.fail_at_checkpoint = 2;
  const LoopResult r = run_tool_loop_checked(provider, box, base_request(), {}, &observer);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), LlmError::other("stopped by the user"));
  EXPECT_TRUE(box.executed.empty());
  EXPECT_EQ(provider.sent.size(), 1u);
}

TEST(ToolLoop, ModelAndToolErrorsComeBackUnchanged) {
  ScriptedProvider failing([](std::size_t, const LlmRequest&) -> LlmResult {
    return tl::unexpected(LlmError::unavailable("server said no"));
  });
  CountingToolbox box;
  EXPECT_EQ(run_tool_loop(failing, box, base_request(), {}).error(), LlmError::unavailable("server said no"));

  // A tool that is not offered now, through the composed toolbox: its error ends the run.
  ScriptedProvider calls_wiki([](std::size_t, const LlmRequest&) -> LlmResult {
    return answer("", {{"a", "read_page", json::Object{}}});
  });
  CountingToolbox memory;
  CountingToolbox outside;
  // Needed to reach the error under test: if both toolboxes offered "probe", the catalog would be
  // refused before any model call.
  outside.offering = false;
  const LoopResult r = run_tool_loop_with_external_checked(calls_wiki, memory, outside, base_request(), {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tool is not in the captured, currently offered catalog");
}

TEST(ToolLoop, RefusedCatalogCallsNoModel) {
  ScriptedProvider provider([](std::size_t, const LlmRequest&) -> LlmResult { return answer("x"); });
  CountingToolbox memory;
  CountingToolbox outside;  // offers "probe", which the memory toolbox offers too
  const LoopResult r = run_tool_loop_with_external_checked(provider, memory, outside, base_request(), {}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            LlmError::rejected("External tool catalog has a duplicate, empty or reserved memory-tool name"));
  // The catalog is checked before the first round, so a name clash costs no model call.
  EXPECT_TRUE(provider.sent.empty());
}

TEST(ToolLoop, StreamingWithASinkForwardsText) {
  ScriptedProvider provider([](std::size_t, const LlmRequest&) -> LlmResult { return answer("streamed"); });
  CountingToolbox box;
  std::vector<std::string> got;
  // A restart mark would be stored as "<mark>", so the comparison below also proves that a single
  // round sends none.
  const memory_llm::TextSink sink = [&](std::optional<std::string_view> d) { got.emplace_back(d.value_or("<mark>")); };
  ASSERT_TRUE(run_tool_loop_streaming(provider, box, base_request(), {}, &sink));
  EXPECT_EQ(got, (std::vector<std::string>{"streamed"}));
  EXPECT_TRUE(provider.sent.at(0).streamed);
}

TEST(ToolLoop, SpansCarryRoundsCallsAndResultBytes) {
  // Must exist before the run and record down to debug, the level the loop's span has.
  platform::log::Capture capture(platform::log::Level::kDebug);
  ScriptedProvider provider([](std::size_t round, const LlmRequest&) -> LlmResult {
    if (round == 1) return answer("", calls_of(1));
    return answer("done");
  });
  CountingToolbox box;
  // Five characters but seven bytes in UTF-8 (2 + 2 + 3), which shows that `tool.result_chars`
  // below counts bytes.
  box.result_text = "üßabc";
  ASSERT_TRUE(run_tool_loop(provider, box, base_request(), {}));
  const auto loop = capture.span("tool_loop");
  const auto call = capture.span("tool.call");
  ASSERT_TRUE(loop && call);
  EXPECT_EQ(loop->level, platform::log::Level::kDebug);
  EXPECT_EQ(loop->target, "memory_retrieval::tool_loop");
  EXPECT_EQ(*loop->field("memory.stage"), "responder");
  EXPECT_EQ(*loop->field("rounds"), "2");
  EXPECT_EQ(*loop->field("tool_calls"), "1");
  EXPECT_EQ(call->parent, loop->id);
  EXPECT_EQ(*call->field("otel.name"), "tool probe");
  EXPECT_EQ(*call->field("tool.name"), "probe");
  EXPECT_EQ(*call->field("tool.round"), "1");
  EXPECT_EQ(*call->field("tool.result_chars"), "7");
  EXPECT_EQ(*call->field("tool.note"), "");

  // A failing run records neither count.
  capture.clear();
  ScriptedProvider failing([](std::size_t, const LlmRequest&) -> LlmResult {
    return tl::unexpected(LlmError::other("boom"));
  });
  ASSERT_FALSE(run_tool_loop(failing, box, base_request(), {}));
  // The capture was cleared after the first run, so this finds the failed run's span and not the
  // earlier one, which does have a `rounds` field.
  const auto failed = capture.span("tool_loop");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->field("rounds"), nullptr);
}

TEST(Fallback, NamesTheCalledToolsAsJson) {
  EXPECT_EQ(fallback(answer("", {{"1", "read_page", json::Object{}}, {"2", "ü", json::Object{}}})),
            "(no answer: the model kept calling tools after navigation stopped: [\"read_page\", \"\\u00fc\"])");
  EXPECT_EQ(fallback(answer("")), "(no answer: the model kept calling tools after navigation stopped: [])");
}

}  // namespace
}  // namespace memory_retrieval::tool_loop
