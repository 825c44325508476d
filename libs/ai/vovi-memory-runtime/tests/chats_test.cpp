// Memory turns through the attempt runner, the chat projections and
// commands, titles, and renaming memories and forgetting facts.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <brenvik_provider/openai_compatible.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_storage/store.hpp>
#include <memory_provider_ostrel/provider.hpp>
#include <ostrel_request_phases/admission.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/wait.hpp>

#include "runtime_fixture.hpp"
#include "vovi_memory_runtime/request.hpp"

namespace vovi_memory_runtime::testing_fixture {
namespace {

namespace ar = brenvik_message::attempt_record;
namespace sr = brenvik_message::session_record;
namespace payload = memory_domain::dag::payload;
namespace answers = testing_support::model_server::answers;
using commands::ChatRef;
using testing_support::model_server::ModelServer;

// A failed derivation gives an empty string here instead of a test failure, so the mismatch would
// only show up in the turn that uses it.
std::string configured_identity() {
  auto derived = ostrel_request_phases::admission::derive("configured", std::nullopt);
  return derived ? derived->identity : std::string();
}

// Answers every streamed call with "Hello" and " there", or with `reply`.
class AnsweringModel final : public memory_llm::LlmProvider {
 public:
  platform::json::Value status() const override { return platform::json::Object{}; }
  // Sets the text for both plain and streamed calls. It stays in force until replaced, while a
  // failure set by fail_next is used up by one streamed call.
  void answer_with(std::string text) {
    const std::lock_guard lock(mutex_);
    reply_ = std::move(text);
  }
  // Counts plain and streamed calls together. Both count before doing anything else, so a call
  // that ends in an error is included.
  int calls() const { return calls_.load(); }
  // Fails the next streamed call with `text`.
  void fail_next(std::string text) {
    // Only the streamed path reads this, so a plain call made in between neither fails nor uses it
    // up.
    const std::lock_guard lock(mutex_);
    failure_ = std::move(text);
  }

 protected:
  // The plain path ignores the request, never fails, and sets no completion evidence or usage,
  // unlike the streamed one.
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const CancellationToken&,
                                    platform::async::Deadline) const override {
    calls_.fetch_add(1);
    memory_llm::LlmResponse response;
    {
      // The lock covers only the copy of the reply. A test may change the reply from its own
      // thread while a call is running.
      const std::lock_guard lock(mutex_);
      response.text = reply_;
    }
    response.model = std::string(kModel);
    return response;
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest&,
                                                      memory_llm::stream_observer::StreamObserver& observer,
                                                      const CancellationToken&, platform::async::Deadline) const override {
    calls_.fetch_add(1);
    // The observer is asked before the pending failure is taken, so a call it ends here leaves
    // that failure for the next streamed call.
    if (auto checked = observer.checkpoint(); !checked) return tl::unexpected(checked.error());
    std::string text;
    {
      const std::lock_guard lock(mutex_);
      // The exchange empties the slot under the lock, so exactly one streamed call fails even if
      // two run at once. The call has already been counted by then.
      if (failure_) return tl::unexpected(memory_llm::LlmError::unavailable(*std::exchange(failure_, std::nullopt)));
      text = reply_;
    }
    // The whole reply reaches the observer as one piece, and the response below repeats the same
    // text. An error from the observer ends the call without a response.
    if (auto seen = observer.observe(std::string_view(text)); !seen) return tl::unexpected(seen.error());
    memory_llm::LlmResponse response;
    response.text = text;
    // The provider name is the same constant that execution() puts in the authority, so the
    // evidence and the captured turn agree on who answered.
    response.completion = memory_llm::CompletionEvidence{std::string(kProvider), brenvik_message::stream::FinishReason::Stop};
    response.model = std::string(kModel);
    response.usage = {10, 4, 0};
    return response;
  }

 private:
  // Mutable, like the failure and the counter, because the provider's call methods are const yet
  // must lock, consume and count.
  mutable std::mutex mutex_;
  std::string reply_ = "Hello there";
  mutable std::optional<std::string> failure_;
  mutable std::atomic<int> calls_{0};
};

// Builds settings that match this fixture: provider and model are the constants the model above
// reports. Tests on the hosted provider must pass that provider's own route in place of the
// default.
capture::MemoryExecution execution(std::string route = "route-1") {
  capture::MemoryExecution e;
  e.binding = {"ostrel", "acct-1"};
  e.authority.provider = std::string(kProvider);
  e.authority.model = std::string(kModel);
  e.authority.route = std::move(route);
  e.authority.credential_source = "configured";
  e.authority.credential_identity = configured_identity();
  return e;
}

// A profile opened on `model`, its default memory configured for the test model.
struct World {
  // The parameter is moved into the member of the same name, so the body has to say this->model;
  // the bare name would be the emptied parameter. The order matters too: memory() looks up
  // memory_id, so the id must be set before the configuration is updated.
  explicit World(memory_llm::LlmProviderHandle model = std::make_shared<AnsweringModel>()) : model(std::move(model)) {
    runtime = profile.opened(this->model);
    EXPECT_TRUE(runtime);
    memory_id = *runtime->default_id(none());
    EXPECT_TRUE(memory().update_config(test_config()));
  }
  // Looks the memory up by id on each call instead of keeping a handle in the fixture.
  Memory memory() const { return *runtime->get(memory_id, none()); }
  // Works only for a world built on AnsweringModel. With another provider, such as the hosted one,
  // the reference cast throws std::bad_cast.
  AnsweringModel& answering() const { return dynamic_cast<AnsweringModel&>(*model); }

