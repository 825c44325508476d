// The answer attempt runner end to end: through the hosted provider on the
// loopback model server, and on a scripted provider for the admission
// refusals, the completion evidence, stops, cancellation and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/wait.hpp>

#include "attempt_fixture.hpp"
#include "memory_service/memory/attempt_tools.hpp"

namespace memory_service {
namespace {

using namespace attempt_fixture;
namespace answers = testing_support::model_server::answers;
using memory::attempt_observer::AttemptOutputNotice;
using testing_support::model_server::ModelServer;

// The hosted provider bound to {ostrel, acct-1} over the native route of the
// loopback server (a configured key), and that route.
struct Hosted {
  std::unique_ptr<ModelServer> server = ModelServer::start();
  brenvik_provider::LanguageModelHandle model;
  memory_llm::LlmProviderHandle provider;
  std::string route;

  Hosted() {
    brenvik_message::model::ModelInfo info;
    info.id = std::string(kModel);
    info.provider_id = std::string(kProvider);
    info.name = std::string(kModel);
    auto built = brenvik_provider::openai_compatible::OpenAICompatibleProvider::build(
        {server->base_url(), info, std::optional<std::string>("test-key"), {}}, true);
    EXPECT_TRUE(built) << (built ? "" : built.error().message());
    model = *built;
    route = *model->native_route_identity();
    provider = std::make_shared<memory_provider_ostrel::OstrelProvider>(ar::Binding{"ostrel", "acct-1"}, model);
  }
};

std::vector<std::string> kinds(const World& world) {
  std::vector<std::string> out;
  for (auto kind : fixture::kinds_of(fixture::stored_nodes(world.memory_folder()))) out.emplace_back(kind);
  return out;
}

TEST(AttemptRun, AnswersThroughTheHostedProvider) {
  Hosted hosted;
  World world(hosted.provider);
  world.set_route(hosted.route);
  hosted.server->enqueue_chat(
      answers::stream({answers::tool_call(0, "call_1", "get_turns", "{\"start\":1,\"end\":1}"),
                       answers::finish("tool_calls"), answers::usage(5, 1)}));
  hosted.server->enqueue_chat(answers::stream(
      {answers::text("Hel"), answers::text("lo"), answers::text(" there"), answers::finish("stop"), answers::usage(12, 3)}));

  auto turn = world.turn("Say hello");
  std::mutex mutex;
  std::vector<AttemptOutputNotice> notices;
  std::vector<bool> readable;
  const Memory& memory = world.memory();
  auto answered = memory.run_attempt_with_owned_tools(turn.captured, turn.input, {}, [&](AttemptOutputNotice notice) {
    bool found = false;
    for (const auto& head : memory.dag_summaries()) found = found || head.id == notice.node;
    const std::lock_guard lock(mutex);
    readable.push_back(found);
    notices.push_back(std::move(notice));
  });
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Completed);
  EXPECT_EQ(answered->state.partial, "Hello there");
  EXPECT_EQ(answered->state.captured.attempt.usage, (ar::Usage{17, 4}));
  // Two for the answer; the turn summary the completion schedules may have
  // sent its own request by now.
  EXPECT_GE(hosted.server->requests().size(), 2u);
  EXPECT_LE(hosted.server->requests().size(), 3u);

  ASSERT_FALSE(notices.empty());
  std::string streamed;
  for (const auto& n : notices) streamed += n.delta.value_or("");
  EXPECT_EQ(streamed, "Hello there");
  for (bool r : readable) EXPECT_TRUE(r);

  // The answer's record, then its note.
  const auto stored = kinds(world);
  ASSERT_GE(stored.size(), 2u);
  EXPECT_EQ(stored[stored.size() - 2], "attempt_completed");
  EXPECT_EQ(stored.back(), "message_notes");
  const auto* answer = world.memory().state().read([&](const md::state::MemoryState& s) {
    const auto* m = s.message(turn.captured.scope.assistant_message_id);
    return m ? &*m : nullptr;
  });
  ASSERT_NE(answer, nullptr);

