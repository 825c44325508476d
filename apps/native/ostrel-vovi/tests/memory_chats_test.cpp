// The memory chat controller over a real memory runtime in a temporary
// file-vault profile, answered by the scripted model server: loading and the
// projection, the working folder, sending, stopping, titling and the row
// actions. The interface runs headless: posted work runs when the test pumps,
// so a user action fits between two steps of a task.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <ostrel_vovi_approval_control/approval_control.hpp>
#include <ostrel_vovi_native_memory_tools/memory_host.hpp>
#include <testing_support/mcp_http_server.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/temp_dir.hpp>
#include <vovi_memory_runtime/commands.hpp>
#include <vovi_memory_runtime/request.hpp>

#include "memory_runtime_fixture.hpp"
#include "ostrel_vovi/memory_live/connection.hpp"
#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/bridge.hpp"
#include "ostrel_vovi/memory_ui/execution.hpp"
#include "ostrel_vovi/memory_ui/operations.hpp"

namespace ostrel_vovi {
namespace {

namespace answers = testing_support::model_server::answers;
using memory_ui::ChatKey;
using memory_ui::ChatRef;
using memory_ui::MemoryUiState;
using testing_support::model_server::Reply;
using Token = platform::async::CancellationToken;

struct Controller : memory_testing::MemoryRuntimeFixture {
  explicit Controller(memory_testing::MemoryRuntimeOptions options = {}) : MemoryRuntimeFixture(std::move(options)) {}
  const MemoryUiState& state() const { return ui->memory_state.peek(); }
  std::filesystem::path memory_folder(const std::string& id) const {
    return dir.path() / "memory_engine" / "store" / "memories" / id;
  }
  const state::Workspace& workspace() const { return ui->workspace.peek(); }
  std::string memory_id() const { return *runtime->default_id(Token::none()); }
  // Loads the default memory and waits for the state.
  void load(std::optional<ChatRef> chat = std::nullopt) {
    act([&] { memory_ui::load(*ui, memory_id(), chat); });
    ASSERT_TRUE(pump_until([&] { return state().loaded(); }));
  }
  void type(std::string text) {
    act([&] { ui->set_draft(text); });
  }
  // Answers every model request with `text` from now on.
  void answer_all(std::string text) {
    for (int i = 0; i < 40; ++i) server->enqueue_chat(answers::text_reply(text));
  }
  std::size_t composer_writes() const {
    return static_cast<std::size_t>(std::count_if(page.evals().begin(), page.evals().end(),
                                                  [](const auto& e) { return e.label == "set_composer"; }));
  }
  std::size_t title_requests() const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.body.find("concise 3-6 word title") != std::string::npos;
    return n;
  }
  // Sends the draft and waits for the send to end.
  void send() {
    act([&] { ui->send(); });
    ASSERT_TRUE(pump_until([&] { return state().pending.empty(); }));
  }
  // Answers the titling's probe with `title` and every other request with
  // `answer`, from now on.
  void answer_by_kind(Reply answer, Reply title) {
    for (int i = 0; i < 40; ++i) {
      server->enqueue_chat([answer, title](const testing_support::model_server::RecordedRequest& request) {
        return request.body.find("concise 3-6 word title") != std::string::npos ? title : answer;
      });
    }
  }
  // Runs the refresh the live subscription makes once the first chat's
  // attempt has ended, and waits for the titling it starts to end.
  void refresh_ended() {
    const ChatRef chat = memory_ui::ref_of(*state().chats[0]);
    const std::string attempt = state().chats[0]->attempt->id();
    auto done = std::make_shared<bool>(false);
    reactor.root().spawn("refresh", [ui = *ui, connection = connection, chat, attempt,
                                     done](platform::reactive::TaskLink& link) {
      (void)memory_ui::execution::refresh(link, ui, connection, chat, attempt);
      link.post([done] { *done = true; });
    });
    ASSERT_TRUE(pump_until([&] { return *done && state().scratch->titling.empty(); }));
  }
  // A stream that sends `text` and then nothing more until released.
  static Reply stalled(std::string_view text) {
    auto reply = answers::stream({answers::text(text)});
    reply.chunks.pop_back();
    reply.end = Reply::End::kStall;
    return reply;
  }
};

// How often the composer was set to `text`.
std::size_t composer_writes_of(const Controller& c, std::string_view text) {
  const std::string literal = "field.value=\"" + std::string(text) + "\";";
  return static_cast<std::size_t>(std::count_if(c.page.evals().begin(), c.page.evals().end(), [&](const auto& e) {
    return e.label == "set_composer" && e.src.find(literal) != std::string::npos;
  }));
}

// A model's refusal of the answer (no retry).
Reply refusal() {
  return Reply::json(400, R"({"error":{"message":"the model refused","type":"invalid_request_error"}})");
}

TEST(MemoryChats, AnEmptyProfileProjectsOnlyTheNewChat) {
  Controller c;
  c.load();
  const auto& w = c.workspace();
  ASSERT_EQ(w.chats.size(), 1u);
  EXPECT_EQ(w.chats[0].id, 0u);
  EXPECT_EQ(w.chats[0].title, "New conversation");
  EXPECT_EQ(w.chats[0].model, "vovi-chat");
  EXPECT_EQ(w.active, std::optional<std::uint64_t>(0));
  EXPECT_EQ(w.next_id, 1000000u);
  EXPECT_FALSE(c.ui->busy.peek());
  EXPECT_TRUE(memory_ui::ready(*c.ui));
}

TEST(MemoryChats, OnlyTheLastOfTwoLoadsWritesAndAnUnknownMemoryFallsBack) {
  Controller c;
  c.act([&] {
    memory_ui::load(*c.ui, "prj_unknown", std::nullopt);
    memory_ui::load(*c.ui, "prj_unknown_too", ChatRef{"prj_unknown_too", "conv_x"});
  });
  EXPECT_FALSE(c.state().loaded());
  EXPECT_TRUE(c.ui->busy.peek());
  EXPECT_EQ(c.ui->generation.peek(), 2u);
  ASSERT_TRUE(c.pump_until([&] { return c.state().loaded(); }));
  EXPECT_EQ(c.state().catalogue->selected_memory, c.memory_id());
  EXPECT_FALSE(c.state().selected);
  EXPECT_EQ(c.ui->notice.peek(), "");
  EXPECT_FALSE(c.ui->busy.peek());
}

TEST(MemoryChats, AMessageFromTheNewChatIsAnsweredAndTheSelectionFollowsIt) {
  Controller c;
  c.load();
  c.answer_all("Oslo is in Norway.");
  c.act([&] {
    // No family that needs the tool host: reads off.
    brenvik_message::attempt_record::ToolPreferences tools;
    tools.reads = false;
    ASSERT_FALSE(memory_ui::selection::select_tools(*c.ui, ChatKey{c.memory_id(), std::nullopt}, c.ui->generation.peek(),
                                                    tools));
  });
  c.type("  Where is Oslo?  ");
  // A second send while the first is pending starts nothing.
  c.act([&] {
    c.ui->send();
    c.ui->send();
  });
  EXPECT_TRUE(c.ui->busy.peek());
  EXPECT_FALSE(memory_ui::ready(*c.ui));
  ASSERT_TRUE(c.pump_until([&] { return c.state().pending.empty(); }));
  EXPECT_EQ(c.ui->notice.peek(), "");

  ASSERT_EQ(c.state().chats.size(), 1u);
  const ChatRef chat = memory_ui::ref_of(*c.state().chats[0]);
  EXPECT_EQ(c.state().selected, std::optional<ChatRef>(chat));
  const auto& w = c.workspace();
  EXPECT_EQ(w.active, std::optional<std::uint64_t>(1));
  ASSERT_EQ(w.chats.size(), 2u);
  ASSERT_GE(w.chats[1].messages.size(), 2u);
  EXPECT_EQ(w.chats[1].messages[0].text.str(), "  Where is Oslo?  ");
  EXPECT_TRUE(w.chats[1].messages[0].user);
  EXPECT_EQ(w.chats[1].messages[1].text.str(), "Oslo is in Norway.");
  // The drafts went with the answer; the tool choice moved to the chat.
  EXPECT_TRUE(c.state().drafts.empty() ||
              std::all_of(c.state().drafts.begin(), c.state().drafts.end(), [](const auto& d) { return d.second.empty(); }));
  EXPECT_FALSE(c.state().tools.contains(ChatKey{c.memory_id(), std::nullopt}));
  ASSERT_TRUE(c.state().tools.contains(ChatKey{chat.memory_id, chat.conversation_id}));
  EXPECT_FALSE(memory_ui::selection::selected_execution(*c.ui)->tools.reads);
  EXPECT_FALSE(c.ui->busy.peek());
  EXPECT_TRUE(memory_ui::ready(*c.ui));
}

// A memory chat with web search on, as the profile opener builds its tools:
// the model asks for a search, the user allows it, the search goes to the
// settings' origin with the query alone (trimmed), and its result reaches the
// model's next request.
TEST(MemoryChats, AnApprovedWebSearchGoesToTheSettingsOriginAndItsResultToTheModel) {
  testing_support::McpHttpServer search;
  search.script_tools(R"([{"name":"web_search_exa","description":"Search","inputSchema":{"type":"object"}}])");
  search.script_call("web_search_exa", R"({"content":[{"type":"text","text":"Lisbon trams run until midnight"}]})");
  memory_testing::MemoryRuntimeOptions options;
  options.search_origin = search.origin();
  options.native_tools = true;
  Controller c(options);
  ASSERT_TRUE(c.connection && c.connection->native_host);
  EXPECT_EQ(c.connection->tool_config->search_origin(), search.origin());
  c.load();
  // The answering requests offer web_search; the stages and the title get a
  // plain text.
  for (int i = 0; i < 40; ++i) {
    c.server->enqueue_chat([](const testing_support::model_server::RecordedRequest& request) {
      if (request.body.find(R"("name":"web_search")") == std::string::npos) return answers::text_reply("noted");
      if (request.body.find("call_search") != std::string::npos) {
        return answers::text_reply("The trams run until midnight.");
      }
      return answers::stream({answers::tool_call(0, "call_search", "web_search", R"({"query":"  lisbon trams  "})"),
                              answers::finish("tool_calls")});
    });
  }
  c.act([&] {
    brenvik_message::attempt_record::ToolPreferences tools;
    tools.reads = false;
    tools.web_search = true;
    ASSERT_FALSE(memory_ui::selection::select_tools(*c.ui, ChatKey{c.memory_id(), std::nullopt},
                                                    c.ui->generation.peek(), tools));
  });
  c.type("When do the trams stop in Lisbon?");
  c.act([&] { c.ui->send(); });

  // The search waits for the user's answer before anything is sent.
  const auto approvals = c.connection->native_host->approvals(c.memory_id());
  std::optional<ostrel_vovi_approval_control::ApprovalReview> review;
  ASSERT_TRUE(c.pump_until([&] {
    review = approvals->current();
    return review.has_value();
  }));
  EXPECT_EQ(review->tool, "web_search");
  EXPECT_TRUE(search.calls().empty());
  EXPECT_TRUE(approvals->answer(review->key, true));

  ASSERT_TRUE(c.pump_until([&] {
    const auto& w = c.workspace();
    return w.chats.size() == 2 && std::any_of(w.chats[1].messages.begin(), w.chats[1].messages.end(), [](const auto& m) {
             return !m.user && m.text.str().starts_with("The trams run until midnight.");
           });
  }));
  EXPECT_EQ(search.calls(), std::vector<std::string>{R"({"query":"lisbon trams"})"});
  for (const auto& request : search.requests()) {
    EXPECT_EQ(request.path, "/mcp");
    EXPECT_EQ(request.query, "tools=web_search_exa");
  }
  std::size_t carried = 0;
  for (const auto& request : c.server->requests()) {
    carried += request.body.find("Lisbon trams run until midnight") != std::string::npos;
  }
  EXPECT_EQ(carried, 1u) << "the result reaches the model once, in the answer's next request";
}

TEST(MemoryChats, TwoRefreshesOfOneEndedAttemptTitleTheChatOnce) {
  Controller c;
  c.load();
  c.answer_all("\"Oslo Trip Plans.\"");
  c.type("Where is Oslo?");
  c.send();
  ASSERT_EQ(c.state().chats.size(), 1u);
  const ChatRef chat = memory_ui::ref_of(*c.state().chats[0]);
  const std::string attempt = c.state().chats[0]->attempt->id();
  // Two refreshes of the ended attempt, as the stop and the subscription do.
  for (int i = 0; i < 2; ++i) {
    c.reactor.root().spawn("refresh", [ui = *c.ui, connection = c.connection, chat, attempt](platform::reactive::TaskLink& link) {
      (void)memory_ui::execution::refresh(link, ui, connection, chat, attempt);
    });
  }
  ASSERT_TRUE(c.pump_until([&] { return c.state().chats[0]->title == "Oslo Trip Plans"; }));
  ASSERT_TRUE(c.pump_until([&] { return c.state().scratch->titling.empty(); }));
  EXPECT_EQ(c.title_requests(), 1u);
  EXPECT_EQ(c.workspace().chats[1].title, "Oslo Trip Plans");
}

TEST(MemoryChats, TheComposerIsWrittenOnlyWhenTheChatOrItsTextChanged) {
  Controller c;
  c.load();
  const std::size_t after_load = c.composer_writes();
  c.type("Hel");
  c.act([&] { memory_ui::project(*c.ui); });
  EXPECT_EQ(c.composer_writes(), after_load) << "a projection must not echo what the user typed";
  EXPECT_EQ(c.workspace().chats[0].draft, "Hel");
}

TEST(MemoryChats, TheWorkingFolderIsCheckedAndStoredInItsCanonicalForm) {
  testing_support::TempDir files;
  std::filesystem::create_directories(files.path() / "real" / "inner");
  std::filesystem::create_directory_symlink(files.path() / "real", files.path() / "link");
  files.write_file("plain.txt", "x", 0600);
  const std::string real = std::filesystem::canonical(files.path() / "real").string();
  const struct {
    std::string_view name;
    std::string text;
    std::optional<std::optional<std::string>> stored;  // none: refused
    std::string notice;
  } cases[] = {
      {"a symbolic link", (files.path() / "link").string(), std::optional<std::string>(real), ""},
      {"parent components", (files.path() / "real" / "inner" / "..").string(), std::optional<std::string>(real), ""},
      {"blank: no folder", "  ", std::optional<std::string>(), ""},
      {"a file", (files.path() / "plain.txt").string(), std::nullopt, "Choose an existing folder"},
      {"a missing path", (files.path() / "missing").string(), std::nullopt, "Folder is unavailable"},
      {"a bare name", "real", std::nullopt, "Enter an absolute folder path"},
  };
  Controller c;
  c.load();
  const ChatKey key{c.memory_id(), std::nullopt};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    c.act([&] {
      c.ui->notice.set("");
      c.ui->memory_state.update([](MemoryUiState& s) { s.folders.clear(); });
      memory_ui::selection::folder(*c.ui, 0, k.text);
    });
    ASSERT_TRUE(c.pump_until([&] { return !c.state().folder_check; }));
    EXPECT_EQ(c.ui->notice.peek(), k.notice);
    if (k.stored) {
      ASSERT_TRUE(c.state().folders.contains(key));
      EXPECT_EQ(c.state().folders.at(key), *k.stored);
      EXPECT_EQ(c.workspace().chats[0].working_folder, *k.stored);
    } else {
      EXPECT_FALSE(c.state().folders.contains(key));
    }
  }
  // A switch of the selection during the check drops its outcome (both in one
  // turn of the interface thread, so the check cannot end in between).
  c.act([&] {
    memory_ui::selection::folder(*c.ui, 0, real);
    c.ui->generation.set(c.ui->generation.peek() + 1);
  });
  ASSERT_TRUE(c.pump_until([&] { return !c.state().folder_check; }));
  EXPECT_FALSE(c.state().folders.contains(key));
}

