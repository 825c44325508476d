// Subagent runs on a real memory: the run's request, the renaming of tool-call
// ids in both directions, the refusals, and a stopped attempt ending its run.

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <memory_retrieval/navigation.hpp>
#include <memory_retrieval/tool_loop.hpp>

#include "attempt_fixture.hpp"
#include "memory_service/memory/subagent.hpp"

namespace memory_service {
namespace {

using namespace attempt_fixture;
using memory_llm::LlmError;
using memory_llm::LlmRequest;
using memory_llm::ToolCall;
namespace nav = memory_retrieval::navigation;

// Records every request; the first answer calls the "lookup" tool as call_1,
// later ones answer with text.
class RecordingProvider final : public memory_llm::LlmProvider {
 public:
  // Hands back a copy made under the lock, so a test can walk the list without holding the mutex
  // that answer() needs for appending.
  std::vector<LlmRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  platform::json::Value status() const override { return platform::json::Object{}; }

 protected:
  // The plain and the streaming entry both end in answer(), so one count and one list cover a run
  // whichever way the loop calls the model.
  memory_llm::LlmResult do_complete(const LlmRequest& request, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    return answer(request);
  }
  memory_llm::LlmResult do_complete_streaming_checked(const LlmRequest& request,
                                                      memory_llm::stream_observer::StreamObserver&,
                                                      const platform::async::CancellationToken&,
                                                      platform::async::Deadline) const override {
    return answer(request);
  }

 private:
  memory_llm::LlmResult answer(const LlmRequest& request) const {
    const std::lock_guard lock(mutex_);
    // Recorded before the size is read: the first request makes the size 1 and gets the tool call,
    // the second makes it 2 and gets text. The count lasts as long as the provider, so a second
    // run on the same provider would get text at once.
    requests_.push_back(request);
    memory_llm::LlmResponse response;
    response.model = request.model;
    if (requests_.size() == 1) response.tool_calls.push_back(ToolCall{"call_1", "lookup", platform::json::Object{}});
    else response.text = "found it";
    return response;
  }
  // Mutable because the completion methods are const, yet each call has to lock and append.
  mutable std::mutex mutex_;
  mutable std::vector<LlmRequest> requests_;
};

// A toolbox that notes the id of each call it is given, which is how a test sees the id after the
// incoming rename.
class LookupTools final : public nav::Toolbox {
 public:
  std::vector<memory_llm::ToolSpec> tools() const override {
    return {nav::tool("lookup", "Looks something up.", "query", "What to look up.")};
  }
  nav::Executed execute(const ToolCall& call) override {
    ids.push_back(call.id);
    nav::NavStep step;
    // Taken after the push, so the steps count from 1.
    step.step = ids.size();
    step.tool = call.name;
    step.ok = true;
    trail_.push_back(step);
    return {"the answer", step};
  }
  const std::vector<nav::NavStep>& trail() const override { return trail_; }
  std::uint64_t loaded_chars() const override { return 0; }
  // Gives no reason to stop, so a run on these tools ends through the model's text answer or
  // through the observer.
  std::optional<nav::StopReason> stop_reason() const override { return std::nullopt; }
  std::vector<std::string> ids;

 private:
  std::vector<nav::NavStep> trail_;
};

// Plays the observer of the surrounding attempt: it supplies the captured attempt that
// run_subagent checks and takes the model from, and its checkpoint() can stop the run.
class AttemptObserverLike final : public memory_llm::stream_observer::StreamObserver {
 public:
  explicit AttemptObserverLike(std::optional<ar::CapturedAttempt> captured) : captured_(std::move(captured)) {}
  std::optional<ar::CapturedAttempt> captured_attempt() const override { return captured_; }
  memory_llm::stream_observer::Checked checkpoint() override {
    // Checkpoints are counted only when a limit is set. With a limit of 1 the first call compares
    // 1 > 1 and passes, the second compares 2 > 1 and fails, and so does each one after it.
    if (stop_after && ++checkpoints > *stop_after) return tl::unexpected(LlmError::other("attempt stopped"));
    return {};
  }
  memory_llm::stream_observer::Checked observe(std::optional<std::string_view>) override { return {}; }
  std::optional<int> stop_after;
  int checkpoints = 0;

