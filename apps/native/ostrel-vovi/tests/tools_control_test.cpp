// The tool selection control on both routes: a real native session in a
// temporary profile (the test holds its run permit as a running message
// would), and the memory route over the controller's state, with a real tool
// configuration or none.

#include "ostrel_vovi/tools_ui/control.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <platform/json/codec.hpp>
#include <platform/process/process.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>

#include "frame_fixture.hpp"
#include "helpers/session_helper_rounds.hpp"
#include "memory_state_fixture.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/tooling.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"

namespace ostrel_vovi::tools_ui::control_tests {

namespace fs = std::filesystem;
namespace async = platform::async;
using frame_testing::Frame;
using native_session::NativeSession;
using native_session_config = ostrel_vovi_native_resources::native_tool_config::NativeToolConfig;
using control::ToolPreferences;

// A file that can't be opened gives an empty string instead of an error, so the failure shows up
// where the caller parses the text.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// A mounted frame and a pending flag of the test's own, in the root scope.
struct ControlFixture : ::testing::Test {
  // Declared before the pending flag, whose initializer already uses this frame's reactor; members
  // are built in declaration order.
  Frame f;
  testing_support::TempDir profile{"ov-tools-control-"};
  platform::reactive::Signal<bool> pending = f.reactor.root().signal(false);

  // Starts the change inside an act, then settles the frame on each poll until the pending flag is
  // clear. If apply never raises the flag, the first poll ends the wait. A timeout returns from
  // this helper only, so the calling test goes on to its own checks.
  void apply_and_wait(ToolPreferences tools) {
    f.act([&] { apply(*f.ui, std::move(tools), pending, f.reactor.root()); });
    ASSERT_TRUE(testing_support::wait_until([&] {
      f.settle();
      return !pending.peek();
    }));
  }
};

// Opens a session with one saved server and puts it in the interface. The view set here is a
// snapshot, so tests that follow a change read session->view() and not the interface's copy.
struct NativeRoute : ControlFixture {
  void SetUp() override {
    auto opened = NativeSession::open(profile.path(), {"openai", "connection_1"}, std::nullopt, f.runtime.handle());
    ASSERT_TRUE(opened) << opened.error();
    session = *opened;
    auto added = session->tool_config()->add("Local", "/bin/sh", {});
    ASSERT_TRUE(added) << added.error();
    server = added->id;
    f.act([&] {
      f.ui->session.set(session);
      f.ui->session_view.set(std::make_shared<const native_session::View>(session->view()));
    });
  }
  // The session's metadata is one JSON file named after its id: session "abc" is stored at
  // data/vovi_session/abc.json in the profile.
  fs::path metadata_file() const {
    return profile.path() / "data" / "vovi_session" / (session->view().session + ".json");
  }
  // Reads the tools from the locked metadata, not from the published view, so a test can show that
  // the two agree. The result is returned by value, so it outlives the lock, which is released on
  // return.
  ToolPreferences stored_tools() {
    auto held = session->metadata().lock(async::CancellationToken::none());
    return (*held)->tools;
  }

  std::shared_ptr<NativeSession> session;
  std::string server;
};

TEST_F(NativeRoute, OwnerSelectionAndLockFollowTheContext) {
  EXPECT_EQ(control::owner(*f.ui).kind(), control::Owner::Kind::kNative);
  auto selection = control::selection(*f.ui);
  ASSERT_TRUE(selection);
  EXPECT_EQ(selection->tools, session->view().tools);
  EXPECT_FALSE(selection->folder);
  EXPECT_FALSE(control::locked(*f.ui));
  // Busy locks the control against changes but doesn't hide anything: the server list below is
  // still readable.
  f.act([&] { f.ui->busy.set(true); });
  EXPECT_TRUE(control::locked(*f.ui));
  auto listed = control::owner(*f.ui).connections();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, server);

  // Session and view are cleared in one act. After that the owner is kNone, there is no selection,
  // and asking for connections succeeds with an empty list instead of giving an error.
  f.act([&] {
    f.ui->session.set(nullptr);
    f.ui->session_view.set(nullptr);
  });
  EXPECT_EQ(control::owner(*f.ui).kind(), control::Owner::Kind::kNone);
  EXPECT_FALSE(control::selection(*f.ui));
  EXPECT_THAT(*control::owner(*f.ui).connections(), ::testing::IsEmpty());
  // Nothing open: apply changes nothing and sets nothing.
  f.act([&] { apply(*f.ui, ToolPreferences{}, pending, f.reactor.root()); });
  EXPECT_FALSE(pending.peek());
  EXPECT_EQ(f.ui->notice.peek(), "");
}