  // One turn run to its end; the task's output.
  tl::expected<AttemptView, std::string> send(std::optional<ChatRef> chat, std::string text,
                                              capture::MemoryExecution how = execution(),
                                              request::ToolHostFn host = {}) {
    // Runs in two steps: wait for the preparation, then join the task. A refused turn passes both,
    // since the refusal is the value inside each result and not a failure to receive it.
    auto turn = request::start_text_with_tools(runtime, memory_id, std::move(chat), std::move(text), std::move(how),
                                               std::move(host));
    auto prepared = turn.prepared.recv(none());
    EXPECT_TRUE(prepared);
    // Remembers the chat as soon as the turn is prepared, so it is known even when the model call
    // then fails. A refused turn leaves the previous chat in place.
    if (prepared && *prepared) last_chat = ChatRef{memory_id, (*prepared)->chat.conversation_id};
    auto joined = turn.task.join(none());
    EXPECT_TRUE(joined);
    // A failed join is turned into an error text of its own, so callers have a single error type
    // to check beside the turn's own refusals.
    return joined ? *joined : tl::unexpected(std::string("join failed"));
  }

  // Members are destroyed in reverse order, so the runtime handle goes before the model handle and
  // the profile it was opened from.
  Profile profile;
  memory_llm::LlmProviderHandle model;
  Runtime runtime;
  std::string memory_id;
  ChatRef last_chat;
};

// The hosted provider over the loopback model server, and its route.
struct Hosted {
  // Started by its initializer, before the constructor body runs, because the provider below is
  // built with the server's address.
  std::unique_ptr<ModelServer> server = ModelServer::start();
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
    // The route is read from the built provider and not written by hand, so that
    // execution(hosted.route) names the route this provider really has.
    route = *(*built)->native_route_identity();
    // The same binding that execution() carries, so a turn with the default settings fits this
    // provider.
    provider = std::make_shared<memory_provider_ostrel::OstrelProvider>(ar::Binding{"ostrel", "acct-1"}, *built);
  }
};

std::string text_of(const commands::SharedRecord& record) { return commands::record_text(*record); }

// ---- turns ---------------------------------------------------------------------------

TEST(Turn, ThePreparationArrivesBeforeTheModelIsAskedAndStopEndsTheStalledAnswer) {
  Hosted hosted;
  World world(hosted.provider);
  auto reply = answers::stream({answers::text("Hel")});
  reply.chunks.pop_back();  // no "[DONE]": the stream stalls after the first piece
  reply.end = testing_support::model_server::Reply::End::kStall;
  hosted.server->enqueue_chat(reply);

  auto turn = request::start_text_with_tools(world.runtime, world.memory_id, std::nullopt, "  Where is Oslo?  ",
                                             execution(hosted.route));
  // This wait turns the next check into one about order. The receive after it does not block, so
  // it finds a value only if the preparation was sent before the model was asked.
  ASSERT_TRUE(hosted.server->wait_for_requests(1));
  // Already there when the model server saw the request.
  auto prepared = turn.prepared.try_recv();
  ASSERT_TRUE(prepared);
  ASSERT_TRUE(*prepared) << prepared->error();
  const auto& view = (*prepared)->chat;
  // The prepared view shows the chat as it stood before this turn: no message and no attempt yet,
  // though the new chat already has its numbered title.
  EXPECT_TRUE(view.messages.empty());
  EXPECT_EQ(view.title, "Chat 1");
  EXPECT_FALSE(view.attempt);
  const ChatRef ref{world.memory_id, view.conversation_id};

  // Both ids come from the preparation, the only source for them while the task has not finished.
  auto stopped = world.runtime->stop(ref, (*prepared)->attempt_id, none());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(stopped->phase(), ar::Phase::Stopped);
  auto ended = turn.task.join(none());
  ASSERT_TRUE(ended && *ended) << (ended && !*ended ? ended->error() : "");
  EXPECT_EQ((*ended)->id(), (*prepared)->attempt_id);
  EXPECT_EQ((*ended)->phase(), ar::Phase::Stopped);
  // Released only after the join, so the turn must have ended through the stop and not because the
  // stream was let go.
  hosted.server->release_stalls();

  // The five ids are fresh and distinct; the text is kept untrimmed.
  const auto& scope = (*ended)->state.captured.scope;
  // A set drops duplicates, so a size of five proves that no two ids are equal. The input id is
  // left out because it equals the turn id, as checked below.
  std::set<std::string> ids{scope.user_message_id, scope.input.turn_id, (*ended)->id(), scope.request_id,
                            scope.assistant_message_id};
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(scope.input.input_id, scope.input.turn_id);
  for (const auto& id : ids) EXPECT_TRUE(id.starts_with("msg_")) << id;
  auto chat = world.runtime->chat(ref, none());
  ASSERT_TRUE(chat) << chat.error();
  ASSERT_FALSE(chat->messages.empty());
  EXPECT_EQ(text_of(chat->messages.front()), "  Where is Oslo?  ");
  // The id captured for the turn is the id of the stored message, which is what lets an attempt be
  // matched to the text it answers.
  EXPECT_EQ(chat->messages.front()->message.id(), scope.user_message_id);
  EXPECT_EQ(chat->attempt->id(), (*ended)->id());
}