 private:
  std::optional<ar::CapturedAttempt> captured_;
};

TEST(SubagentRenamed, OnlyALeadingPrefixIsTakenOffOutgoingIds) {
  struct Case {
    std::uint64_t run;
    std::string id;
    std::string sent;
  };
  // The prefix is "s", the run number and "_", matched whole and at the start. Run 0 takes just
  // one "s0_" off "s0_s0_a"; run 12 leaves "s1_call" alone, since its prefix is "s12_"; an id that
  // is nothing but the prefix becomes empty.
  const std::vector<Case> cases = {
      {0, "s0_call_1", "call_1"}, {0, "call_1", "call_1"},     {0, "xs0_call", "xs0_call"},
      {0, "s0_s0_a", "s0_a"},     {12, "s1_call", "s1_call"},  {12, "s12_", ""},
  };
  RecordingProvider inner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const memory::subagent::Renamed renamed(c.run, inner);
    LlmRequest request = LlmRequest::make("responder", "sys", {}, "m", "low");
    memory_llm::ChatMessage asked{memory_llm::Role::Assistant, "", {ToolCall{c.id, "lookup", platform::json::Object{}}}, {}, {}};
    memory_llm::ChatMessage result{memory_llm::Role::Tool, "r", {}, c.id, {}};
    // The same id stands on the assistant's call and on the tool's result. Both must be rewritten
    // alike, or the result would no longer match its call.
    request.messages = {asked, result};
    const LlmRequest out = renamed.outgoing(request);
    EXPECT_EQ(out.messages[0].tool_calls[0].id, c.sent);
    EXPECT_EQ(out.messages[1].call_id, c.sent);
    EXPECT_EQ(out.system, request.system);
  }
}

TEST(Subagent, RunsOnTheAttemptsModelAndRenamesToolCallsBothWays) {
  auto provider = std::make_shared<RecordingProvider>();
  md::config::MemoryConfig config = test_config();
  config.responder.effort = "high";
  World world(provider, nullptr, config);
  World::Turn turn = world.turn();
  turn.captured.attempt.model = "attempt-model";  // differs from the configured responder model
  AttemptObserverLike observer(turn.captured);
  LookupTools tools;

  // The last argument is the run number. Run 0 turns the model's "call_1" into "s0_call_1" before
  // the toolbox sees it.
  auto ran = world.memory().run_subagent("Be brief.", "Find the date.", tools, observer, 0);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(ran->response.text, "found it");
  EXPECT_EQ(tools.ids, std::vector<std::string>{"s0_call_1"});

  const auto requests = provider->requests();
  // One request answered by the tool call and one, carrying the tool's result, answered by the
  // text.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].stage, "responder");
  EXPECT_EQ(requests[0].system, "Be brief.");
  EXPECT_EQ(requests[0].model, "attempt-model");
  EXPECT_EQ(requests[0].effort, "high");
  ASSERT_EQ(requests[0].messages.size(), 1u);
  EXPECT_EQ(requests[0].messages[0].role, memory_llm::Role::User);
  EXPECT_EQ(requests[0].messages[0].content, "Find the date.");
  // The follow-up carries the model's own id back, on the call and its result.
  bool saw_call = false, saw_result = false;
  for (const auto& message : requests[1].messages) {
    for (const auto& call : message.tool_calls) saw_call = saw_call || call.id == "call_1";
    if (message.call_id) {
      EXPECT_EQ(*message.call_id, "call_1");
      saw_result = true;
    }
  }
  // The flags make sure the call and its result are really in the follow-up; without them a
  // request lacking a result would pass the loop unnoticed.
  EXPECT_TRUE(saw_call);
  EXPECT_TRUE(saw_result);
}

TEST(Subagent, RefusesWithoutAnAttemptOfThisMemoryOrModelAccess) {
  auto provider = std::make_shared<RecordingProvider>();
  World world(provider);
  LookupTools tools;

  AttemptObserverLike none(std::nullopt);
  auto missing = world.memory().run_subagent("i", "t", tools, none, 1);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), LlmError::rejected("Missing captured execution"));

  ar::CapturedAttempt elsewhere = world.turn().captured;
  // Only the memory id is changed in an otherwise real capture, so the refusal must come from
  // comparing scopes.
  elsewhere.scope.memory_id = "mem_other";
  AttemptObserverLike foreign(elsewhere);
  auto other = world.memory().run_subagent("i", "t", tools, foreign, 1);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), LlmError::rejected("Subagent belongs to another memory"));

  md::config::MemoryConfig no_access;
  no_access.model_access = md::config::ModelAccess::kUnconfigured;
  // require_inference() yields the refusal's text when access is lacking. It is checked here
  // because the expected error below dereferences it.
  ASSERT_TRUE(no_access.require_inference().has_value());
  World unconfigured(provider, nullptr, no_access);
  AttemptObserverLike observer(unconfigured.turn().captured);
  auto refused = unconfigured.memory().run_subagent("i", "t", tools, observer, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), LlmError::rejected(*no_access.require_inference()));
  // Both worlds share this provider, so one empty list shows that none of the three refusals
  // reached the model.
  EXPECT_TRUE(provider->requests().empty());
}

TEST(Subagent, AStoppedAttemptStopsTheLoop) {
  auto provider = std::make_shared<RecordingProvider>();
  World world(provider);
  AttemptObserverLike observer(world.turn().captured);
  observer.stop_after = 1;  // the first round may start, nothing after it
  LookupTools tools;
  auto ran = world.memory().run_subagent("i", "t", tools, observer, 2);
  ASSERT_FALSE(ran.has_value());
  EXPECT_EQ(ran.error(), LlmError::other("attempt stopped"));
  // The one request was answered with a tool call, yet the toolbox saw no id: the failed
  // checkpoint came after the model's answer and before the tool was run.
  EXPECT_EQ(provider->requests().size(), 1u);
  EXPECT_TRUE(tools.ids.empty());
}

}  // namespace
}  // namespace memory_service