  auto snapshot = world.memory().state().snapshot();
  const auto* message = snapshot.message(turn.captured.scope.assistant_message_id);
  ASSERT_NE(message, nullptr);
  EXPECT_EQ(message->content, "Hello there");
  ASSERT_TRUE(message->canonical);
  const auto& parts = message->canonical->parts;
  ASSERT_EQ(parts.size(), 1u);
  const auto* text = parts.back().get_if<sr::TextPart>();
  ASSERT_NE(text, nullptr);
  std::vector<std::string> keys;
  for (const auto& member : text->metadata->object()) keys.push_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"cost_known", "execution", "recall"}));
  ASSERT_TRUE(message->usage && message->usage->find("responder"));
  EXPECT_EQ(message->usage->find("responder")->calls, 2u);
  ASSERT_TRUE(message->lookups.has_value());
  EXPECT_EQ(message->lookups->size(), 1u);

  const auto phases = world.changed_phases();
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "Queued");
  EXPECT_EQ(phases[1], "Running");
  EXPECT_EQ(phases.back(), "Completed");
  for (std::size_t i = 1; i + 1 < phases.size(); ++i) EXPECT_EQ(phases[i], "Running");
}

TEST(AttemptRun, AnotherIssuingCredentialSendsNothing) {
  Hosted hosted;
  World world(hosted.provider);
  world.set_route(hosted.route);
  auto turn = world.turn();
  turn.captured.scope.authority.credential_identity = std::string(64, 'f');
  auto answered = world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {});
  // The connection asks the attempt's gate, which refuses ("Actual issuing
  // credential does not match captured execution"); the provider reports
  // the refusal in its own words.
  ASSERT_FALSE(answered.has_value());
  EXPECT_TRUE(hosted.server->requests().empty());
  EXPECT_EQ(world.memory().attempt(turn.captured.attempt.id)->phase(), ar::Phase::Failed);
}

TEST(AttemptRun, AdmissionRefusalsWriteNothing) {
  const struct {
    std::string_view name;
    std::function<void(World&, World::Turn&, std::optional<sr::MessageWithParts>&, bool& factory)> setup;
    std::string_view text;
  } cases[] = {
      {"another memory", [](World&, World::Turn& t, auto&, bool&) { t.captured.scope.memory_id = "mem_2"; },
       "Attempt belongs to another memory"},
      {"tools chosen without a factory", [](World&, World::Turn& t, auto&, bool&) { t.captured.attempt.tools.web_search = true; },
       "External tool execution is not integrated yet"},
      {"a factory without tools", [](World&, World::Turn&, auto&, bool& factory) { factory = true; },
       "External tools are disabled for this attempt"},
      {"file tools without a folder are no tools", [](World&, World::Turn& t, auto&, bool& factory) {
         t.captured.attempt.tools.edits = true;
         factory = true;
       },
       "External tools are disabled for this attempt"},
      {"no input", [](World&, World::Turn&, auto& input, bool&) { input.reset(); }, "Missing attempt input"},
      {"a non-text part",
       [](World&, World::Turn& t, auto& input, bool&) {
         input->parts.push_back(sr::MessagePart(
             sr::ReasoningPart::create(t.captured.scope.conversation_id, input->message.id(), "thinking")));
         t.captured.scope.input_fingerprint = *md::dag::attempt::input_fingerprint(*input);
       },
       "Retained media execution is not integrated yet"},
      {"another open turn", [](World& w, World::Turn&, auto&, bool&) { (void)w.admitted(w.turn()); },
       "Another turn is active in this memory"},
      {"an unknown conversation", [](World&, World::Turn& t, auto&, bool&) { t.captured.scope.conversation_id = "conv_gone"; },
       "conversation conv_gone not found"},
      {"an imported conversation",
       [](World& w, World::Turn& t, auto& input, bool&) {
         World::Turn other = w.turn("hi", w.start_conversation("claude"));
         t = other;
         input = other.input;
       },
       "imported conversations are read-only; start a new chat instead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World world(std::make_shared<ScriptedProvider>(), nullptr, one_call_config());
    World::Turn turn = world.turn();
    std::optional<sr::MessageWithParts> input = turn.input;
    bool factory = false;
    c.setup(world, turn, input, factory);
    const auto nodes = fixture::stored_nodes(world.memory_folder()).size();
    Memory::ToolOwnerFactory make;
    if (factory)
      make = [](memory::attempt_observer::AttemptObserver, platform::async::CancellationToken) {
        return platform::async::Future<error::Result<memory::attempt_tools::AttemptToolOwner>>();
      };
    auto answered = world.memory().run_attempt_with_owned_tools(turn.captured, input, {}, {}, std::move(make));
    EXPECT_TRUE(failed_with(answered, c.text));
    EXPECT_EQ(fixture::stored_nodes(world.memory_folder()).size(), nodes);
    EXPECT_EQ(world.scripted()->calls(), 0);
  }
}

TEST(AttemptRun, UnconfiguredModelAccessIsRefused) {
  World world(std::make_shared<ScriptedProvider>(), nullptr, md::config::MemoryConfig::unconfigured());
  auto turn = world.turn();
  EXPECT_TRUE(failed_with(world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {}),
                          "Connect model access before processing this memory"));
}