TEST(MemoryChats, StopBeforeTheAttemptIsNamedCancelsTheRequest) {
  Controller c;
  c.load();
  auto stalled = answers::stream({answers::text("Hel")});
  stalled.chunks.pop_back();
  stalled.end = Reply::End::kStall;
  c.server->enqueue_chat(stalled);
  c.answer_all("Fine.");
  c.type("Hello?");
  c.act([&] {
    c.ui->send();
    c.ui->stop();  // nothing has been prepared yet: the token is cancelled
  });
  ASSERT_TRUE(c.pump_until([&] { return c.state().pending.empty(); }));
  c.server->release_stalls();
  EXPECT_FALSE(c.ui->busy.peek());
  EXPECT_TRUE(c.pump_until([&] { return memory_ui::ready(*c.ui); }));
  // The draft stays to be sent again unless the answer arrived.
  for (const auto& view : c.state().chats) {
    EXPECT_FALSE(view->attempt && memory_service::memory::attempts::is_open(view->attempt->phase()));
  }
}

// A server error of the model's endpoint (not retried).
Reply server_error() { return Reply::json(500, R"({"error":{"message":"boom","type":"server_error"}})"); }

TEST(MemoryChats, EveryFailedAnswerShowsInTheChatWithTheNoticesSentenceAndItsTextLeavesTheComposer) {
  Controller c;
  c.load();
  c.server->enqueue_chat(server_error());
  c.type("Where is Oslo?");
  c.send();
  const std::string sentence = c.ui->notice.peek();
  EXPECT_NE(sentence.find("HTTP 500"), std::string::npos) << sentence;
  ASSERT_EQ(c.state().chats.size(), 1u);
  const ChatRef chat = memory_ui::ref_of(*c.state().chats[0]);
  EXPECT_EQ(c.state().selected, std::optional<ChatRef>(chat));
  // The message is stored, so its text went from the composer, under the new
  // chat's key and the created chat's alike.
  EXPECT_TRUE(c.state().drafts.empty());
  EXPECT_EQ(c.workspace().chats[1].draft, "");
  ASSERT_GT(composer_writes_of(c, ""), 0u);

  // A second failure in the same chat: each unanswered message keeps its line.
  c.server->enqueue_chat(server_error());
  c.type("Are you there?");
  c.send();
  const auto& messages = c.workspace().chats[1].messages;
  ASSERT_EQ(messages.size(), 4u);
  const memory_ui::Ending failed{memory_ui::Ending::Kind::kFailed, sentence};
  const struct {
    bool user;
    std::string text;
    std::optional<memory_ui::Ending> ending;
  } want[] = {{true, "Where is Oslo?", std::nullopt},
              {false, "", failed},
              {true, "Are you there?", std::nullopt},
              {false, "", failed}};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(messages[i].user, want[i].user);
    EXPECT_EQ(messages[i].text.str(), want[i].text);
    const auto& turns = c.state().shown_turns;
    const auto it = turns.find(messages[i].id);
    EXPECT_EQ(it != turns.end() ? it->second.ending : std::nullopt, want[i].ending);
  }
  EXPECT_EQ(memory_ui::ending_text(failed), "Answer failed: " + sentence);
  EXPECT_TRUE(memory_ui::ready(*c.ui));
}

