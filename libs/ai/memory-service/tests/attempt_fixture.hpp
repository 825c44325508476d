/*
 * Lets a test take an answer attempt through its stages by hand, against a real Memory whose model
 * is a script. World::turn builds a user message and a matching captured attempt without
 * committing either; admitted queues it, and running also marks it as started. Tests then check
 * the outcome through the events World has collected or through the deltas read back from the
 * stored nodes.
 */
#pragma once
// Shared pieces of the answer-attempt tests: a memory with model access on a
// runtime (real or manual clock) in a temporary folder, a live conversation,
// captured attempts for new user messages that pass the scope check, a
// scripted model provider, and a recorder of "attempt.changed" events.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <brenvik_protocol/approval.hpp>
#include <brenvik_protocol/identity.hpp>
#include <memory_domain/dag/attempt.hpp>
#include <memory_domain/dag/ledger.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>
#include <ostrel_request_phases/admission.hpp>
#include <platform/async/runtime.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_service/memory.hpp"
#include "memory_service/memory/attempt_observer.hpp"
#include "memory_service/memory/attempts.hpp"
#include "service_fixture.hpp"

namespace memory_service::attempt_fixture {

namespace ar = brenvik_message::attempt_record;
namespace sr = brenvik_message::session_record;
namespace md = memory_domain;
namespace payload = memory_domain::dag::payload;
using memory::attempts::AttemptView;
using error::ServiceError;
using memory::Memory;

// Shared by the configuration, the captured scope and the scripted answer, so that model and
// provider agree wherever they are compared.
inline constexpr std::string_view kModel = "test-model";
inline constexpr std::string_view kProvider = "openai-compatible";

// Compares the whole message, not a part of it. On a mismatch it shows the phase reached or the
// actual message.
inline ::testing::AssertionResult failed_with(const Memory::AttemptResult& result, std::string_view text) {
  if (result) return ::testing::AssertionFailure() << "succeeded in phase " << ar::text(result->phase());
  if (result.error().message() != text) return ::testing::AssertionFailure() << "failed with " << result.error().message();
  return ::testing::AssertionSuccess();
}

// Every stage on the test model.
inline md::config::MemoryConfig test_config() {
  md::config::MemoryConfig c;
  // The loop runs over pointers so that the stages of c itself are changed, not copies of them.
  for (auto* m : {&c.observer, &c.reflector, &c.promoter, &c.responder, &c.summariser}) {
    m->model = std::string(kModel);
    m->effort = "low";
  }
  return c;
}

// The test configuration answering in one model call: no turn tools (short-
// term memory off) and no wiki to search.
inline md::config::MemoryConfig one_call_config() {
  md::config::MemoryConfig c = test_config();
  c.short_term.enabled = false;
  return c;
}

// The identity the native provider's configured key issues requests with.
inline std::string configured_identity() {
  // Derived from the same "configured" source that World::turn writes into the scope, so the two
  // belong together.
  auto derived = ostrel_request_phases::admission::derive("configured", std::nullopt);
  return derived ? derived->identity : std::string();
}

// Answers every call with a script: deltas, then the response built by
// `respond` (text, model and evidence of a finished answer by default).
class ScriptedProvider final : public memory_llm::LlmProvider {
 public:
  using Script = std::function<memory_llm::LlmResult(memory_llm::stream_observer::StreamObserver&,
                                                     const platform::async::CancellationToken&)>;
  // An empty script stands for the default answer, "Hello" followed by " there".
  explicit ScriptedProvider(Script script = {}) : script_(std::move(script)) {}
  // May be called while a request runs: that call keeps the script it copied, and the next one
  // uses the new script.
  void set(Script script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }
  // Counts streamed calls, including those the observer's checkpoint then refuses, since the count
  // goes up first.
  int calls() const { return calls_.load(); }
  platform::json::Value status() const override { return platform::json::Object{}; }

  // A finished answer streamed as `deltas`.
  static memory_llm::LlmResult answer(memory_llm::stream_observer::StreamObserver& observer,
                                      const std::vector<std::string>& deltas) {
    memory_llm::LlmResponse response;
    for (const auto& delta : deltas) {
      // Each delta is shown to the observer before it joins the text. If the observer refuses one,
      // the answer ends there with its error and no response is returned.
      if (auto seen = observer.observe(std::string_view(delta)); !seen) return tl::unexpected(seen.error());
      response.text += delta;
    }
    // Marks the answer as finished normally; a script that needs an unfinished one must build its
    // own response.
    response.completion = memory_llm::CompletionEvidence{std::string(kProvider), brenvik_message::stream::FinishReason::Stop};
    response.model = std::string(kModel);
    response.usage = {10, 4, 0};
    return response;
  }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    // Plain calls fail on purpose, so code that does not stream shows up in a test.
    return tl::unexpected(memory_llm::LlmError::unavailable("only streamed calls"));
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest&,
                                                      memory_llm::stream_observer::StreamObserver& observer,
                                                      const platform::async::CancellationToken& token,
                                                      platform::async::Deadline) const override {
    calls_.fetch_add(1);
    if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(checked.error());
    Script script;
    {
      const std::lock_guard lock(mutex_);
      // Copied under the lock and run after it is released, so a script may take its time or call
      // set itself without blocking.
      script = script_;
    }
    if (!script) return answer(observer, {"Hello", " there"});
    return script(observer, token);
  }

