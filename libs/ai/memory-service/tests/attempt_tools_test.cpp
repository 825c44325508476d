// The attempt's tool owner through the runner: a factory that fails, a close
// that fails after a completed answer, and a stop while a tool call runs.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <memory_retrieval/navigation.hpp>
#include <testing_support/wait.hpp>

#include "attempt_fixture.hpp"
#include "memory_service/memory/attempt_tools.hpp"

namespace memory_service {
namespace {

using namespace attempt_fixture;
using memory::attempt_observer::AttemptObserver;
using memory::attempt_tools::AttemptToolOwner;
using OwnerFuture = platform::async::Future<error::Result<AttemptToolOwner>>;

// Turns a ready result into the future a tool factory must return. The owner can hold a unique_ptr
// toolbox, so it sits behind a shared pointer: the lambda stays copyable while the result is moved
// out. The task is meant to run once, since a second run would find a moved-from result.
OwnerFuture settled(platform::async::RuntimeHandle runtime, error::Result<AttemptToolOwner> owner) {
  auto shared = std::make_shared<error::Result<AttemptToolOwner>>(std::move(owner));
  return runtime.spawn_blocking([shared]() mutable { return std::move(*shared); });
}

// Gives a close function's future with a chosen outcome. A void result can be copied, so it is
// captured by value without the shared pointer used above.
platform::async::Future<error::Result<void>> closing(platform::async::RuntimeHandle runtime, error::Result<void> outcome) {
  return runtime.spawn_blocking([outcome]() { return outcome; });
}

// An ordered record of what happened, from any thread.
class Log {
 public:
  void add(std::string entry) {
    const std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }
  // Returns a copy made under the lock, so a test can poll and compare entries while the tool's
  // thread is still adding more.
  std::vector<std::string> entries() const {
    const std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> entries_;
};

// One tool that records its call as pending and running, waits for
// `release`, then records it completed.
class WaitingTool final : public memory_retrieval::navigation::Toolbox {
 public:
  // The log is held by reference and must outlive the tool. The observer, scope and event are the
  // tool's own members.
  WaitingTool(AttemptObserver observer, const ar::AttemptScope& scope, testing_support::Event release, Log& log)
      : observer_(std::move(observer)), scope_(scope), release_(std::move(release)), log_(log) {}

  std::vector<memory_llm::ToolSpec> tools() const override {
    return {memory_retrieval::navigation::tool("wait_tool", "waits", "q", "anything")};
  }
  // Takes one call through its whole life on the calling thread. The results of the record calls
  // are dropped on purpose, so a refused write after a stop doesn't keep the tool from finishing
  // and logging.
  memory_retrieval::navigation::Executed execute(const memory_llm::ToolCall& call) override {
    sr::ToolPart part = sr::ToolPart::create(scope_.conversation_id, scope_.assistant_message_id, call.id, "wait_tool",
                                             platform::json::Object{}, "{}");
    (void)observer_.record_tool({part, brenvik_protocol::execution::ToolEvidence::ProvenUnexecuted});
    // The start time is taken once and used for both the running and the completed state, so the
    // two records agree on when the call began.
    const auto time = sr::ToolTime::started();
    part.state = sr::ToolState::Running{platform::json::Object{}, std::nullopt, std::nullopt, time};
    (void)observer_.record_tool({part, brenvik_protocol::execution::ToolEvidence::Uncertain});
    // Logged after the running record has been written, so a test that sees this entry knows the
    // call has got past that step and is about to wait for the release.
    log_.add("tool running");
    (void)release_.wait();
    auto done = time;
    // The end is the start plus one, not a clock reading, so it comes after the start however long
    // the tool was held.
    done.end = done.start + 1;
    part.state = sr::ToolState::Completed{platform::json::Object{}, "done", "wait", nullptr, done, std::nullopt};
    (void)observer_.record_tool({part, brenvik_protocol::execution::ToolEvidence::Confirmed});
    log_.add("tool settled");
    memory_retrieval::navigation::Executed executed;
    executed.text = "done";
    executed.step.tool = "wait_tool";
    executed.step.ok = true;
    return executed;
  }
  const std::vector<memory_retrieval::navigation::NavStep>& trail() const override { return trail_; }
  std::uint64_t loaded_chars() const override { return 0; }
  std::optional<memory_retrieval::navigation::StopReason> stop_reason() const override { return std::nullopt; }