TEST(MemoryChats, AFirstMessageRefusedBeforeItWasStoredMovesItsTextToTheChatMadeForIt) {
  Controller c;
  c.load();
  c.answer_all("Fine.");
  // Tools without a host: the runtime makes the chat, then refuses the turn
  // before the message is stored.
  c.act([&] {
    c.ui->memory_state.update([&](MemoryUiState& s) {
      s.tools[ChatKey{c.memory_id(), std::nullopt}].web_search = true;
    });
  });
  c.type("Hello, are you there?");
  c.send();
  EXPECT_NE(c.ui->notice.peek(), "");
  ASSERT_EQ(c.state().chats.size(), 1u);
  const ChatRef chat = memory_ui::ref_of(*c.state().chats[0]);
  EXPECT_TRUE(c.state().chats[0]->messages.empty());
  // The text waits in the chat made for it, to be sent again, and only there.
  const std::map<ChatKey, std::string> kept = {{ChatKey{chat.memory_id, chat.conversation_id}, "Hello, are you there?"}};
  EXPECT_EQ(c.state().drafts, kept);
  EXPECT_EQ(c.workspace().chats[1].draft, "Hello, are you there?");

  // The next new chat starts empty and sends only what is typed there.
  c.act([&] { c.ui->new_chat(); });
  EXPECT_EQ(c.workspace().chats[0].draft, "");
  c.type("Hello with tools off");
  c.send();
  ASSERT_EQ(c.state().chats.size(), 2u);
  const auto& sent = c.state().chats[1]->messages;
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(vovi_memory_runtime::commands::record_text(*sent[0]), "Hello with tools off");
}