TEST(Turn, RefusalsReachBothHandlesWithOneText) {
  World world;
  // A real, open chat, so that in the first two cases only the foreign memory id or the blank text
  // can be the reason for the refusal.
  auto chat = world.runtime->create_chat(world.memory_id, none());
  ASSERT_TRUE(chat);
  struct Case {
    const char* name;
    std::optional<ChatRef> chat;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases{
      {"another memory", ChatRef{"prj_other", chat->conversation_id}, "hi", "Conversation belongs to another memory"},
      {"blank text", *chat, " \n\t ", "Choose an open conversation and enter a message"},
      {"unknown conversation", ChatRef{world.memory_id, "conv_none"}, "hi", "Conversation not found in this memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started directly and not through send(), which hands back only the task's output, while the
    // refusal must be read from the preparation handle as well.
    auto turn = request::start_text_with_tools(world.runtime, world.memory_id, c.chat, c.text, execution());
    auto prepared = turn.prepared.recv(none());
    ASSERT_TRUE(prepared);
    ASSERT_FALSE(*prepared);
    EXPECT_EQ(prepared->error(), c.error);
    auto joined = turn.task.join(none());
    ASSERT_TRUE(joined);
    ASSERT_FALSE(*joined);
    EXPECT_EQ(joined->error(), c.error);
  }
  // Archived only after the table has run, since the blank text case needs the chat open. An
  // archived chat is refused with the same text as a blank message.
  ASSERT_TRUE(world.runtime->archive_chat(*chat, true, none()));
  auto archived = world.send(*chat, "hi");
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error(), "Choose an open conversation and enter a message");
  // Every refusal above, the archived chat included, came before the model was asked.
  EXPECT_EQ(world.answering().calls(), 0);
}

// A memory keeps the binding of its first answer; each later turn, whatever
// binding its settings name, carries the one chosen for what the memory holds.
TEST(Turn, EachTurnCarriesTheBindingChosenForWhatTheMemoryHolds) {
  using brenvik_message::attempt_record::Binding;
  World world;
  std::vector<std::optional<Binding>> seen;
  capture::MemoryExecution how = execution();
  // The settings are copied into each turn, but the lambda holds a reference, so all copies record
  // into the one vector. It keeps a held binding and picks account_first only when there is none.
  how.choose_binding = [&seen](const std::optional<Binding>& held,
                               const platform::async::CancellationToken&) -> tl::expected<Binding, std::string> {
    seen.push_back(held);
    return held.value_or(Binding{"ostrel", "account_first"});
  };
  auto first = world.send(std::nullopt, "one", how);
  ASSERT_TRUE(first) << first.error();
  // The chosen binding wins over the one in the settings, which is still acct-1 for this turn.
  EXPECT_EQ(first->state.captured.attempt.binding, (Binding{"ostrel", "account_first"}));

  // Settings saved at another sign-in name another binding: the memory's goes.
  how.binding = Binding{"ostrel", "connection_prj_later"};
  auto second = world.send(world.last_chat, "two", how);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(second->state.captured.attempt.binding, (Binding{"ostrel", "account_first"}));
  // Two entries for two turns show that the chooser ran once per turn: first with nothing held,
  // then with the binding the first turn left behind.
  EXPECT_EQ(seen, (std::vector<std::optional<Binding>>{std::nullopt, Binding{"ostrel", "account_first"}}));

  // A refusal ends the turn with its text before a chat is made.
  const auto before = world.runtime->chats(world.memory_id, none());
  ASSERT_TRUE(before);
  how.choose_binding = [](const std::optional<Binding>&,
                          const platform::async::CancellationToken&) -> tl::expected<Binding, std::string> {
    return tl::unexpected(std::string("This memory belongs to another account."));
  };
  auto turn = request::start_text_with_tools(world.runtime, world.memory_id, std::nullopt, "three", how);
  auto prepared = turn.prepared.recv(none());
  ASSERT_TRUE(prepared);
  ASSERT_FALSE(*prepared);
  EXPECT_EQ(prepared->error(), "This memory belongs to another account.");
  // Joined before the chats are counted again, so the task can no longer add one afterwards.
  ASSERT_TRUE(turn.task.join(none()));
  const auto after = world.runtime->chats(world.memory_id, none());
  ASSERT_TRUE(after);
  EXPECT_EQ(after->size(), before->size());
}

TEST(Turn, ToolsGoThroughTheHostOnlyWhenAFamilyIsSwitchedOn) {
  struct Case {
    const char* name;
    // Edits the default preferences. The first two cases change nothing and differ only in the
    // folder, so they show reads needing one; the others switch reads off to test one family
    // alone.
    std::function<void(ar::ToolPreferences&)> tools;
    bool folder;
    bool host;
    bool host_called;
  };
  const std::vector<Case> cases{
      {"reads without a folder", [](ar::ToolPreferences&) {}, false, true, false},
      {"reads with a folder", [](ar::ToolPreferences&) {}, true, true, true},
      {"subagents alone", [](ar::ToolPreferences& t) { t.reads = false; t.subagents = true; }, true, true, false},
      {"web search without a folder", [](ar::ToolPreferences& t) { t.reads = false; t.web_search = true; }, false, true, true},
      {"an MCP server", [](ar::ToolPreferences& t) { t.reads = false; t.mcp = {"files"}; }, false, true, true},
      {"media", [](ar::ToolPreferences& t) { t.reads = false; t.media = true; }, false, true, true},
      {"web search without a host", [](ar::ToolPreferences& t) { t.reads = false; t.web_search = true; }, false, false, false},
  };
  World world;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto how = execution();
    c.tools(how.tools);
    if (c.folder) how.folder = world.profile.path().string();
    // A fresh counter for each case, so that the check below means exactly one call in that turn
    // and not a running total.
    std::atomic<int> called{0};
    request::ToolHostFn host;
    if (c.host) {
      // Counts the call when the runtime asks for a factory, not when the factory is used. The
      // factory returns an empty future, so no tool owner comes from it.
      host = [&called](Memory, ar::CapturedAttempt) -> Memory::ToolOwnerFactory {
        called.fetch_add(1);
        return [](memory_service::memory::attempt_observer::AttemptObserver, CancellationToken) {
          return platform::async::Future<memory_service::error::Result<
              memory_service::memory::attempt_tools::AttemptToolOwner>>();
        };
      };
    }
    // Each case starts a new chat, so that no case depends on how the one before it ended.
    auto ended = world.send(std::nullopt, "hello", how, host);
    EXPECT_EQ(called.load(), c.host_called ? 1 : 0);
    if (!c.host && how.tools.enabled(false)) {
      // The refusal may arrive in either of two places: as the error stored in an attempt that
      // ended, or as the error of the task itself. The check accepts both.
      const std::string text = ended ? ended->state.captured.attempt.error.value_or("") : ended.error();
      EXPECT_NE(text.find("External tool execution is not integrated yet"), std::string::npos) << text;
    } else if (!c.host_called) {
      // With the host passed over, the turn must still run to a normal answer. Cases that do call
      // the host are checked only for the call, not for how the turn ended.
      ASSERT_TRUE(ended) << ended.error();
      EXPECT_EQ(ended->phase(), ar::Phase::Completed);
    }
  }
}