TEST_F(NativeRoute, ASavedSelectionIsWrittenThenPublishedAndLeavesAnEarlierNotice) {
  // A notice already on screen shows whether a successful save touches it; the same text is
  // expected afterwards.
  f.act([&] { f.ui->notice.set("earlier"); });
  ToolPreferences tools = session->view().tools;
  tools.web_search = true;
  tools.mcp = {server};
  apply_and_wait(tools);
  EXPECT_EQ(f.ui->notice.peek(), "earlier");
  EXPECT_EQ(session->view().tools, tools);
  EXPECT_EQ(stored_tools(), tools);
  // The file is parsed directly, so this holds only if the selection has reached the disk by the
  // time the pending flag clears.
  auto on_disk = platform::json::read_text<native_session::Metadata>(read_text(metadata_file()));
  ASSERT_TRUE(on_disk);
  EXPECT_EQ(on_disk->tools, tools);
}

TEST_F(NativeRoute, RefusedSelectionsKeepTheOldOne) {
  const ToolPreferences before = session->view().tools;
  // Each row changes one thing in the old selection. The row of 33 servers repeats a single saved
  // id, so it is refused although the id itself is known, and with the same notice as an unsaved
  // id.
  const struct {
    std::string_view name;
    std::function<void(ToolPreferences&)> change;
    std::string notice;
    bool hold_permit = false;
  } cases[] = {
      {"a running message", [](ToolPreferences& t) { t.web_search = true; }, "Wait for the current response to finish",
       true},
      {"33 servers, all saved", [&](ToolPreferences& t) { t.mcp.assign(33, server); }, "Unknown MCP connection"},
      {"a server that is not saved", [](ToolPreferences& t) { t.mcp = {"prj_missing"}; }, "Unknown MCP connection"},
      {"media without access", [](ToolPreferences& t) { t.media = true; },
       ostrel_vovi_native_resources::native_tool_config::media_unavailable_text()},
      {"SourceBooks without a runtime", [](ToolPreferences& t) { t.sourcebooks = {"book"}; },
       "SourceBooks are unavailable in this app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Applying may leave an earlier notice in place, so the last row's text is removed first;
    // otherwise two neighbouring rows with the same notice could pass on the first one's text.
    f.act([&] { f.ui->notice.set(""); });
    // Lives for one pass of the loop, so the permit taken for the first row is given back before
    // the next. Held any longer, it would have the later rows refused for a running message
    // instead of for their own reason.
    std::optional<async::Permit> held;
    if (c.hold_permit) held = session->try_begin_work();
    // Each row starts again from the original selection, so a change from one row can't be the
    // cause of another's refusal.
    ToolPreferences tools = before;
    c.change(tools);
    apply_and_wait(tools);
    EXPECT_EQ(f.ui->notice.peek(), c.notice);
    EXPECT_EQ(session->view().tools, before);
    EXPECT_EQ(stored_tools(), before);
  }
}

TEST_F(NativeRoute, AFailedMetadataWriteKeepsTheOldToolsInMemoryAndInTheView) {
  const ToolPreferences before = session->view().tools;
  // The session's folder becomes a file: the write fails (also as root).
  const fs::path folder = profile.path() / "data" / "vovi_session";
  // The session is already open when its folder is moved away, so the failure strikes the save and
  // not the opening.
  fs::rename(folder, profile.path() / "kept");
  { std::ofstream(folder) << "not a folder"; }
  ToolPreferences tools = before;
  tools.code_search = true;
  apply_and_wait(tools);
  // Only the presence of a notice is checked here, not its wording.
  EXPECT_NE(f.ui->notice.peek(), "");
  EXPECT_EQ(session->view().tools, before);
  EXPECT_EQ(stored_tools(), before);
  // The lock and the permit were both released.
  EXPECT_TRUE(session->try_begin_work());
  EXPECT_TRUE(session->metadata().lock(async::CancellationToken::none()));
}

TEST_F(NativeRoute, AddingAServerHoldsThePermit) {
  {
    // The permit belongs to this block and is released at its closing brace, which is what lets
    // the second add succeed.
    auto held = session->try_begin_work();
    ASSERT_TRUE(held);
    auto refused = native_session::tooling::add_mcp(*session, "Two", "/bin/sh", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Wait for the current response to finish");
  }
  // The refused call went straight to the tooling function; this one goes through the control's
  // owner, the route the interface uses.
  auto added = control::owner(*f.ui).add("Two", "/bin/sh", {"-c", "true"});
  ASSERT_TRUE(added) << added.error();
  EXPECT_EQ(added->name, "Two");
  // Two servers are the "Local" one from SetUp and this "Two"; a third would mean that the refused
  // call had saved something.
  EXPECT_EQ(session->tool_config()->connections()->size(), 2u);
}

// A process applying selections in a loop, killed at random: what is left
// on disk parses and is one of the selections it wrote.
TEST(NativeToolsCrash, AKilledWriterLeavesOneWholeSelection) {
  testing_support::TempDir profile{"ov-tools-crash-"};
  async::Runtime runtime;
  std::string id;
  {
    // Opening a session once creates the id that the helper processes work on. The handle goes out
    // of scope at the end of the block, before the first helper starts.
    auto opened = NativeSession::open(profile.path(), {"openai", "connection_1"}, std::nullopt, runtime.handle());
    ASSERT_TRUE(opened) << opened.error();
    id = (*opened)->view().session;
  }
  std::vector<ToolPreferences> written;
  // The list of acceptable results: the selections for rounds 0 to 419 and a default one. A stored
  // selection outside this list fails the test even if its JSON parses.
  for (unsigned n = 0; n < 420; ++n) written.push_back(session_helper::tool_round(n));
  written.push_back(ToolPreferences{});
  // The fixed seed makes the drawn delays repeat between runs with the same standard library;
  // where in a write the kill lands still depends on scheduling.
  std::mt19937 random(20261216);
  // All rounds share the profile and the session id, so each helper starts from whatever the
  // killed one before it left on disk.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    platform::process::Command command{OSTREL_VOVI_SESSION_HELPER, {"tools", profile.path().string(), id}};
    auto writer = platform::process::Child::spawn(command);
    ASSERT_TRUE(writer.has_value());
    auto out = writer->take_stdout();
    // Waiting for the first "wrote " line keeps the kill from landing while the helper is still
    // starting up. The deadline stops a helper that prints nothing from hanging the test.
    auto line = out->read_line(256, async::CancellationToken::none(), async::Deadline::after(std::chrono::seconds{30}));
    ASSERT_TRUE(line.has_value());
    ASSERT_THAT(*line, ::testing::StartsWith("wrote "));
    // Somewhere inside a later write.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random)));
    // The kill only sends the signal; the wait after it makes sure the process has ended before
    // its file is read.
    writer->kill_group();
    (void)writer->wait(async::CancellationToken::none());
    auto stored = platform::json::read_text<native_session::Metadata>(
        read_text(profile.path() / "data" / "vovi_session" / (id + ".json")));
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->session, id);
    EXPECT_THAT(written, ::testing::Contains(stored->tools));
  }
}