TEST(MemoryChats, AReloadFailingAfterTheAnswerShowsTheReloadsTextAndKeepsThePreparedView) {
  Controller c;
  c.load();
  c.server->enqueue_chat(Controller::stalled("Hel"));
  c.type("Hello?");
  c.act([&] { c.ui->send(); });
  // The prepared chat is installed and the model has begun to answer.
  ASSERT_TRUE(c.pump_until([&] {
    const auto& s = c.state();
    return s.chats.size() == 1 && s.pending.contains(c.memory_id()) && s.pending.at(c.memory_id()).attempt;
  }));
  ASSERT_TRUE(c.server->wait_for_body_bytes(1));
  const ChatRef chat = memory_ui::ref_of(*c.state().chats[0]);
  // Another window deletes the chat while the server stalls.
  ASSERT_TRUE(c.runtime->delete_chat(chat, Token::none()));
  const auto gone = c.runtime->chat(chat, Token::none());
  ASSERT_FALSE(gone);
  c.server->release_stalls();
  ASSERT_TRUE(c.pump_until([&] { return c.state().pending.empty(); }));
  EXPECT_EQ(c.ui->notice.peek(), gone.error());
  ASSERT_EQ(c.state().chats.size(), 1u);
  EXPECT_EQ(memory_ui::ref_of(*c.state().chats[0]), chat);
  EXPECT_FALSE(c.ui->busy.peek());
}