// ---- projection and chat commands --------------------------------------------------------

TEST(Chats, TheLaterDurableAttemptIsShownAndAnswersBecomeMessages) {
  World world;
  auto first = world.send(std::nullopt, "one");
  ASSERT_TRUE(first) << first.error();
  const ChatRef ref = world.last_chat;
  auto second = world.send(ref, "two");
  ASSERT_TRUE(second) << second.error();
  // The answer's turn summary may still commit in the background: take the
  // view once the heads hold still around it, so they can be compared.
  std::optional<decltype(world.runtime->chat(ref, none()))> taken;
  decltype(world.memory().dag_heads()) heads;
  // The heads are read before and after the view, and equal values mean that no commit changed
  // them in between. A failed view also ends the wait, so its error is reported below and not
  // hidden behind a timeout.
  ASSERT_TRUE(testing_support::wait_until([&] {
    heads = world.memory().dag_heads();
    taken = world.runtime->chat(ref, none());
    return !*taken || world.memory().dag_heads() == heads;
  }));
  auto& view = *taken;
  ASSERT_TRUE(view) << view.error();
  ASSERT_TRUE(view->attempt);
  EXPECT_EQ(view->attempt->id(), second->id());
  // Two turns, each with the person's message and the answer to it.
  ASSERT_EQ(view->messages.size(), 4u);
  EXPECT_EQ(text_of(view->messages[0]), "one");
  EXPECT_EQ(text_of(view->messages[1]), "Hello there");
  EXPECT_EQ(text_of(view->messages[2]), "two");
  EXPECT_EQ(view->heads, heads);
  // The listing projects the chat from its snapshot with the same choice.
  auto listed = world.runtime->chats(world.memory_id, none());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().attempt, view->attempt);
  EXPECT_EQ(listed->front().messages, view->messages);
  EXPECT_EQ(listed->front().title, view->title);

  // The view shows only the later attempt, but the earlier one can still be fetched by its id.
  auto attempt = world.runtime->attempt(ref, first->id(), none());
  ASSERT_TRUE(attempt);
  EXPECT_EQ(attempt->id(), first->id());

  // Another conversation's attempt is refused and nothing is stopped.
  auto other = world.runtime->create_chat(world.memory_id, none());
  ASSERT_TRUE(other);
  // Memory and attempt both exist here; only the pairing with the conversation is wrong. Reading
  // and stopping an attempt give the same refusal.
  EXPECT_EQ(world.runtime->attempt(*other, first->id(), none()).error(), "Attempt belongs to another conversation");
  EXPECT_EQ(world.runtime->stop(*other, first->id(), none()).error(), "Attempt belongs to another conversation");
  auto empty = world.runtime->chat(*other, none());
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->messages.empty());
  EXPECT_FALSE(empty->attempt);
}

