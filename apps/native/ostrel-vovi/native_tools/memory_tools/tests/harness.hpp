#pragma once
// A memory answer attempt with native tools for the tests: the memory
// service's test world (real memory in a temporary folder, on a runtime with
// a real or manual clock), a working folder, the profile's tool
// configuration, a scripted model that plays one reply per round, and the
// attempt run on a thread of its own through a tool factory.

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <memory_domain/dag/payload.hpp>
#include <memory_service/memory/attempt_tools.hpp>
#include <ostrel_vovi_approval_control/approval_control.hpp>
#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/json/parse.hpp>
#include <testing_support/wait.hpp>

#include "attempt_fixture.hpp"

namespace memory_tools_test {

namespace ar = brenvik_message::attempt_record;
namespace sr = brenvik_message::session_record;
namespace json = platform::json;
namespace payload = memory_domain::dag::payload;
using memory_service::attempt_fixture::kModel;
using memory_service::attempt_fixture::kProvider;
using memory_service::attempt_fixture::World;

// One reply per model round, in order; a round past the script answers
// "done". Records the tool results each request carried.
class RoundsProvider final : public memory_llm::LlmProvider {
 public:
  using Round = std::function<memory_llm::LlmResult(const memory_llm::LlmRequest&,
                                                    memory_llm::stream_observer::StreamObserver&,
                                                    const platform::async::CancellationToken&)>;

  void push(Round round) {
    const std::lock_guard lock(mutex_);
    rounds_.push_back(std::move(round));
  }
  void call(std::string id, std::string name, std::string arguments) {
    push([id, name, arguments](const auto&, auto&, const auto&) -> memory_llm::LlmResult {
      memory_llm::LlmResponse response;
      response.completion =
          memory_llm::CompletionEvidence{std::string(kProvider), brenvik_message::stream::FinishReason::ToolUse};
      response.model = std::string(kModel);
      response.tool_calls.push_back({id, name, json::parse(arguments).value()});
      response.usage = {5, 2, 0};
      return response;
    });
  }
  void answer(std::string text) {
    push([text](const auto&, auto& observer, const auto&) -> memory_llm::LlmResult {
      return memory_service::attempt_fixture::ScriptedProvider::answer(observer, {text});
    });
  }
  // The tool results of every request so far, by call id.
  std::vector<std::pair<std::string, std::string>> results() const {
    const std::lock_guard lock(mutex_);
    return results_;
  }
  std::string result_of(const std::string& call_id) const {
    for (const auto& [id, text] : results())
      if (id == call_id) return text;
    return {};
  }
  json::Value status() const override { return json::Object{}; }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    return tl::unexpected(memory_llm::LlmError::unavailable("only streamed calls"));
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest& request,
                                                      memory_llm::stream_observer::StreamObserver& observer,
                                                      const platform::async::CancellationToken& token,
                                                      platform::async::Deadline) const override {
    if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(checked.error());
    Round round;
    {
      const std::lock_guard lock(mutex_);
      for (const auto& message : request.messages)
        if (message.role == memory_llm::Role::Tool && message.call_id) {
          bool seen = false;
          for (const auto& [id, text] : results_) seen = seen || id == *message.call_id;
          if (!seen) results_.emplace_back(*message.call_id, message.content);
        }
      if (!rounds_.empty()) {
        round = std::move(rounds_.front());
        rounds_.pop_front();
      }
    }
    if (!round) return memory_service::attempt_fixture::ScriptedProvider::answer(observer, {"done"});
    return round(request, observer, token);
  }

 private:
  mutable std::mutex mutex_;
  mutable std::deque<Round> rounds_;
  mutable std::vector<std::pair<std::string, std::string>> results_;
};

// What the ledger holds of an attempt's tool calls, in commit order:
// "tool <status> <evidence>" and "approval" or "approval <decision>".
inline std::vector<std::string> record_sequence(const World& world) {
  std::vector<std::string> out;
  for (const auto& node : memory_service::fixture::stored_nodes(world.memory_folder())) {
    if (const auto* tool = std::get_if<payload::AttemptToolUpdated>(&node.payload)) {
      const auto& record = *tool->record;
      static const char* const kStates[] = {"pending", "running", "completed", "error"};
      out.push_back(std::string("tool ") + kStates[record.part.state.kind.index()] + " " +
                    json::to_text(json::write_value(record.evidence)));
    } else if (const auto* approval = std::get_if<payload::AttemptApprovalUpdated>(&node.payload)) {
      const auto& decision = approval->record->decision;
      out.push_back(decision ? "approval " + std::string(brenvik_protocol::approval::text(*decision)) : "approval");
    }
  }
  return out;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Harness {
  // With `model`, the attempt is answered by that provider instead of the
  // scripted rounds.
  explicit Harness(const platform::async::Clock* clock = nullptr, memory_llm::LlmProviderHandle model = nullptr)
      : provider(std::make_shared<RoundsProvider>()),
        world(model ? model : provider, clock, memory_service::attempt_fixture::one_call_config()),
        work(std::filesystem::canonical(world.folder()) / "work"),
        config(make_config(world)),
        control(std::make_shared<ostrel_vovi_approval_control::ApprovalControl>(
            clock ? *clock : platform::async::Clock::real())) {
    std::filesystem::create_directories(work);
  }

  static std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig> make_config(
      const World& world) {
    auto made = ostrel_vovi_native_resources::native_tool_config::NativeToolConfig::create(
        std::filesystem::canonical(world.folder()) / "profile", world.runtime());
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return *made;
  }

  // A turn whose attempt may read, edit and run commands in `work`.
  World::Turn tool_turn() {
    World::Turn turn = world.turn();
    turn.captured.attempt.tools.reads = true;
    turn.captured.attempt.tools.edits = true;
    turn.captured.attempt.tools.commands = true;
    turn.captured.attempt.folder = work;
    return turn;
  }

  // Runs the attempt on a thread of its own.
  std::future<memory_service::memory::Memory::AttemptResult> run(
      const World::Turn& turn, memory_service::memory::Memory::ToolOwnerFactory factory) {
    auto shared = std::make_shared<memory_service::memory::Memory::ToolOwnerFactory>(std::move(factory));
    return std::async(std::launch::async, [this, turn, shared]() mutable {
      return world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {}, {}, std::move(*shared));
    });
  }

  // Answers the next review of `tool` on the control.
  bool answer_next(std::string_view tool, bool allow) {
    std::optional<ostrel_vovi_approval_control::ApprovalReview> review;
    if (!testing_support::wait_until([&] {
          review = control->current();
          return review && review->tool == tool;
        }))
      return false;
    return control->answer(review->key, allow);
  }

  std::shared_ptr<RoundsProvider> provider;
  World world;
  std::filesystem::path work;
  std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig> config;
  std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> control;
};

}  // namespace memory_tools_test