// An answer whose ledger cannot take its output, nor its failure, leaves its
// record open; once the send has ended with that error the chat is no longer
// shown busy, and the memory picker is usable again.
TEST(MemoryChats, AnAnswerWhoseEndCannotBeWrittenNoLongerKeepsTheChatBusy) {
  Controller c;
  c.load();
  c.server->enqueue_chat(Controller::stalled("Hel"));
  c.type("Hello?");
  c.act([&] { c.ui->send(); });
  ASSERT_TRUE(c.pump_until([&] {
    const auto& s = c.state();
    return s.chats.size() == 1 && s.pending.contains(c.memory_id()) && s.pending.at(c.memory_id()).attempt;
  }));
  ASSERT_TRUE(c.server->wait_for_body_bytes(1));
  const ChatRef chat = memory_ui::ref_of(*c.state().chats[0]);
  const std::string attempt = *c.state().pending.at(c.memory_id()).attempt;
  EXPECT_TRUE(c.ui->busy.peek());
  // The ledger's file is put out of reach: every write from now on fails.
  const std::filesystem::path ledger = c.memory_folder(c.memory_id()) / "dag.jsonl";
  std::filesystem::rename(ledger, ledger.string() + ".kept");
  std::filesystem::create_directory(ledger);
  c.server->release_stalls();
  ASSERT_TRUE(c.pump_until([&] { return c.state().pending.empty(); }));
  EXPECT_NE(c.ui->notice.peek().find("could not save a memory change"), std::string::npos) << c.ui->notice.peek();
  auto view = c.runtime->attempt(chat, attempt, Token::none());
  ASSERT_TRUE(view) << view.error();
  EXPECT_TRUE(memory_service::memory::attempts::is_open(view->phase()));
  EXPECT_FALSE(c.ui->busy.peek());
  std::filesystem::remove(ledger);
  std::filesystem::rename(ledger.string() + ".kept", ledger);
}