 private:
  // Mutable because the provider's call methods are const, yet must lock and count.
  mutable std::mutex mutex_;
  Script script_;
  mutable std::atomic<int> calls_{0};
};

// A memory with model access on its own runtime, and one live conversation.
class World {
 public:
  // Builds the memory in the temporary folder, starts its conversation and subscribes to events
  // last. Pass a clock to control time and a configuration to change the stages.
  explicit World(memory_llm::LlmProviderHandle provider = std::make_shared<ScriptedProvider>(),
                 const platform::async::Clock* clock = nullptr, md::config::MemoryConfig config = test_config())
      : runtime_(options(clock)), provider_(std::move(provider)) {
    auto meta = md::memory::MemoryMeta::create("mem_1", "Notes", std::move(config));
    // No runner is supplied, only the runtime handle; these tests drive attempts themselves.
    auto created = Memory::create(fixture::new_store(dir_.path() / "mem_1", meta), provider_, meta,
                                  memory::Assembly{nullptr, runtime_.handle()});
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
    memory_.emplace(std::move(*created));
    conversation_ = start_conversation();
    events_ = std::make_shared<Events>(memory().events()->subscribe_live());
  }

  const Memory& memory() const { return *memory_; }
  const std::string& conversation() const { return conversation_; }
  const std::filesystem::path& folder() const { return dir_.path(); }
  std::filesystem::path memory_folder() const { return dir_.path() / "mem_1"; }
  platform::async::RuntimeHandle runtime() const { return runtime_.handle(); }
  // Null when the World was given a provider of another type.
  ScriptedProvider* scripted() const { return dynamic_cast<ScriptedProvider*>(provider_.get()); }

  // Returns the id the ledger assigned, read from the committed value. The new conversation does
  // not replace the default one that turn uses.
  std::string start_conversation(std::string source = "live") {
    auto started = memory().commit(payload::ConversationStarted{"Chat", std::move(source), std::nullopt, std::nullopt});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    return std::string(started->value.find("id")->string());
  }

  // A new user message of `conversation` and the attempt that answers it.
  struct Turn {
    ar::CapturedAttempt captured;
    sr::MessageWithParts input;
  };
  // Numbers run across conversations: the first call makes "att_1", "req_1" and "msg_answer_1",
  // the second "att_2" and so on. Nothing is committed here, so a test can alter the captured
  // attempt before admitting it.
  Turn turn(std::string text = "What did I say?", std::optional<std::string> conversation = std::nullopt) {
    const int n = ++turns_;
    const std::string conversation_id = conversation.value_or(conversation_);
    sr::UserMessage user = sr::UserMessage::create(conversation_id, "default",
                                                   sr::ModelRef{std::string(kProvider), std::string(kModel)});
    // Matches the scope's input_id below, not its turn_id, which is "turn_1" for the first call.
    user.turn_id = "input_" + std::to_string(n);
    // Copied because user is moved into the message, while the text part and the scope still need
    // its id.
    const std::string user_id = user.id;
    sr::MessageWithParts input{sr::Message(std::move(user)),
                               {sr::MessagePart(sr::TextPart::create(conversation_id, user_id, std::move(text)))}};
    Turn t;
    t.input = input;
    auto& c = t.captured;
    c.attempt.id = "att_" + std::to_string(n);
    c.attempt.model = std::string(kModel);
    c.attempt.binding = {"ostrel", "acct-1"};
    c.scope.memory_id = memory().id();
    c.scope.conversation_id = conversation_id;
    c.scope.request_id = "req_" + std::to_string(n);
    c.scope.user_message_id = user_id;
    c.scope.assistant_message_id = "msg_answer_" + std::to_string(n);
    c.scope.input.input_id = "input_" + std::to_string(n);
    c.scope.input.turn_id = "turn_" + std::to_string(n);
    // Computed from the same message that admitted later passes in. A test that changes the input
    // must compute it again if the two are to match.
    c.scope.input_fingerprint = *md::dag::attempt::input_fingerprint(input);
    // The heads as of this call; a commit made between turn and admitted is not among them.
    c.scope.heads = memory().dag_heads();
    c.scope.authority.provider = std::string(kProvider);
    c.scope.authority.model = std::string(kModel);
    c.scope.authority.route = route_;
    c.scope.authority.credential_source = "configured";
    c.scope.authority.credential_identity = configured_identity();
    EXPECT_TRUE(c.validate_scope()) << "the fixture attempt must pass the scope check";
    return t;
  }
  // Applies to turns made afterwards; those already built keep their route.
  void set_route(std::string route) { route_ = std::move(route); }