// The memory route over the controller's state: a chat at an address, the
// connection's defaults, and a tool configuration or none.
struct MemoryRoute : ControlFixture {
  // Can be called repeatedly on one profile. With a configuration it saves another "Local" server
  // and points the server member at the newest id; without one the member keeps its earlier value,
  // and the connection gets a null configuration.
  void connect(bool with_config) {
    std::shared_ptr<const native_session_config> config;
    if (with_config) {
      auto made = native_session_config::create(profile.path(), f.runtime.handle());
      ASSERT_TRUE(made) << made.error();
      config = *made;
      auto added = config->add("Local", "/bin/sh", {});
      ASSERT_TRUE(added) << added.error();
      server = added->id;
    }
    connection = memory_testing::connection(config);
    f.act([&] {
      f.ui->memory.set(connection);
      f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { memory_testing::load_chats(s, "chat_1"); });
    });
  }
  // Applies and waits for the controller's busy flag to clear.
  void apply_memory(ToolPreferences tools) {
    // The wait is on folder_check instead of the pending flag, because this route reports its
    // progress in the controller's state and leaves pending untouched.
    f.act([&] { apply(*f.ui, std::move(tools), pending, f.reactor.root()); });
    ASSERT_TRUE(testing_support::wait_until([&] {
      f.settle();
      return !f.ui->memory_state.peek().folder_check;
    }));
  }
  // Dereferences the selection without a check, so it may be called only after connect has opened
  // a chat.
  ToolPreferences chosen() { return control::selection(*f.ui)->tools; }

  std::shared_ptr<const memory_ui::MemoryConnection> connection;
  std::string server;
};