TEST(MemoryChats, AUserWhoMovedBeforeThePreparationIsHandledKeepsTheirChat) {
  Controller c;
  c.load();
  c.answer_all("Fine.");
  c.type("First question");
  c.send();
  ASSERT_EQ(c.state().chats.size(), 1u);
  const ChatRef first = memory_ui::ref_of(*c.state().chats[0]);

  c.act([&] { c.ui->open(0); });
  c.type("Second question");
  // The user opens the first chat before the send task hears of the
  // preparation (both in one turn of the interface thread).
  c.act([&] {
    c.ui->send();
    c.ui->open(1);
  });
  ASSERT_TRUE(c.pump_until([&] { return c.state().pending.empty(); }));
  EXPECT_EQ(c.ui->notice.peek(), "");
  EXPECT_EQ(c.state().selected, std::optional<ChatRef>(first));
  EXPECT_EQ(c.workspace().active, std::optional<std::uint64_t>(1));
  // The chat made for the message is listed all the same, answered.
  ASSERT_EQ(c.state().chats.size(), 2u);
  const auto& second = c.workspace().chats[2];
  ASSERT_GE(second.messages.size(), 2u);
  EXPECT_EQ(second.messages[0].text.str(), "Second question");
  EXPECT_EQ(second.messages[1].text.str(), "Fine.");
  EXPECT_FALSE(c.state().drafts.contains(ChatKey{c.memory_id(), std::nullopt}));
  EXPECT_FALSE(c.state().drafts.contains(
      ChatKey{c.memory_id(), memory_ui::ref_of(*c.state().chats[1]).conversation_id}));
}

TEST(MemoryChats, StopEndsAnAnswerStartedOutsideTheController) {
  Controller c;
  c.server->enqueue_chat(Controller::stalled("Thinking"));
  c.answer_all("Fine.");
  // Started by another part of the application: the controller holds no
  // token for it.
  auto started = vovi_memory_runtime::request::start_text_with_tools(c.runtime, c.memory_id(), std::nullopt,
                                                                     "Outside?", *c.connection->execution);
  auto prepared = started.prepared.recv(Token::none());
  ASSERT_TRUE(prepared && *prepared);
  ASSERT_TRUE(c.server->wait_for_body_bytes(1));
  const ChatRef chat = memory_ui::ref_of((*prepared)->chat);
  c.load(chat);
  ASSERT_EQ(c.state().selected, std::optional<ChatRef>(chat));
  EXPECT_TRUE(c.state().pending.empty());
  ASSERT_NE(c.state().find(chat), nullptr);
  const auto listed = [&] { return *c.state().find(chat); };
  ASSERT_TRUE(listed()->attempt);
  ASSERT_TRUE(memory_service::memory::attempts::is_open(listed()->attempt->phase()));
  EXPECT_FALSE(memory_ui::ready(*c.ui));

  c.act([&] { c.ui->stop(); });
  ASSERT_TRUE(c.pump_until([&] { return !memory_service::memory::attempts::is_open(listed()->attempt->phase()); }));
  EXPECT_EQ(listed()->attempt->phase(), brenvik_message::attempt_record::Phase::Stopped);
  EXPECT_EQ(c.ui->notice.peek(), "");
  EXPECT_FALSE(c.ui->busy.peek());
  EXPECT_TRUE(memory_ui::ready(*c.ui));
  // The turn itself ends.
  EXPECT_TRUE(started.task.join(Token::none()));
  ASSERT_TRUE(c.pump_until([&] { return c.state().scratch->titling.empty(); }));
}