  // Admits a turn's attempt ("Queued").
  AttemptView admitted(const Turn& t) {
    auto view = memory().admit_attempt(t.captured, &t.input);
    EXPECT_TRUE(view.has_value()) << (view ? "" : view.error().message());
    return *view;
  }
  // Admits and starts a turn's attempt ("Running").
  AttemptView running(const Turn& t) {
    AttemptView view = admitted(t);
    // Commits the start straight to the ledger, with the revision from admission, so no model call
    // is made.
    auto started = memory().ledger()->commit(payload::AttemptExecutionStarted{
        view.id(), view.state.revision, memory().config(), memory().dag_heads()});
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message());
    // Read again, because the view from admission still shows the state before the start.
    return *memory().attempt(view.id());
  }

  // The phases of the "attempt.changed" events seen so far, in order.
  std::vector<std::string> changed_phases() { return events_->phases(); }
  std::vector<md::events::Payload> changed_events() { return events_->changed(); }

 private:
  // Gathers "attempt.changed" payloads from a live subscription. Events are fetched only when a
  // test asks, and each request returns the full list so far, not just the new ones.
  class Events {
   public:
    explicit Events(platform::async::broadcast::Receiver<md::events::Event> receiver) : receiver_(std::move(receiver)) {}
    std::vector<md::events::Payload> changed() {
      drain();
      return changed_;
    }
    std::vector<std::string> phases() {
      std::vector<std::string> out;
      for (const auto& event : changed()) out.emplace_back(event.find("phase")->string());
      return out;
    }

   private:
    // Takes what is ready without waiting. A lagged receiver has lost events but can go on, so
    // reading continues; any other error, such as an empty channel, ends the round.
    void drain() {
      for (;;) {
        auto event = receiver_.try_recv();
        if (!event) {
          if (event.error().kind == platform::async::broadcast::RecvError::Kind::kLagged) continue;
          return;
        }
        if (event->type == "attempt.changed") changed_.push_back(event->payload);
      }
    }
    platform::async::broadcast::Receiver<md::events::Event> receiver_;
    std::vector<md::events::Payload> changed_;
  };

  static platform::async::RuntimeOptions options(const platform::async::Clock* clock) {
    platform::async::RuntimeOptions o;
    // Without a clock the runtime keeps its default one.
    if (clock) o.clock = clock;
    return o;
  }

  // Members are destroyed in reverse order: the memory goes before the runtime it works on, and
  // the folder is removed last, so keep this order.
  testing_support::TempDir dir_;
  platform::async::Runtime runtime_;
  memory_llm::LlmProviderHandle provider_;
  std::optional<Memory> memory_;
  std::string conversation_;
  std::shared_ptr<Events> events_;
  std::string route_ = "route-1";
  int turns_ = 0;
};

// The "attempt_progress" deltas stored for an attempt, in ledger order.
inline std::vector<std::string> stored_deltas(const std::filesystem::path& folder) {
  // Reads the nodes back from the memory's folder instead of asking the open Memory, so it shows
  // what was really stored.
  std::vector<std::string> out;
  for (const auto& node : fixture::stored_nodes(folder))
    if (const auto* progress = std::get_if<payload::AttemptProgress>(&node.payload)) out.push_back(progress->delta);
  return out;
}

// An approval asked for `part`, a `bash` call "call_1" with empty arguments.
inline brenvik_protocol::approval::ToolApproval bash_approval(const sr::ToolPart& part) {
  // Gets a new id on each call but is tied to the part through tool_part_id. The remaining values
  // are fixed, so a test can compare against them.
  brenvik_protocol::approval::ToolApproval approval;
  approval.id = brenvik_protocol::identity::Identifier::message();
  approval.tool_part_id = part.id;
  approval.request.id = "call_1";
  approval.request.tool = "bash";
  approval.request.action = "execute";
  approval.request.details = platform::json::Object{};
  approval.original_input = platform::json::Object{};
  platform::json::Object declaration;
  declaration.insert_or_assign("name", "bash");
  declaration.insert_or_assign("parameters", platform::json::Object{});
  approval.declaration = platform::json::Value(std::move(declaration));
  approval.source_identity = "msg_source";
  return approval;
}

}  // namespace memory_service::attempt_fixture