 private:
  AttemptObserver observer_;
  ar::AttemptScope scope_;
  testing_support::Event release_;
  Log& log_;
  std::vector<memory_retrieval::navigation::NavStep> trail_;
};

// Web search is switched on in the captured attempt before the run, as these tests go through the
// path with owned tools.
World::Turn tool_turn(World& world) {
  World::Turn turn = world.turn();
  turn.captured.attempt.tools.web_search = true;
  return turn;
}

TEST(AttemptTools, AFailingFactoryFailsTheAttemptWithItsError) {
  World world(std::make_shared<ScriptedProvider>(), nullptr, one_call_config());
  auto turn = tool_turn(world);
  auto runtime = world.runtime();
  auto answered = world.memory().run_attempt_with_owned_tools(
      turn.captured, turn.input, {}, {}, [runtime](AttemptObserver, platform::async::CancellationToken) {
        // The factory's future resolves normally but carries an error, so the failure arrives as a
        // result and not as an exception.
        return settled(runtime, error::fail(ServiceError::bad_request("tools could not start")));
      });
  EXPECT_TRUE(failed_with(answered, "tools could not start"));
  EXPECT_EQ(world.memory().attempt(turn.captured.attempt.id)->phase(), ar::Phase::Failed);
  // The tools are made before the first model call, so a failed factory means that the provider is
  // never asked.
  EXPECT_EQ(world.scripted()->calls(), 0);
}

TEST(AttemptTools, AFailedCloseTurnsACompletedAnswerIntoItsError) {
  World world(std::make_shared<ScriptedProvider>(), nullptr, one_call_config());
  auto turn = tool_turn(world);
  auto runtime = world.runtime();
  auto answered = world.memory().run_attempt_with_owned_tools(
      turn.captured, turn.input, {}, {}, [runtime](AttemptObserver, platform::async::CancellationToken) {
        // The owner has no toolbox, only a close function, so the close is the one thing that can
        // fail here.
        AttemptToolOwner owner(nullptr, [runtime] { return closing(runtime, error::fail(ServiceError::internal("close failed"))); });
        return settled(runtime, std::move(owner));
      });
  EXPECT_TRUE(failed_with(answered, "close failed"));
  // The caller gets the close error, yet the stored attempt stays Completed: the answer was saved
  // before the tools were closed.
  EXPECT_EQ(world.memory().attempt(turn.captured.attempt.id)->phase(), ar::Phase::Completed);
}

TEST(AttemptTools, AStopWhileAToolRunsAnswersOnceTheToolSettles) {
  auto provider = std::make_shared<ScriptedProvider>();
  World world(provider, nullptr, one_call_config());
  auto turn = tool_turn(world);
  // Counts model calls. The first asks for the tool. A second would give a normal answer, which a
  // stopped attempt must not reach.
  std::atomic<int> rounds{0};
  provider->set([&](auto& observer, auto&) -> memory_llm::LlmResult {
    if (rounds.fetch_add(1) > 0) return ScriptedProvider::answer(observer, {"after the tool"});
    memory_llm::LlmResponse call;
    call.completion = memory_llm::CompletionEvidence{std::string(kProvider), brenvik_message::stream::FinishReason::ToolUse};
    call.model = std::string(kModel);
    call.tool_calls.push_back({"call_1", "wait_tool", platform::json::Object{}});
    return call;
  });

  Log log;
  testing_support::Event release;
  auto runtime = world.runtime();
  const ar::AttemptScope scope = turn.captured.scope;
  // The run blocks until its tool settles, so it needs a thread of its own while the test thread
  // sends the stop. `log` and `release` are captured by reference and declared before this future,
  // so they outlive it.
  auto running = std::async(std::launch::async, [&] {
    auto answered = world.memory().run_attempt_with_owned_tools(
        turn.captured, turn.input, {}, {}, [&, runtime](AttemptObserver observer, platform::async::CancellationToken) {
          AttemptToolOwner owner(std::make_unique<WaitingTool>(std::move(observer), scope, release, log),
                                 [runtime] { return closing(runtime, {}); });
          return settled(runtime, std::move(owner));
        });
    log.add("run returned");
    return answered;
  });
  // The first entry is "tool running", so a log that isn't empty means the tool has started and is
  // held at the release.
  ASSERT_TRUE(testing_support::wait_until([&] { return !log.entries().empty(); }));
  auto stopped = world.memory().stop_attempt(turn.captured.attempt.id);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  // Logged before the release is set. The tool can't write "tool settled" until then, which fixes
  // the order of these two entries.
  log.add("stop returned");
  release.set();
  // Waits for the run's thread to end, so the log is complete when it is compared below.
  auto answered = running.get();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Stopped);
  // The stop returns while the tool is still held, but the run returns only after the tool has
  // settled. An earlier return would put "run returned" ahead of "tool settled".
  EXPECT_EQ(log.entries(), (std::vector<std::string>{"tool running", "stop returned", "tool settled", "run returned"}));
  // One round only: the tool's result was not sent back to the model after the stop.
  EXPECT_EQ(rounds.load(), 1);
}

}  // namespace
}  // namespace memory_service