TEST(AttemptRun, RepeatsAnswerWithTheEarlierOutcome) {
  World world(std::make_shared<ScriptedProvider>(), nullptr, one_call_config());
  auto turn = world.turn();
  auto first = world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->phase(), ar::Phase::Completed);
  auto again = world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(world.scripted()->calls(), 1);

  // Left running by a process that is gone: interrupted, not run again.
  World::Turn orphan = world.turn();
  AttemptView running = world.running(orphan);
  auto resubmitted = world.memory().run_attempt_with_owned_tools(orphan.captured, orphan.input, {});
  ASSERT_TRUE(resubmitted.has_value()) << resubmitted.error().message();
  EXPECT_EQ(resubmitted->phase(), ar::Phase::Interrupted);
  EXPECT_EQ(resubmitted->state.revision, running.state.revision + 1);
  EXPECT_EQ(world.scripted()->calls(), 1);
}

TEST(AttemptRun, ReopensAnEndedConversation) {
  World world(std::make_shared<ScriptedProvider>(), nullptr, one_call_config());
  ASSERT_TRUE(world.memory().end_active(std::nullopt, false).has_value());
  auto turn = world.turn();
  auto answered = world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {});
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Completed);
  const auto* conversation = world.memory().state().read([&](const md::state::MemoryState& s) {
    return s.conversation(world.conversation());
  });
  ASSERT_NE(conversation, nullptr);
}

TEST(AttemptRun, ExecutionNeedsTheLatestUserInput) {
  World world(std::make_shared<ScriptedProvider>(), nullptr, one_call_config());
  auto turn = world.turn();
  (void)world.admitted(turn);
  ASSERT_TRUE(world.memory()
                  .commit(payload::Message{world.conversation(), md::models::Speaker::kUser, "later", std::nullopt, true})
                  .has_value());
  EXPECT_TRUE(failed_with(world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {}),
                          "invalid memory change: Attempt is not the latest user input"));
  EXPECT_EQ(world.memory().attempt(turn.captured.attempt.id)->phase(), ar::Phase::Failed);
  EXPECT_EQ(world.scripted()->calls(), 0);
}

TEST(AttemptRun, CancelledBeforeExecutionStopsWithoutAModelCall) {
  World world(std::make_shared<ScriptedProvider>(), nullptr, one_call_config());
  auto turn = world.turn();
  platform::async::CancellationToken cancel;
  cancel.cancel();
  auto answered = world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, cancel);
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Stopped);
  EXPECT_EQ(world.scripted()->calls(), 0);
}

// ---- completion evidence ------------------------------------------------------