// A view holds the state's own records: a later turn adds records beside the
// ones a view already holds, which every later view and the listing share, and
// the earlier view keeps what it showed.
TEST(Chats, ViewsShareTheRecordsOfUnchangedMessagesAndKeepWhatTheyWereGiven) {
  World world;
  ASSERT_TRUE(world.send(std::nullopt, "one"));
  const ChatRef ref = world.last_chat;
  auto earlier = world.runtime->chat(ref, none());
  ASSERT_TRUE(earlier) << earlier.error();
  ASSERT_EQ(earlier->messages.size(), 2u);
  ASSERT_TRUE(world.send(ref, "two"));
  auto later = world.runtime->chat(ref, none());
  ASSERT_TRUE(later) << later.error();
  ASSERT_EQ(later->messages.size(), 4u);
  auto listed = world.runtime->chats(world.memory_id, none());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  // Only the first two records existed when the earlier view was taken, so only these can be
  // shared by all three.
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Compares addresses and not contents, so a copy with the same text would fail.
    EXPECT_EQ(later->messages[i].get(), earlier->messages[i].get()) << "the same stored record";
    EXPECT_EQ(listed->front().messages[i].get(), earlier->messages[i].get());
  }
  EXPECT_EQ(text_of(earlier->messages[0]), "one");
  EXPECT_EQ(text_of(earlier->messages[1]), "Hello there");
  EXPECT_EQ(text_of(later->messages[2]), "two");
}

TEST(Chats, AnAttemptThatEndedWithoutAnAnswerStaysListedAfterTheNextTurn) {
  World world;
  world.answering().fail_next("The service had a server error");
  auto failed = world.send(std::nullopt, "one");
  ASSERT_FALSE(failed);
  // Known although the turn failed, because the turn was prepared before the model was asked.
  const ChatRef ref = world.last_chat;
  auto alone = world.runtime->chat(ref, none());
  ASSERT_TRUE(alone) << alone.error();
  ASSERT_TRUE(alone->attempt);
  EXPECT_EQ(alone->attempt->phase(), ar::Phase::Failed);
  // The shown attempt is not listed twice.
  EXPECT_TRUE(alone->ended.empty());
  // Kept now, because the next turn's attempt takes the place of this one in the view.
  const std::string failed_id = alone->attempt->id();

  auto second = world.send(ref, "two");
  ASSERT_TRUE(second) << second.error();
  auto view = world.runtime->chat(ref, none());
  ASSERT_TRUE(view) << view.error();
  ASSERT_EQ(view->messages.size(), 3u);  // one, two, the answer to two
  ASSERT_EQ(view->ended.size(), 1u);
  const commands::EndedAttempt& ended = view->ended[0];
  EXPECT_EQ(ended.attempt_id, failed_id);
  EXPECT_EQ(ended.phase, ar::Phase::Failed);
  // The ended attempt points at the message it failed to answer, so it can be placed in the
  // conversation although no answer message exists.
  EXPECT_EQ(ended.user_message_id, view->messages[0]->message.id());
  EXPECT_FALSE(ended.denied);
  EXPECT_EQ(view->attempt->id(), second->id());
  // The listing projects the same.
  auto listed = world.runtime->chats(world.memory_id, none());
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().ended, view->ended);
}