TEST(MemoryChats, AnEndedAnswerTitlesItsChatOnceFromTheModelOrTheFirstMessage) {
  std::string fifty_words;
  for (int i = 1; i <= 50; ++i) {
    fifty_words += (i < 10 ? "w0" : "w") + std::to_string(i);
    fifty_words += i % 7 == 0 ? "\n  " : " ";
  }
  const struct {
    std::string_view name;
    std::string message;
    Reply answer;
    Reply title;
    std::optional<std::string> renamed;  // the user's title, before the titling
    std::optional<std::string> expected;  // none: the title it had
    bool probed;
  } cases[] = {
      {"several lines: the first", "Where is Oslo?", answers::text_reply("Oslo is in Norway."),
       answers::text_reply("Oslo Weekend\r\nA second line"), std::nullopt, "Oslo Weekend", true},
      {"70 characters: the first 60", "Where is Oslo?", answers::text_reply("Oslo is in Norway."),
       answers::text_reply("Planning a long summer journey to Oslo and the fjords by boat or train"),
       std::nullopt, "Planning a long summer journey to Oslo and the fjords by boa", true},
      {"a 500: the first message's words", fifty_words, answers::text_reply("Noted."),
       Reply::json(500, R"({"error":{"message":"down"}})"), std::nullopt, "w01 w02 w03 w04 w05 w06 w07 w08 w09 w10…",
       true},
      {"a renamed chat is left alone", "Where is Oslo?", answers::text_reply("Oslo is in Norway."),
       answers::text_reply("Not This Title"), "My own title", "My own title", false},
      {"a lone user message is not titled", "Where is Oslo?", refusal(), answers::text_reply("Not This Title"),
       std::nullopt, std::nullopt, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.name));
    Controller c;
    c.load();
    c.answer_by_kind(k.answer, k.title);
    c.type(k.message);
    c.send();
    ASSERT_EQ(c.state().chats.size(), 1u);
    if (k.renamed) {
      c.act([&] { memory_ui::execution::rename_chat(*c.ui, 1, *k.renamed); });
      ASSERT_TRUE(c.pump_until([&] { return c.state().chats[0]->title == *k.renamed; }));
    }
    const std::string before = c.state().chats[0]->title;
    c.refresh_ended();
    EXPECT_EQ(c.state().chats[0]->title, k.expected.value_or(before));
    EXPECT_EQ(c.workspace().chats[1].title, k.expected.value_or(before));
    EXPECT_EQ(c.title_requests() > 0, k.probed);
    // A titling's failure is never shown; only the refused answer is.
    EXPECT_EQ(c.ui->notice.peek().empty(), k.answer.status == 200) << c.ui->notice.peek();
  }
}

TEST(MemoryChats, RowActionsReportWithTheirPrefixesAndDeleteClearsTheSelection) {
  Controller c;
  c.load();
  c.answer_all("Fine.");
  c.type("Hello?");
  c.send();
  ASSERT_EQ(c.state().chats.size(), 1u);
  c.act([&] {
    c.ui->menu.set(1);
    memory_ui::execution::pin_chat(*c.ui, 1, true);
  });
  EXPECT_FALSE(c.ui->menu.peek());
  ASSERT_TRUE(c.pump_until([&] { return c.state().chats[0]->pinned; }));
  EXPECT_TRUE(c.workspace().chats[1].pinned);

  c.act([&] { memory_ui::execution::rename_chat(*c.ui, 1, "   "); });
  ASSERT_TRUE(c.pump_until([&] { return !c.ui->notice.peek().empty(); }));
  EXPECT_TRUE(c.ui->notice.peek().starts_with("Could not rename conversation: ")) << c.ui->notice.peek();
  EXPECT_NE(c.ui->notice.peek().find("a conversation needs a title"), std::string::npos) << c.ui->notice.peek();

  c.act([&] { memory_ui::execution::rename_chat(*c.ui, 1, "Greeting"); });
  ASSERT_TRUE(c.pump_until([&] { return c.state().chats[0]->title == "Greeting"; }));

  c.act([&] { memory_ui::execution::archive_chat(*c.ui, 1, true); });
  ASSERT_TRUE(c.pump_until([&] { return c.state().chats[0]->archived; }));
  // A number that no longer exists only closes the menu.
  c.act([&] {
    c.ui->menu.set(7);
    memory_ui::execution::archive_chat(*c.ui, 7, true);
  });
  EXPECT_FALSE(c.ui->menu.peek());

  c.act([&] {
    c.ui->notice.set("");
    memory_ui::execution::delete_chat(*c.ui, 1);
  });
  ASSERT_TRUE(c.pump_until([&] { return !c.ui->notice.peek().empty(); }));
  EXPECT_EQ(c.ui->notice.peek(), "Conversation deleted from this device.");
  EXPECT_TRUE(c.state().chats.empty());
  EXPECT_FALSE(c.state().selected);
  EXPECT_EQ(c.workspace().chats.size(), 1u);
}

// Mounts the memory bridge over the controller's interface context, with the
// profile's access.
void mount_bridge(Controller& c) {
  c.act([&] { c.ui->access.set(c.profile); });
  c.reactor.root().provide(*c.ui);
  c.reactor.mount(platform::reactive::component<memory_ui::MemoryBridge>());
  c.main.run_pending();
}