TEST(AttemptRun, CompletionEvidenceIsChecked) {
  using brenvik_message::stream::FinishReason;
  const struct {
    std::string_view name;
    std::function<void(memory_llm::LlmResponse&)> change;
    std::string_view text;
  } cases[] = {
      {"no evidence", [](auto& r) { r.completion.reset(); }, "Missing model completion evidence"},
      {"max tokens", [](auto& r) { r.completion->finish = FinishReason::MaxTokens; }, "Model did not finish an answer"},
      {"tool use", [](auto& r) { r.completion->finish = FinishReason::ToolUse; }, "Model did not finish an answer"},
      {"tool calls left", [](auto& r) { r.tool_calls.push_back({"c1", "search", platform::json::Object{}}); },
       "Model outcome conflicts with captured execution"},
      {"another model", [](auto& r) { r.model = "other-model"; }, "Model outcome conflicts with captured execution"},
      {"another provider", [](auto& r) { r.completion->provider = "other"; },
       "Model outcome conflicts with captured execution"},
      {"a count past 32 bits", [](auto& r) { r.usage.reasoning_tokens = std::uint64_t{1} << 32; },
       "Canonical token count overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto provider = std::make_shared<ScriptedProvider>([&](auto& observer, auto&) {
      auto response = ScriptedProvider::answer(observer, {"partial answer"});
      if (response) c.change(*response);
      return response;
    });
    World world(provider, nullptr, one_call_config());
    auto turn = world.turn();
    auto answered = world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {});
    EXPECT_TRUE(failed_with(answered, c.text));
    auto view = world.memory().attempt(turn.captured.attempt.id);
    EXPECT_EQ(view->phase(), ar::Phase::Failed);
    EXPECT_EQ(view->state.captured.attempt.error, "Response execution did not complete");
    EXPECT_EQ(view->state.partial, "partial answer");  // flushed before the checks
  }
}

TEST(AttemptRun, ACompletedAnswerWithoutToolsHasOneTextPartAndItsNote) {
  auto provider = std::make_shared<ScriptedProvider>([](auto& observer, auto&) {
    auto response = ScriptedProvider::answer(observer, {"abc"});
    return response;
  });
  World world(provider, nullptr, one_call_config());
  auto turn = world.turn();
  auto answered = world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {});
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  const auto nodes = fixture::stored_nodes(world.memory_folder());
  const auto* completed = std::get_if<payload::AttemptCompleted>(&nodes[nodes.size() - 2].payload);
  ASSERT_NE(completed, nullptr);
  ASSERT_EQ(completed->record->parts.size(), 1u);
  EXPECT_EQ(completed->record->message.id(), turn.captured.scope.assistant_message_id);
  const auto* assistant = completed->record->message.assistant();
  ASSERT_NE(assistant, nullptr);
  EXPECT_EQ(assistant->finish, "stop");
  EXPECT_EQ(assistant->tokens.input, 10u);
  const auto* notes = std::get_if<payload::MessageNotes>(&nodes.back().payload);
  ASSERT_NE(notes, nullptr);
  ASSERT_EQ(notes->notes.size(), 1u);
  EXPECT_EQ(notes->notes[0].charge->calls, 1u);
  EXPECT_EQ(notes->notes[0].charge->stage, "responder");
  EXPECT_TRUE(notes->notes[0].lookups->empty());
  EXPECT_GT(*notes->notes[0].context_tokens, 0u);
}

// An answer that outgrows what one attempt keeps stops with a sentence that
// says so, and what was streamed before stays in the failed attempt.
TEST(AttemptRun, AnAnswerPastOneMebibyteFailsAndKeepsWhatCameBefore) {
  const std::string chunk(64 * 1024, 'x');
  auto provider = std::make_shared<ScriptedProvider>([&chunk](auto& observer, auto&) {
    return ScriptedProvider::answer(observer, std::vector<std::string>(17, chunk));
  });
  World world(provider, nullptr, one_call_config());
  auto turn = world.turn();
  auto answered = world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {});
  ASSERT_FALSE(answered.has_value());
  EXPECT_EQ(answered.error().message(), "The answer was longer than 1 MiB; the part before that is kept.");
  auto view = world.memory().attempt(turn.captured.attempt.id);
  ASSERT_TRUE(view);
  EXPECT_EQ(view->phase(), ar::Phase::Failed);
  EXPECT_EQ(view->state.partial.size(), std::size_t{1024 * 1024});
  EXPECT_EQ(view->state.partial, std::string(1024 * 1024, 'x'));
}

// ---- stops -----------------------------------------------------------------------