TEST(Chats, ImportedConversationsAreLeftOutOfTheListingsAndRefusedAlone) {
  World world;
  ASSERT_TRUE(world.send(std::nullopt, "live one"));
  const ChatRef live = world.last_chat;
  auto work = world.runtime->create_memory("Work", none());
  ASSERT_TRUE(work);
  auto work_memory = world.runtime->get(*work, none());
  ASSERT_TRUE(work_memory);
  // World configures only the default memory, so this second one needs its own configuration.
  ASSERT_TRUE(work_memory->update_config(test_config()));
  // A replayed conversation: plain messages without session records.
  auto imported = world.memory().commit(payload::ConversationStarted{"From Claude", "import", std::nullopt, std::nullopt});
  ASSERT_TRUE(imported);
  // The id is made by the commit, so it is read from the returned value before a message can be
  // added to that conversation.
  const std::string imported_id(imported->value.find("id")->string());
  ASSERT_TRUE(world.memory().commit(
      payload::Message{imported_id, memory_domain::models::Speaker::kUser, "old text", std::nullopt, true}));
  auto work_chat = world.runtime->create_chat(*work, none());
  ASSERT_TRUE(work_chat);
  auto archived = world.runtime->create_chat(*work, none());
  ASSERT_TRUE(archived);
  ASSERT_TRUE(world.runtime->archive_chat(*archived, true, none()));

  auto mine = world.runtime->chats(world.memory_id, none());
  ASSERT_TRUE(mine) << mine.error();
  // The memory holds two conversations by now, the live one and the imported one, and only the
  // live one is listed.
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ(mine->front().conversation_id, live.conversation_id);

  auto all = world.runtime->all_chats(none());
  ASSERT_TRUE(all) << all.error();
  std::vector<std::pair<std::string, std::string>> listed;
  // Reduced to pairs of ids so that a single comparison checks both which chats are listed and
  // their order.
  for (const auto& view : *all) listed.emplace_back(view.memory_id, view.conversation_id);
  // Memory by memory in catalogue order (ids ascend with creation), each in state order.
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::string>>{{world.memory_id, live.conversation_id},
                                                                      {*work, work_chat->conversation_id},
                                                                      {*work, archived->conversation_id}}));
  // Archiving does not take a chat out of the listing; the view carries it as a flag.
  EXPECT_TRUE(all->back().archived);

  // Asked for by its id, the imported conversation gets a refusal of its own and is not reported
  // as missing.
  auto alone = world.runtime->chat({world.memory_id, imported_id}, none());
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), "Legacy plain history needs explicit migration");
  // The conversation exists, but under the other memory. The lookup stays within the memory named
  // in the reference.
  EXPECT_EQ(world.runtime->chat({*work, live.conversation_id}, none()).error(),
            "Conversation not found in this memory");
}

TEST(Chats, OneUnreadableMemoryFailsTheWholeListing) {
  World world;
  ASSERT_TRUE(world.send(std::nullopt, "hello"));
  // A memory folder the store lists but cannot load.
  fs::create_directories(world.profile.memories() / "prj_zzbroken");
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the listing reads the folder.
  std::ofstream(world.profile.memories() / "prj_zzbroken" / "meta.json") << "{not json";
  auto all = world.runtime->all_chats(none());
  ASSERT_FALSE(all);
  EXPECT_FALSE(all.error().empty());
  // The damage stays local: listing one readable memory does not depend on the others.
  EXPECT_TRUE(world.runtime->chats(world.memory_id, none()));
}

TEST(Chats, ActionsChangeTheConversation) {
  World world;
  auto chat = world.runtime->create_chat(world.memory_id, none());
  ASSERT_TRUE(chat);
  // The title is trimmed before it is stored, so a title of spaces alone counts as empty and is
  // refused below.
  auto renamed = world.runtime->rename_chat(*chat, "  Trip  ", none());
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_EQ(renamed->title, "Trip");
  EXPECT_EQ(world.runtime->rename_chat(*chat, "   ", none()).error(), "a conversation needs a title");
  ASSERT_TRUE(world.runtime->pin_chat(*chat, true, none()));
  ASSERT_TRUE(world.runtime->archive_chat(*chat, true, none()));
  auto view = world.runtime->chat(*chat, none());
  ASSERT_TRUE(view);
  EXPECT_EQ(view->title, "Trip");
  EXPECT_TRUE(view->pinned);
  EXPECT_TRUE(view->archived);
  // Deleting works on a chat that is pinned and archived, and later lookups treat it like one that
  // never existed.
  ASSERT_TRUE(world.runtime->delete_chat(*chat, none()));
  EXPECT_EQ(world.runtime->chat(*chat, none()).error(), "Conversation not found in this memory");
  EXPECT_EQ(world.runtime->pin_chat({"prj_01NONE", "c"}, true, none()).error(), "memory prj_01NONE not found");
}