TEST(MemoryBridge, LoadsTheCatalogueAndItsSelectedMemoryAndFillsTheSavedConnections) {
  Controller c;
  mount_bridge(c);
  ASSERT_TRUE(c.pump_until([&] { return c.state().loaded() && c.ui->connections.peek() != nullptr; }));
  ASSERT_TRUE(c.state().catalogue);
  EXPECT_EQ(c.state().catalogue->selected_memory, c.memory_id());
  EXPECT_FALSE(c.ui->busy.peek());
  ASSERT_EQ(c.ui->connections.peek()->size(), 1u);
  EXPECT_EQ(c.ui->connections.peek()->front().id, "connection_prj_account");
}

// Memories that did not load are named once, by name or, when their
// meta.json is the damaged file, by id; the others open as usual.
TEST(MemoryBridge, NamesTheMemoriesThatCouldNotBeOpenedOnce) {
  memory_testing::MemoryRuntimeOptions options;
  options.open = false;
  Controller c(options);
  const auto none = Token::none();
  std::string personal, work, notes;
  {
    auto made = vovi_memory_runtime::MemoryRuntime::open(c.dir.path(), memory_live::build_provider(c.profile),
                                                         c.engine.handle(), std::nullopt, none);
    ASSERT_TRUE(made) << made.error();
    personal = *(*made)->default_id(none);
    work = (*made)->create_memory("Work", none).value();
    notes = (*made)->create_memory("Notes", none).value();
    auto chat = (*made)->create_chat(work, none);
    ASSERT_TRUE(chat);
    ASSERT_TRUE((*made)->rename_chat(*chat, "Plans", none));
    ASSERT_TRUE((*made)->select(personal, none));
  }
  // A changed middle line of Work's ledger, and Notes' meta.json made junk.
  std::string ledger = *testing_support::read_file(c.memory_folder(work) / "dag.jsonl");
  const auto second = ledger.find('\n') + 1;
  ledger.insert(ledger.find("\"author\":\"", second) + 10, "x");
  c.dir.write_file(std::filesystem::relative(c.memory_folder(work) / "dag.jsonl", c.dir.path()), ledger);
  c.dir.write_file(std::filesystem::relative(c.memory_folder(notes) / "meta.json", c.dir.path()), "x");

  c.open_memory();
  mount_bridge(c);
  ASSERT_TRUE(c.pump_until([&] { return c.state().loaded(); }));
  const std::string work_named = "\"Work\"";
  const std::string names = work < notes ? work_named + " and " + notes : notes + " and " + work_named;
  EXPECT_EQ(c.ui->notice.peek(), "The memories " + names + " could not be opened; their files are left as they are.");
  std::vector<std::string> listed;
  for (const auto& meta : c.state().catalogue->memories) listed.push_back(meta.id);
  EXPECT_EQ(listed, std::vector<std::string>{personal});
  EXPECT_EQ(*testing_support::read_file(c.memory_folder(notes) / "meta.json"), "x");

  // A second mount on the same interface state says nothing again.
  c.act([&] { c.ui->notice.set(std::string()); });
  c.reactor.mount(platform::reactive::component<memory_ui::MemoryBridge>());
  c.main.run_pending();
  ASSERT_TRUE(c.pump_until([&] { return c.state().loaded(); }));
  EXPECT_EQ(c.ui->notice.peek(), "");
}

TEST(MemoryBridge, TheNoticeOfOneMemoryUsesItsName) {
  using vovi_memory_runtime::SetAside;
  EXPECT_EQ(memory_ui::set_aside_notice({}), "");
  EXPECT_EQ(memory_ui::set_aside_notice({SetAside{"prj_1", "Work", "bad"}}),
            "The memory \"Work\" could not be opened; its files are left as they are.");
  EXPECT_EQ(memory_ui::set_aside_notice({SetAside{"prj_1", std::nullopt, "bad"}, SetAside{"prj_2", "B", "bad"},
                                         SetAside{"prj_3", "", "bad"}}),
            "The memories prj_1, \"B\" and prj_3 could not be opened; their files are left as they are.");
}

TEST(MemoryBridge, SavedConnectionsAlreadyListedAreNotReadAgain) {
  Controller c;
  native_access::Connection listed;
  listed.id = "connection_listed";
  const auto list = std::make_shared<const std::vector<native_access::Connection>>(1, listed);
  c.act([&] { c.ui->connections.set(list); });
  mount_bridge(c);
  ASSERT_TRUE(c.pump_until([&] { return c.state().loaded(); }));
  c.main.run_pending();
  EXPECT_EQ(c.ui->connections.peek(), list);
}

}  // namespace
}  // namespace ostrel_vovi