TEST(AttemptRun, AStopWhileTheModelStallsReturnsTheStoppedView) {
  Hosted hosted;
  World world(hosted.provider, nullptr, one_call_config());
  world.set_route(hosted.route);
  auto reply = answers::stream({answers::text("Hel")});
  reply.chunks.pop_back();  // no "[DONE]": the stream stalls after the first piece
  reply.end = testing_support::model_server::Reply::End::kStall;
  hosted.server->enqueue_chat(reply);

  auto turn = world.turn();
  std::atomic<int> notices{0};
  auto running = std::async(std::launch::async, [&] {
    return world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {},
                                                       [&](AttemptOutputNotice) { notices.fetch_add(1); });
  });
  ASSERT_TRUE(testing_support::wait_until([&] { return notices.load() == 1; }));
  auto stopped = world.memory().stop_attempt(turn.captured.attempt.id);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(stopped->phase(), ar::Phase::Stopped);
  // The run (and its responder task) ends while the server still stalls.
  auto answered = running.get();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(*answered, *stopped);
  EXPECT_EQ(answered->state.partial, "Hel");
  hosted.server->release_stalls();
}

TEST(AttemptRun, CancellingTheCallersTokenMidAnswerRecordsStopped) {
  testing_support::Event streaming;
  testing_support::Event release;
  auto provider = std::make_shared<ScriptedProvider>([&](auto& observer, const platform::async::CancellationToken& token) {
    (void)observer.observe(std::string_view("so far"));
    (void)observer.observe(std::string_view(" and on"));
    streaming.set();
    (void)token.cancelled();
    return tl::expected<memory_llm::LlmResponse, memory_llm::LlmError>(
        tl::unexpected(memory_llm::LlmError::unavailable("cancelled")));
  });
  World world(provider, nullptr, one_call_config());
  auto turn = world.turn();
  platform::async::CancellationToken cancel;
  auto running = std::async(std::launch::async, [&] {
    return world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, cancel);
  });
  ASSERT_TRUE(streaming.wait());
  cancel.cancel();
  auto answered = running.get();
  ASSERT_TRUE(answered.has_value()) << answered.error().message();
  EXPECT_EQ(answered->phase(), ar::Phase::Stopped);
  // The first words went at once; what came close behind was buffered, never shown.
  EXPECT_EQ(answered->state.partial, "so far");
}

TEST(AttemptRun, StopAndAdmissionRacesNeverLeaveAnAttemptOpen) {
  World world(std::make_shared<ScriptedProvider>(), nullptr, one_call_config());
  // Each round lands the stop at another point, from before the admission to
  // after the answer; a whole answer costs a few synced commits, so the
  // rounds are kept to what covers those points.
  for (int round = 0; round < 60; ++round) {
    auto turn = world.turn();
    auto running = std::async(std::launch::async, [&] {
      return world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {});
    });
    // The stop lands anywhere from before the admission to after the answer.
    for (int i = 0; i < round % 13; ++i) std::this_thread::yield();
    auto stopped = world.memory().stop_attempt(turn.captured.attempt.id);
    if (!stopped) {
      EXPECT_EQ(stopped.error().message(), "Attempt not found");
    }
    auto answered = running.get();
    ASSERT_TRUE(answered.has_value()) << answered.error().message();
    auto view = world.memory().attempt(turn.captured.attempt.id);
    ASSERT_TRUE(view.has_value());
    ASSERT_FALSE(memory::attempts::is_open(view->phase())) << "round " << round;
    EXPECT_EQ(*view, *answered);
  }
}

TEST(AttemptRun, ShutdownWhileStreamingEndsTheTurnAndWritesNothingMore) {
  Hosted hosted;
  World world(hosted.provider, nullptr, one_call_config());
  world.set_route(hosted.route);
  auto reply = answers::stream({answers::text("Hel")});
  reply.chunks.pop_back();
  reply.end = testing_support::model_server::Reply::End::kStall;
  hosted.server->enqueue_chat(reply);

  auto turn = world.turn();
  std::atomic<int> notices{0};
  auto running = std::async(std::launch::async, [&] {
    return world.memory().run_attempt_with_owned_tools(turn.captured, turn.input, {},
                                                       [&](AttemptOutputNotice) { notices.fetch_add(1); });
  });
  ASSERT_TRUE(testing_support::wait_until([&] { return notices.load() == 1; }));
  world.memory().shutdown();
  const auto nodes = fixture::stored_nodes(world.memory_folder()).size();
  auto answered = running.get();
  EXPECT_TRUE(failed_with(answered, "memory mem_1 is shut down"));
  EXPECT_EQ(fixture::stored_nodes(world.memory_folder()).size(), nodes);
  hosted.server->release_stalls();
}

}  // namespace
}  // namespace memory_service