// ---- titles ------------------------------------------------------------------------------

TEST(Titles, TheModelsCleanedAnswerElseTheFallbackElseNothing) {
  World world;
  auto chat = world.runtime->create_chat(world.memory_id, none());
  ASSERT_TRUE(chat);
  // Needs every kind of cleaning at once: the second line, the quotes and the full stop must all
  // go, which leaves Trip to Oslo.
  world.answering().answer_with("\"Trip to Oslo.\"\nThat sums it up.");
  auto titled = world.runtime->title_if_untitled(*chat, "Give this conversation a title", "Plan the trip", none());
  ASSERT_TRUE(titled) << titled.error();
  EXPECT_EQ(titled->value_or(""), "Trip to Oslo");

  // Nothing usable remains of this reply after cleaning, so the result must come from the fallback
  // text passed in.
  world.answering().answer_with("  ***  ");
  // The same chat was given a title by the call above, and this call still returns one.
  titled = world.runtime->title_if_untitled(*chat, "Give this conversation a title", "Plan the trip", none());
  ASSERT_TRUE(titled) << titled.error();
  EXPECT_EQ(titled->value_or(""), "Plan the trip");

  // With neither a usable reply nor a fallback, the call succeeds but holds no title, and the chat
  // keeps the one it had, as the last line checks.
  titled = world.runtime->title_if_untitled(*chat, "Give this conversation a title", "", none());
  ASSERT_TRUE(titled);
  EXPECT_FALSE(*titled);
  EXPECT_EQ(world.runtime->chat(*chat, none())->title, "Plan the trip");
}

TEST(Titles, AFailedModelCallFallsBackToTheFirstMessage) {
  Profile profile;
  auto runtime = profile.opened();  // its model never answers
  ASSERT_TRUE(runtime);
  const std::string id = *runtime->default_id(none());
  auto chat = runtime->create_chat(id, none());
  ASSERT_TRUE(chat);
  // A failing model is not an error for the caller: the result is a success that holds the
  // fallback text. An unknown memory, below, is an error.
  auto titled = runtime->title_if_untitled(*chat, "title?", "Packing list", none());
  ASSERT_TRUE(titled) << titled.error();
  EXPECT_EQ(titled->value_or(""), "Packing list");
  EXPECT_EQ(runtime->title_if_untitled({"prj_01NONE", "c"}, "title?", "x", none()).error(),
            "memory prj_01NONE not found");
}

// ---- renaming memories and forgetting facts ------------------------------------------------

std::vector<std::pair<std::string, std::string>> drain(
    platform::async::broadcast::Receiver<memory_domain::events::Event>& events) {
  // Takes what is already waiting and never blocks, so it must run after the action whose events
  // are wanted.
  std::vector<std::pair<std::string, std::string>> out;
  for (;;) {
    auto event = events.try_recv();
    if (!event) {
      // Lagging means that older events were dropped, not that none are left, so reading goes on.
      // Any other error, such as an empty channel, ends the loop.
      if (event.error().kind == platform::async::broadcast::RecvError::Kind::kLagged) continue;
      return out;
    }
    out.emplace_back(event->type, platform::json::write_text(event->payload));
  }
}

// Used before and after an action: an unchanged count shows that a refusal committed nothing, and
// one more shows a single commit.
std::size_t node_count(const Memory& memory) { return memory.dag_summaries().size(); }

TEST(Rename, Table) {
  World world;
  Memory memory = world.memory();
  // Subscribed before the renames, so that the event of the successful one is waiting when drain()
  // runs.
  auto events = memory.events()->subscribe_live();
  const std::size_t nodes = node_count(memory);

  // One character over the limit of 80, an empty name, and a name with a line break, which is
  // refused with the same text although its length is fine.
  for (const std::string& bad : {std::string(81, 'n'), std::string(""), std::string("a\nb")}) {
    EXPECT_EQ(world.runtime->rename(world.memory_id, bad, none()).error(),
              "Enter a memory name between 1 and 80 characters");
  }
  EXPECT_EQ(world.runtime->rename("prj_01NONE", "Other", none()).error(), "memory prj_01NONE not found");
  EXPECT_EQ(node_count(memory), nodes);

  // The spaces around the name are trimmed before it is stored, so the node, the file and the
  // event all carry Home.
  ASSERT_TRUE(world.runtime->rename(world.memory_id, "  Home  ", none()));
  EXPECT_EQ(memory.meta().name, "Home");
  EXPECT_EQ(node_count(memory), nodes + 1);
  EXPECT_EQ(memory.dag_summaries().back().kind, "renamed");
  // Read from disk, so the new name must have been saved and not only changed in the open memory.
  const std::string meta = read_file(world.profile.memories() / world.memory_id / "meta.json");
  EXPECT_NE(meta.find("\"Home\""), std::string::npos);
  bool announced = false;
  for (const auto& [kind, event] : drain(events)) {
    // Other events may be waiting as well, so they are skipped and not counted as a failure.
    if (kind != "memory.renamed") continue;
    announced = true;
    EXPECT_EQ(event, R"({"before":"Personal","after":"Home"})");
  }
  EXPECT_TRUE(announced);
  // The selection and the account state are not touched.
  EXPECT_EQ(*world.runtime->default_id(none()), world.memory_id);
  EXPECT_EQ(world.runtime->account(none())->personal, world.memory_id);
}

