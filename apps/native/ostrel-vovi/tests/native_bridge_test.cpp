// The native bridge in the frame on the headless page: an access profile over
// the file vault in a temporary folder, a hosted connection on the mock
// account service (127.0.0.1), real native sessions and the real route.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brenvik_storage/json.hpp>
#include <platform/log/log.hpp>
#include <platform/reactive/reactor.hpp>

#include "access_fixture.hpp"
#include "frame_fixture.hpp"
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/native_bridge/native_bridge.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_bridge::bridge_tests {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using native_session::NativeSession;
using testing_support::account_service::Endpoint;
using ::testing::HasSubstr;

// The second string must equal the identifier the BridgeFrame constructor saves, so that
// conversations stored before mount belong to a connection the profile knows.
const native_session::Binding kHosted{"openai-compatible", "connection_hosted"};

// The test sets up its data first, since the constructor only saves the connection, then calls
// mount, which builds the interface and fills ui. After that, act performs user actions and until
// waits for their asynchronous results. The reactor is built on main and page, which are declared
// before it and so outlive it.
struct BridgeFrame : access_testing::AccessFixture {
  async::TestMainThread main;
  testing_support::MirrorDom page{main};
  std::unique_ptr<platform::reactive::Reactor> reactor;
  std::optional<app::Ui> ui;

  ~BridgeFrame() {
    // The sessions' tasks end before the interface they post to goes: a
    // watcher between its last check and its post would otherwise post
    // through a reactor already destroyed.
    runtime.shutdown(async::Deadline::after(async::Clock::real(), std::chrono::seconds(10)));
    // ui is declared after reactor, so by default it would be destroyed first, while the mounted
    // probe still has its address. The explicit reset takes the reactor down while ui still
    // exists.
    reactor.reset();
  }

  BridgeFrame() {
    // The two models offered here are the choices the tests expect. A new chat is expected to
    // start on the first, "m".
    const native_access::Connection connection = saved("connection_hosted", "ostrel", hosted(), {"m", "n"});
    put(connection);
    put_key(connection, "ov_key");
  }

  // A stored conversation, closed again.
  std::string stored_session() {
    // Passing no session identifier makes a new conversation. The handle is dropped on return, so
    // only the stored data and the returned identifier remain. A failed open is recorded as a test
    // failure and gives an empty identifier.
    auto made = NativeSession::open(dir.path(), kHosted, std::nullopt, runtime.handle());
    EXPECT_TRUE(made) << made.error();
    return made ? (*made)->view().session : std::string();
  }

  // The order matters: the page is connected and loaded, its answers are set, and slots, routes
  // and profile are provided at the root before the App that uses them is mounted. The function
  // must return void because ASSERT_TRUE leaves it with a plain return.
  void mount() {
    reactor = std::make_unique<platform::reactive::Reactor>(main, runtime.handle(), page);
    page.connect(*reactor);
    page.load();
    main.run_pending();
    page.answer("load", {platform::json::Value(std::string())});
    page.answer("save", {platform::json::Value(true)});
    page.on_demand("pause");
    app::Slots slots;
    slots.login_overlay = [this] {
      // The probe stands in the login overlay's slot and gets the address of ui. That is how the
      // tests reach the mounted interface, and why ui must be set once the pending work has run.
      return platform::reactive::component<frame_testing::UiProbe>(frame_testing::ProbeProps{&ui});
    };
    reactor->root().provide(slots);
    reactor->root().provide(app::Routes{route(), nullptr});
    reactor->root().provide(profile);
    reactor->mount(platform::reactive::component<app::App>());
    main.run_pending();
    ASSERT_TRUE(ui);
  }

  // Runs the interface thread until `done` holds (a guard of a minute only).
  bool until(const std::function<bool()>& done) {
    // Session work runs on the runtime and comes back through the main thread, so waiting has to
    // run that thread rather than sleep. If the deadline passes first the result is empty, and
    // until returns false.
    auto ran = main.run_until(done, async::CancellationToken::none(),
                              async::Deadline::after(async::Clock::real(), std::chrono::seconds(60)));
    return ran.has_value();
  }
  template <class F>
  void act(F&& fn) {
    // Everything inside fn happens before run_pending. The tests rely on this to put two sends, or
    // a send and a switch of conversation, back to back with no queued work between them.
    reactor->batch(std::forward<F>(fn));
    main.run_pending();
  }
  bool loaded() const { return !ui->busy.peek() && ui->session.peek() != nullptr; }
  const state::Workspace& workspace() const { return ui->workspace.peek(); }
  // Identifiers come in the order of the session list, where conversation n sits at index n - 1:
  // conversation 2 is session_ids()[1].
  std::vector<std::string> session_ids() const {
    std::vector<std::string> ids;
    for (const auto& s : ui->sessions.peek()) ids.push_back(s->view().session);
    return ids;
  }
  std::string last_script(std::string_view label) const {
    std::string src;
    // The loop runs on after a match, so the latest script with this label wins. With no match the
    // result is empty.
    for (const auto& e : page.evals()) {
      if (e.label == label) src = e.src;
    }
    return src;
  }
};

TEST(NativeBridge, HistoryLoadsNewestFirstAndSkipsAConversationItCannotOpen) {
  BridgeFrame f;
  std::vector<std::string> made;
  for (int i = 0; i < 4; ++i) made.push_back(f.stored_session());
  // The fourth's metadata names a schema this version does not know.
  const fs::path bad = f.dir.path() / "data" / "vovi_session" / (made[3] + ".json");
  std::string text = testing_support::read_file(bad).value_or("");
  // The search depends on the stored JSON having exactly one space after the colon. The assertion
  // keeps a change of format from reaching replace with npos, which would throw.
  const auto at = text.find("\"schema\": 1");
  ASSERT_NE(at, std::string::npos) << text;
  // The search text is 11 characters long, and so is its replacement, so only the digit changes.
  text.replace(at, 11, "\"schema\": 2");
  // The temporary stream closes at the end of this statement, so the altered metadata is on disk
  // before mount reads the history.
  std::ofstream(bad) << text;
  const std::string before = text;

  f.mount();
  ASSERT_TRUE(f.until([&] { return f.loaded(); }));
  std::vector<std::string> expected = {made[0], made[1], made[2]};
  // Identifiers shrink as sessions get newer, so ascending order gives made[2], made[1], made[0].
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(f.session_ids(), expected);
  // Newer sessions have smaller identifiers: the newest comes first.
  EXPECT_EQ(f.session_ids().front(), made[2]);
  ASSERT_EQ(f.workspace().chats.size(), 3U);
  EXPECT_EQ(f.workspace().active, 1U);
  for (const auto& c : f.workspace().chats) EXPECT_EQ(c.title, "New Session");
  EXPECT_EQ(f.ui->notice.peek(),
            "Could not open saved conversation " + made[3] + ": Conversation access metadata is invalid");
  // Skipping a conversation must leave its file as it was, with no repair or rewrite.
  EXPECT_EQ(testing_support::read_file(bad).value_or(""), before);
  ASSERT_TRUE(f.ui->connections.peek());
  EXPECT_EQ(f.ui->connections.peek()->size(), 1U);
  EXPECT_EQ(f.ui->native_route->model_choices(*f.ui),
            (Choices{{"m", "m"}, {"n", "n"}}));

  // A stored draft comes back verbatim when its conversation opens again, and nothing is sent.
  const std::string draft = "say \"hi\" </script> \u2028 done";
  f.act([&] { f.ui->set_draft(draft); });
  f.act([&] { f.ui->open(2); });
  EXPECT_EQ(f.workspace().active, 2U);
  EXPECT_EQ(f.ui->session.peek()->view().session, f.session_ids()[1]);
  // Zero is not the number of a listed conversation. The request is expected to land on
  // conversation 1, whose draft was stored when conversation 2 opened.
  f.act([&] { f.ui->open(0); });
  EXPECT_EQ(f.workspace().active, 1U);
  EXPECT_EQ(f.workspace().find(1)->draft, draft);
  EXPECT_EQ(f.last_script("set_composer"), bridge::script::set_composer(draft));
  EXPECT_TRUE(f.service.requests_to(Endpoint::kChatCompletions).empty());

}

TEST(NativeBridge, ANewChatBeginsOnTheActiveConnectionAndASendStreamsTheAnswer) {
  BridgeFrame f;
  f.mount();
  // No stored conversation: the new chat takes the only saved connection.
  ASSERT_TRUE(f.until([&] { return f.loaded(); }));
  ASSERT_EQ(f.ui->sessions.peek().size(), 1U);
  EXPECT_EQ(f.workspace().active, 1U);
  EXPECT_EQ(f.workspace().find(1)->model, "m");
  EXPECT_EQ(f.ui->session.peek()->view().account_ref, "connection_hosted");

  // The reply is queued before the send so that the mock service has it ready when the request
  // arrives.
  f.service.enqueue(Endpoint::kChatCompletions, testing_support::account_service::chat_text("Hello back"));
  f.act([&] {
    f.ui->set_draft("  Hello there  ");
    // A second send while the first is starting does nothing.
    f.ui->send();
    f.ui->send();
  });
  ASSERT_TRUE(f.until([&] {
    const auto* c = f.workspace().find(1);
    return !f.ui->busy.peek() && c != nullptr && c->messages.size() == 2;
  }));
  const auto chats = f.service.requests_to(Endpoint::kChatCompletions);
  // A single request shows that the second send was dropped and not queued behind the first.
  ASSERT_EQ(chats.size(), 1U);
  EXPECT_EQ(chats[0].header("Authorization"), "Bearer ov_key");
  // The draft went untrimmed, and the view that held it emptied the draft.
  EXPECT_THAT(chats[0].body, HasSubstr("  Hello there  "));
  const auto* c = f.workspace().find(1);
  EXPECT_TRUE(c->draft.empty());
  EXPECT_TRUE(c->messages[0].user);
  EXPECT_EQ(c->messages[1].text.str(), "Hello back");
  EXPECT_EQ(c->title, "New Session");
  EXPECT_EQ(f.last_script("set_composer").find("Hello there"), std::string::npos);
  EXPECT_TRUE(f.ui->notice.peek().empty()) << f.ui->notice.peek();
  ASSERT_TRUE(f.ui->session_view.peek());
  EXPECT_EQ(f.ui->session_view.peek()->attempt->phase, brenvik_message::attempt_record::Phase::Completed);

  // Its folder is fixed now.
  const std::uint64_t generation = f.ui->generation.peek();
  f.act([&] { f.ui->open_dialog(app::modal::Folder{1}); });
  f.act([&] { folder(*f.ui, 1, std::string("/tmp")); });
  ASSERT_TRUE(f.until([&] { return !f.ui->notice.peek().empty(); }));
  EXPECT_EQ(f.ui->notice.peek(), "The working folder is fixed after the first message");
  // A refused folder keeps its dialog open, unlike a failed rename in the next test, which closes
  // its own.
  EXPECT_EQ(f.ui->modal.peek(), app::Modal(app::modal::Folder{1}));
  EXPECT_EQ(f.ui->generation.peek(), generation);

  // Two quick new chats make one more session; it opens as conversation 2.
  f.act([&] {
    f.ui->new_chat();
    f.ui->new_chat();
  });
  ASSERT_TRUE(f.until([&] { return f.loaded(); }));
  EXPECT_EQ(f.ui->sessions.peek().size(), 2U);
  EXPECT_EQ(f.workspace().active, 2U);
  EXPECT_EQ(f.workspace().find(2)->title, "New Session");

  // A blank folder on the new conversation clears it and closes its dialog.
  f.act([&] { f.ui->open_dialog(app::modal::Folder{2}); });
  f.act([&] { folder(*f.ui, 2, std::string("   ")); });
  ASSERT_TRUE(f.until([&] { return f.ui->modal.peek() == app::Modal(app::modal::None{}); }));
  EXPECT_FALSE(f.ui->sessions.peek()[1]->view().folder);

  // A failure that arrives after the user opened another conversation is not shown there.
  platform::log::Capture log(platform::log::Level::kDebug);
  f.act([&] {
    // The connection offers only "m" and "n", so this model makes the send fail. Opening
    // conversation 1 in the same batch moves the user away before the failure is reported.
    f.ui->workspace.update([](state::Workspace& w) { w.find(2)->model = "not offered"; });
    f.ui->set_draft("this fails");
    f.ui->send();
    f.ui->open(1);
  });
  ASSERT_TRUE(f.until([&] { return log.contains("A failed send of a conversation no longer open is not shown"); }));
  EXPECT_TRUE(f.ui->notice.peek().empty()) << f.ui->notice.peek();
  EXPECT_EQ(f.workspace().find(2)->draft, "this fails");
  // The same failure where the user stayed shows, and clears the working flag.
  f.act([&] {
    f.ui->open(2);
    // Conversation 2 still has its draft and the unknown model, so this send fails for the same
    // reason.
    f.ui->send();
  });
  ASSERT_TRUE(f.until([&] { return !f.ui->busy.peek(); }));
  EXPECT_EQ(f.ui->notice.peek(), "Choose a model from this connection");
}

TEST(NativeBridge, RenamingArchivingAndDeletingTheOpenConversation) {
  BridgeFrame f;
  f.stored_session();
  f.stored_session();
  f.mount();
  ASSERT_TRUE(f.until([&] { return f.loaded(); }));
  ASSERT_EQ(f.ui->sessions.peek().size(), 2U);

  // The dialog is opened first unless it is None, then action runs, done is polled until it holds,
  // and check looks at the settled state.
  struct Case {
    std::string name;
    app::Modal dialog;
    std::function<void(const app::Ui&)> action;
    std::function<bool(BridgeFrame&)> done;
    std::function<void(BridgeFrame&)> check;
  };
  // The cases share one frame and must run in this order. The second expects the title "Plans"
  // left by the first, the fourth restores what the third archived, and the session count goes
  // from 2 to 3 to 4.
  const std::vector<Case> cases = {
      {"a rename is shown and closes its dialog", app::modal::Rename{1},
       [](const app::Ui& ui) { ui.native_route->manage(ui, 1, app::manage::Rename{"  Plans  "}); },
       [](BridgeFrame& f) {
         return f.workspace().find(1)->title == "Plans" && f.ui->modal.peek() == app::Modal(app::modal::None{});
       },
       [](BridgeFrame& f) {
         EXPECT_EQ(f.ui->modal.peek(), app::Modal(app::modal::None{}));
         EXPECT_TRUE(f.ui->notice.peek().empty());
       }},
      {"a failed rename closes its dialog and says why", app::modal::Rename{1},
       [](const app::Ui& ui) { ui.native_route->manage(ui, 1, app::manage::Rename{"   "}); },
       [](BridgeFrame& f) { return !f.ui->notice.peek().empty(); },
       [](BridgeFrame& f) {
         EXPECT_EQ(f.ui->notice.peek(), "Could not update conversation: Enter a conversation name");
         EXPECT_EQ(f.ui->modal.peek(), app::Modal(app::modal::None{}));
         EXPECT_EQ(f.workspace().find(1)->title, "Plans");
       }},
      {"archiving the open conversation starts a new one", app::modal::None{},
       [](const app::Ui& ui) { ui.native_route->manage(ui, 1, app::manage::Archive{true}); },
       [](BridgeFrame& f) { return f.ui->sessions.peek().size() == 3 && f.loaded(); },
       [](BridgeFrame& f) {
         EXPECT_TRUE(f.workspace().find(1)->archived);
         EXPECT_EQ(f.workspace().active, 3U);
       }},
      {"restoring it opens it", app::modal::None{},
       [](const app::Ui& ui) { ui.native_route->manage(ui, 1, app::manage::Archive{false}); },
       [](BridgeFrame& f) { return f.workspace().active == 1U; },
       [](BridgeFrame& f) { EXPECT_FALSE(f.workspace().find(1)->archived); }},
      {"deleting the open conversation starts a new one", app::modal::Delete{1},
       [](const app::Ui& ui) { ui.native_route->manage(ui, 1, app::manage::Delete{}); },
       [](BridgeFrame& f) {
         // Deleting takes conversation 1 out of the workspace but does not shorten the session
         // list: the three entries stay and the replacement is the fourth. Numbers are therefore
         // not reused.
         return f.ui->sessions.peek().size() == 4 && f.loaded() &&
                f.ui->modal.peek() == app::Modal(app::modal::None{});
       },
       [](BridgeFrame& f) {
         EXPECT_EQ(f.workspace().find(1), nullptr);
         EXPECT_EQ(f.workspace().active, 4U);
         EXPECT_EQ(f.ui->modal.peek(), app::Modal(app::modal::None{}));
         EXPECT_EQ(f.ui->page.peek(), app::Page::kChats);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the notice keeps a message from an earlier case from satisfying a done that waits
    // for one, or from failing a check that expects none.
    f.act([&] { f.ui->notice.set(std::string()); });
    if (!std::holds_alternative<app::modal::None>(c.dialog)) f.act([&] { f.ui->open_dialog(c.dialog); });
    f.act([&] { c.action(*f.ui); });
    // A timeout ends the whole test, since the later cases build on this one's result.
    ASSERT_TRUE(f.until([&] { return c.done(f); }));
    c.check(f);
  }

  // Deleting the open conversation from another page leaves none open.
  f.act([&] { f.ui->page.set(app::Page::kSettings); });
  // Conversation 4 is the open one, left by the last case. With the settings page showing, no
  // replacement is started, so the session list stays at four.
  f.act([&] { f.ui->native_route->manage(*f.ui, 4, app::manage::Delete{}); });
  ASSERT_TRUE(f.until([&] { return f.workspace().find(4) == nullptr && !f.ui->session.peek(); }));
  EXPECT_FALSE(f.workspace().active);
  EXPECT_FALSE(f.ui->session.peek());
  EXPECT_EQ(f.ui->sessions.peek().size(), 4U);
}

}  // namespace
}  // namespace ostrel_vovi::native_bridge::bridge_tests