TEST_F(MemoryRoute, FailuresWithAndWithoutAToolConfiguration) {
  const struct {
    std::string_view name;
    bool with_config;
    // The server id is passed in when the row runs, since connect creates it inside the loop,
    // after this table is built.
    std::function<void(ToolPreferences&, const std::string&)> change;
    std::string notice;  // empty: adopted
  } cases[] = {
      {"no configuration, a family", false, [](ToolPreferences& t, auto&) { t.web_search = true; }, ""},
      {"no configuration, a server", false, [](ToolPreferences& t, auto&) { t.mcp = {"prj_x"}; },
       "Native tool configuration is unavailable"},
      {"no configuration, a SourceBook", false, [](ToolPreferences& t, auto&) { t.sourcebooks = {"b"}; },
       "Native tool configuration is unavailable"},
      {"a saved server", true, [](ToolPreferences& t, const std::string& s) { t.mcp = {s}; }, ""},
      {"33 servers", true, [](ToolPreferences& t, const std::string& s) { t.mcp.assign(33, s); },
       "Unknown MCP connection"},
      {"media without access", true, [](ToolPreferences& t, auto&) { t.media = true; },
       ostrel_vovi_native_resources::native_tool_config::media_unavailable_text()},
      {"SourceBooks without a runtime", true, [](ToolPreferences& t, auto&) { t.sourcebooks = {"b"}; },
       "SourceBooks are unavailable in this app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    connect(c.with_config);
    f.act([&] {
      f.ui->notice.set("");
      // Drops selections adopted by earlier rows. Without this, the web search switched on by the
      // first row would still be part of the next row's starting selection.
      f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { s.tools.clear(); });
    });
    const ToolPreferences before = chosen();
    ASSERT_EQ(control::owner(*f.ui).kind(), control::Owner::Kind::kMemory);
    ToolPreferences tools = before;
    c.change(tools, server);
    apply_memory(tools);
    EXPECT_EQ(f.ui->notice.peek(), c.notice);
    // The notice decides the expectation: an empty one means that the new selection was adopted,
    // any other text that the old one stays.
    EXPECT_EQ(chosen(), c.notice.empty() ? tools : before);
    EXPECT_FALSE(pending.peek()) << "the memory route leaves the caller's flag alone";
  }
}

TEST_F(MemoryRoute, AnotherChatOpenedMeanwhileKeepsItsOwnSelection) {
  connect(false);
  ToolPreferences tools = chosen();
  tools.code_search = true;
  // Applying, checking the lock and switching chats share one act, so the chat has already changed
  // when the pending check comes to its result.
  f.act([&] {
    apply(*f.ui, tools, pending, f.reactor.root());
    EXPECT_TRUE(control::locked(*f.ui));
    f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { memory_testing::select_chat(s, "chat_2"); });
  });
  ASSERT_TRUE(testing_support::wait_until([&] {
    f.settle();
    return !f.ui->memory_state.peek().folder_check;
  }));
  EXPECT_EQ(f.ui->notice.peek(), "The selected memory or conversation changed");
  // Nothing is recorded for either chat: the result is neither moved to chat_2 nor kept for
  // chat_1.
  EXPECT_TRUE(f.ui->memory_state.peek().tools.empty());
  EXPECT_FALSE(chosen().code_search);
}

TEST_F(MemoryRoute, AControllerThatIsNotReadyDropsTheChange) {
  connect(false);
  f.act([&] { f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { memory_testing::pend(s); }); });
  ToolPreferences tools = chosen();
  tools.code_search = true;
  f.act([&] { apply(*f.ui, tools, pending, f.reactor.root()); });
  // No wait is needed before these checks, because the check never starts. The change is dropped
  // silently, without a notice for the user.
  EXPECT_FALSE(f.ui->memory_state.peek().folder_check);
  EXPECT_EQ(f.ui->notice.peek(), "");
  EXPECT_TRUE(f.ui->memory_state.peek().tools.empty());
}

}  // namespace ostrel_vovi::tools_ui::control_tests