TEST(ForgetFact, OnlyAnActiveClaimIsDeleted) {
  using memory_domain::models::WikiOp;
  using memory_domain::models::WikiOpType;
  World world;
  Memory memory = world.memory();
  // Builds one operation on the trips page. Only the fields that the kind needs are passed in, and
  // a title is set only when the page is created.
  auto op = [](WikiOpType type, std::optional<std::string> claim = std::nullopt,
               std::optional<std::string> text = std::nullopt) {
    WikiOp o;
    o.op = type;
    o.page_slug = "trips";
    o.claim_id = std::move(claim);
    o.text = std::move(text);
    o.reason = "test";
    if (type == WikiOpType::kCreatePage) o.title = "Trips";
    return o;
  };
  payload::Garden setup;
  // The page comes first because the claims are added to it. No claim ids are given here; they are
  // read back from the state after the commit.
  setup.ops = {op(WikiOpType::kCreatePage), op(WikiOpType::kAddClaim, std::nullopt, "Went to Oslo"),
               op(WikiOpType::kAddClaim, std::nullopt, "Went to Bergen"),
               op(WikiOpType::kAddClaim, std::nullopt, "Went to Turku")};
  auto committed = memory.commit(setup);
  ASSERT_TRUE(committed) << committed.error().message();
  // The later steps rely on the ids being in the order the claims were added: 0 is Oslo, 1 is
  // Bergen and 2 is Turku.
  auto claims = memory.state().read([](const memory_domain::state::MemoryState& state) {
    std::vector<std::string> ids;
    for (const auto& [slug, page] : state.wiki.pages)
      for (const auto& claim : page.claims) ids.push_back(claim.id);
    return ids;
  });
  ASSERT_EQ(claims.size(), 3u);
  payload::Garden retire;
  // Leaves the Bergen claim superseded and the Turku claim deleted, so of the three collected ids
  // only claims[0] is still active.
  retire.ops = {op(WikiOpType::kSupersedeClaim, claims[1], "Went to Bergen twice"),
                op(WikiOpType::kDeleteClaim, claims[2])};
  ASSERT_TRUE(memory.commit(retire));

  const std::size_t nodes = node_count(memory);
  // An unknown id, a superseded claim and a deleted claim get the same refusal, and none of them
  // adds a node.
  for (const std::string& gone : {std::string("clm_none"), claims[1], claims[2]}) {
    EXPECT_EQ(world.runtime->forget_fact(world.memory_id, gone, none()).error(), "That fact is not in this memory")
        << gone;
  }
  EXPECT_EQ(node_count(memory), nodes);

  auto events = memory.events()->subscribe_live();
  ASSERT_TRUE(world.runtime->forget_fact(world.memory_id, claims[0], none()));
  ASSERT_EQ(node_count(memory), nodes + 1);
  // Loaded from the store, so the check covers what was saved. The last node is the forget, since
  // the count just above grew by exactly one.
  const auto stored = world.memory().store()->load_nodes();
  ASSERT_TRUE(stored);
  const auto* garden = std::get_if<payload::Garden>(&stored->back().payload);
  ASSERT_TRUE(garden);
  WikiOp expected;
  expected.op = WikiOpType::kDeleteClaim;
  expected.page_slug = "trips";
  expected.claim_id = claims[0];
  expected.reason = "forgotten by the person";
  // Compares the whole payload, so a second operation or anything in its two other parts would
  // fail the test.
  EXPECT_EQ(*garden, (payload::Garden{{expected}, {}, {}}));
  EXPECT_TRUE(memory.state().read([&](const memory_domain::state::MemoryState& state) {
    // The claim can still be found after it is forgotten; its status changes and the entry stays
    // on the page.
    return state.wiki.find_claim(claims[0])->claim->status == memory_domain::models::ClaimStatus::kDeleted;
  }));
  EXPECT_FALSE(drain(events).empty());
}

}  // namespace
}  // namespace vovi_memory_runtime::testing_fixture
