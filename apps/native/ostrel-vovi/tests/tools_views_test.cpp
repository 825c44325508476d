// The tools dialog and the composer's quick tools menu on the headless page,
// over a real native session in a temporary profile (its published view is
// mirrored into the interface as the native bridge would).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <platform/json/parse.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>

#include "frame_fixture.hpp"
#include "memory_state_fixture.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/native_session/tooling.hpp"
#include "ostrel_vovi/settings/tab.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"

namespace ostrel_vovi::tools_ui::views_tests {

namespace fs = std::filesystem;
namespace async = platform::async;
using frame_testing::Frame;
using frame_testing::Node;
using native_session::NativeSession;
using control::ToolPreferences;

// Builds a frame whose root slots include the tools views. The book count they need is created in
// the frame's own root scope, so it is tied to that frame and not to a single test's code.
Frame tools_frame() {
  return Frame(frame_testing::options([](frame_testing::FrameOptions& o) {
    o.root_slots = [](platform::reactive::Scope& root, app::Slots& slots) {
      add_tools_views(slots, sourcebooks::provide_book_count(root));
    };
  }));
}

// Sets up one open chat and a native session on a shared frame. Nothing here forwards the
// session's changes to the interface, so a test must call mirror, directly or through a helper,
// before it expects the page to show them.
struct ToolsViews : ::testing::Test {
  void SetUp() override {
    auto opened = NativeSession::open(profile.path(), {"openai", "connection_1"}, std::nullopt, f.runtime.handle());
    ASSERT_TRUE(opened) << opened.error();
    session = *opened;
    state::Conversation chat;
    chat.id = 1;
    chat.title = "Open";
    f.act([&] {
      f.ui->workspace.update([&](state::Workspace& w) {
        w.chats = {chat};
        w.active = 1;
      });
      f.ui->session.set(session);
    });
    mirror();
  }
  // Publishes the session's view into the interface.
  void mirror() {
    // Takes a copy of the view as it is now. A later change in the session stays invisible to the
    // page until this runs again.
    f.act([&] { f.ui->session_view.set(std::make_shared<const native_session::View>(session->view())); });
  }
  // Waits until the session adopted `check`, then mirrors its view.
  void wait_tools(const std::function<bool(const ToolPreferences&)>& check) {
    // The condition reads the session and not the page, so it proves that a switch went all the
    // way through; only then is the page brought up to date.
    ASSERT_TRUE(testing_support::wait_until([&] {
      f.settle();
      return check(session->view().tools);
    }));
    mirror();
  }
  void set_tools(ToolPreferences tools) {
    // Goes straight to the tooling function, so a starting selection can be prepared without using
    // the views under test.
    ASSERT_TRUE(native_session::tooling::set_tools(*session, std::move(tools), async::CancellationToken::none()));
    mirror();
  }
  // Returns a string, so it can't use the ASSERT macros, which need a void function. A failed save
  // is recorded and gives an empty id.
  std::string save_server(std::string name) {
    auto added = session->tool_config()->add(name, "/bin/sh", {});
    EXPECT_TRUE(added) << added.error();
    return added ? added->id : std::string();
  }
  void open_dialog() { f.act([&] { f.ui->open_dialog(app::modal::Tools{}); }); }
  const Node* wait_text(std::string_view text) { return f.wait_text(text); }
  // Looks the node up anew on each call, which is how tests see the state after a render. A
  // missing label records a failure and returns null, so tests that go on to read the node check
  // it again.
  const Node* checkbox(std::string_view label) {
    const Node* n = f.page.by_label(label);
    EXPECT_NE(n, nullptr) << label;
    return n;
  }

  Frame f = tools_frame();
  testing_support::TempDir profile{"ov-tools-views-"};
  std::shared_ptr<NativeSession> session;
};

// Opening still takes place; it is the dialog's content, title and close button included, that
// stays away without a session and its view.
TEST_F(ToolsViews, TheDialogRendersNothingWithoutAConversation) {
  f.act([&] {
    f.ui->session.set(nullptr);
    f.ui->session_view.set(nullptr);
  });
  open_dialog();
  EXPECT_EQ(f.page.by_text("Local tools"), nullptr);
  EXPECT_EQ(f.page.by_label("Close dialog"), nullptr);
}

TEST_F(ToolsViews, LocalRowsNeedAFolderAndSwitchesGoThroughTheSession) {
  // The selection has reads switched on, yet the box below is expected unchecked and disabled:
  // without a working folder the rows show what can be used, not what is stored.
  ASSERT_TRUE(session->view().tools.reads) << "the default selection reads";
  open_dialog();
  EXPECT_NE(f.page.by_text("Start a new chat with a working folder to use local tools."), nullptr);
  for (std::string_view local : {"Read & search", "File edits", "Commands"}) {
    SCOPED_TRACE(std::string(local));
    const Node* box = checkbox(local);
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->checked);
    EXPECT_NE(box->attr("disabled"), nullptr);
  }
  const Node* web = checkbox("Web search");
  ASSERT_NE(web, nullptr);
  EXPECT_EQ(web->attr("disabled"), nullptr);
  f.page.set_checked(*web, true);
  f.settle();
  wait_tools([](const ToolPreferences& t) { return t.web_search; });
  // The box is fetched again, because the check concerns the page as rendered after the session's
  // new view was mirrored.
  EXPECT_TRUE(checkbox("Web search")->checked);
  // The close button has the focus when the dialog opens, and closes it.
  const Node* close = f.page.by_label("Close dialog");
  ASSERT_NE(close, nullptr);
  EXPECT_NE(close->attr("autofocus"), nullptr);
  f.click(*close);
  EXPECT_EQ(f.ui->modal.peek(), app::Modal(app::modal::None{}));
}

TEST_F(ToolsViews, TheAddFormChecksBeforeAnythingIsSaved) {
  open_dialog();
  wait_text("No external servers added.");
  // Each refused row breaks a single rule and keeps the other fields valid, so its message can be
  // traced to that rule. The saved row comes last, because the rows before it expect an empty
  // server list.
  const struct {
    std::string_view name;
    std::string server_name;
    bool trusted;
    std::string arguments;
    std::string error;  // empty: saved
  } cases[] = {
      {"a name of spaces", "   ", true, "[]", "Enter a name and a server URL or executable path."},
      {"not trusted", "Local", false, "[]", "Confirm that you trust this server before adding it."},
      {"empty arguments", "Local", true, "", "Enter arguments as a JSON array of strings."},
      {"an object", "Local", true, "{}", "Enter arguments as a JSON array of strings."},
      {"a number in the array", "Local", true, "[1]", "Enter arguments as a JSON array of strings."},
      {"an empty array", "Local", true, "[]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Counts the scripts the page has run so far, so that the scan at the end looks only at those
    // from this row's submission.
    const std::size_t evals = f.eval_count();
    // All fields are filled in again for each row, since a refused form isn't relied on to keep or
    // clear anything.
    f.page.type_text(f.by_id("mcp-name"), c.server_name);
    f.page.type_text(f.by_id("mcp-address"), "/bin/sh");
    f.page.type_text(f.by_id("mcp-arguments"), c.arguments);
    f.page.set_checked(*checkbox("Trust MCP server"), c.trusted);
    f.settle();
    f.page.dispatch(f.by_id("mcp-add-form"), "submit");
    f.settle();
    if (!c.error.empty()) {
      const Node* alert = f.page.by_text(c.error);
      ASSERT_NE(alert, nullptr);
      EXPECT_EQ(f.attr(*alert, "role"), "alert");
      EXPECT_THAT(*session->tool_config()->connections(), ::testing::IsEmpty());
      continue;
    }
    const Node* listed = wait_text("Local");
    ASSERT_NE(listed, nullptr);
    const Node* box = checkbox("Enable Local");
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->checked);
    EXPECT_EQ(session->tool_config()->connections()->size(), 1u);
    EXPECT_EQ(f.page.by_role("alert"), nullptr);
    // Name and address are cleared in the page, the arguments stay.
    std::vector<std::string> cleared;
    // Collects the field named by each set_field script, in order. A script for another field is
    // listed as "other", so clearing the arguments too would break the exact match below.
    for (std::size_t i = evals; i < f.page.evals().size(); ++i) {
      if (f.page.evals()[i].label != "set_field") continue;
      cleared.push_back(f.page.evals()[i].src.find("mcp-name") != std::string::npos ? "mcp-name" : "other");
      if (f.page.evals()[i].src.find("mcp-address") != std::string::npos) cleared.back() = "mcp-address";
    }
    EXPECT_THAT(cleared, ::testing::ElementsAre("mcp-name", "mcp-address"));
    // Trust is given for one server at a time: the box is off again after a save, so the next
    // server has to be confirmed anew.
    EXPECT_FALSE(checkbox("Trust MCP server")->checked);
  }
}

TEST_F(ToolsViews, AServerRefusedWhileAMessageRunsSavesNothing) {
  open_dialog();
  wait_text("No external servers added.");
  // The permit is held until the test ends. The form itself is filled in correctly, so the refusal
  // comes from the running message and not from the form's own checks.
  auto held = session->try_begin_work();
  ASSERT_TRUE(held);
  f.page.type_text(f.by_id("mcp-name"), "Local");
  f.page.type_text(f.by_id("mcp-address"), "/bin/sh");
  f.page.set_checked(*checkbox("Trust MCP server"), true);
  f.settle();
  f.page.dispatch(f.by_id("mcp-add-form"), "submit");
  wait_text("Wait for the current response to finish");
  EXPECT_THAT(*session->tool_config()->connections(), ::testing::IsEmpty());
}

TEST_F(ToolsViews, ServerRowsShowTheirAddressAndASwitchMovesTheIdToTheEnd) {
  const std::string a = save_server("Alpha");
  const std::string b = save_server("Beta");
  // An SSE and an HTTP server, as older profiles hold them.
  auto write_server = [&](std::string id, std::string name, std::string transport) {
    // The id and name are placed inside quotes without escaping, while the transport is inserted
    // as ready JSON. Plain names and a complete object are therefore required.
    auto doc = platform::json::parse(R"({"id":")" + id + R"(","name":")" + name + R"(","transport":)" + transport + "}");
    ASSERT_TRUE(doc);
    // Waits for the write to finish, so both documents are stored before the dialog opens and
    // lists the servers.
    ASSERT_TRUE(session->tool_config()->storage().write({"rezu_vod", id}, *doc).get());
  };
  write_server("prj_sse", "Gamma", R"({"type":"sse","url":"https://sse.example/sse","headers":{}})");
  write_server("prj_http", "Delta", R"({"type":"http","url":"https://mcp.example/mcp","headers":{}})");
  ToolPreferences tools = session->view().tools;
  // Alpha is listed twice on purpose. Switching it off must remove both copies, so {a, b, a}
  // becomes {b}; switching it on adds one at the end, which gives {b, a} and not the old order.
  tools.mcp = {a, b, a};
  set_tools(tools);
  open_dialog();
  wait_text("Alpha");
  EXPECT_NE(f.page.by_text("External MCP server"), nullptr);
  EXPECT_NE(f.page.by_text("https://mcp.example/mcp"), nullptr);
  EXPECT_NE(f.page.by_text("/bin/sh"), nullptr);

  f.page.set_checked(*checkbox("Enable Alpha"), false);
  wait_tools([&](const ToolPreferences& t) { return t.mcp == std::vector<std::string>{b}; });
  f.page.set_checked(*checkbox("Enable Alpha"), true);
  wait_tools([&](const ToolPreferences& t) { return t.mcp == std::vector<std::string>{b, a}; });
}

// A damaged server document is named in one line; the other servers are
// listed, the selection still changes and the quick menu offers them.
TEST_F(ToolsViews, ADamagedServerDocumentIsNamedAndTheOthersStayUsable) {
  const std::string alpha = save_server("Alpha");
  const std::string beta = save_server("Beta");
  const fs::path damaged = profile.path() / "data" / "rezu_vod" / (beta + ".json");
  // Opening the stream empties the saved document, and the single "x" left in it isn't valid JSON.
  // The file is closed at the end of the statement, before the dialog reads it.
  std::ofstream(damaged) << "x";
  open_dialog();
  wait_text("Alpha");
  const Node* line = wait_text("The saved server " + beta + " could not be read, so it is left out.");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(f.attr(*line, "role"), "alert");
  EXPECT_EQ(f.page.by_label("Enable Beta"), nullptr);
  f.page.set_checked(*checkbox("Enable Alpha"), true);
  wait_tools([&](const ToolPreferences& t) { return t.mcp == std::vector<std::string>{alpha}; });
  f.page.set_checked(*checkbox("Web search"), true);
  wait_tools([](const ToolPreferences& t) { return t.web_search; });
  // The damaged server is reported inside the dialog only; changing the selection around it raises
  // no general notice.
  EXPECT_EQ(f.ui->notice.peek(), "");

  f.act([&] { f.ui->dismiss(); });
  ASSERT_TRUE(f.has("tools-trigger"));
  f.click(f.by_id("tools-trigger"));
  // The server rows come in after the menu has opened, so the test polls for Alpha's row before it
  // concludes that Beta's is absent.
  ASSERT_TRUE(testing_support::wait_until([&] {
    f.settle();
    return f.has("quick-mcp-" + alpha);
  }));
  EXPECT_FALSE(f.has("quick-mcp-" + beta));
  EXPECT_EQ(f.page.by_role("alert"), nullptr);
  // Listing and switching leave the damaged file exactly as it was: it is neither repaired nor
  // removed.
  EXPECT_EQ(testing_support::read_file(damaged), std::optional<std::string>("x"));
}

TEST_F(ToolsViews, ManageToolsOpensTheDialogOrTheSettings) {
  f.act([&] { manage_tools(*f.ui, nullptr); });
  EXPECT_EQ(f.ui->modal.peek(), app::Modal(app::modal::Tools{}));
  f.act([&] { f.ui->dismiss(); });
  // The same call takes another path once a native object is set: the first call opened the tools
  // dialog, the next one goes to the settings page.
  f.act([&] { f.ui->native.set(frame_testing::fake_native()); });
  f.act([&] { manage_tools(*f.ui, nullptr); });
  EXPECT_EQ(f.ui->page.peek(), app::Page::kSettings);
}

// The quick tools menu.

struct QuickMenu : ToolsViews {
  void open_menu() {
    ASSERT_TRUE(f.has("tools-trigger"));
    // The trigger is clicked only while the menu is closed, so a test may call this again without
    // disturbing an open menu.
    if (f.attr(f.by_id("tools-trigger"), "aria-expanded") != "true") f.click(f.by_id("tools-trigger"));
    ASSERT_TRUE(f.has("quick-tools"));
  }
};

TEST_F(QuickMenu, EscapeIsTakenOnlyWhileTheMenuIsOpen) {
  // With the menu closed the key passes through untouched, which leaves Escape to whatever else on
  // the page listens for it.
  const auto closed = f.page.key(f.by_id("tools-trigger"), "keydown", "Escape");
  f.settle();
  EXPECT_FALSE(closed.prevented);
  EXPECT_FALSE(closed.stopped);
  open_menu();
  const std::size_t evals = f.eval_count();
  const auto open = f.page.key(f.by_id("tools-trigger"), "keydown", "Escape");
  f.settle();
  EXPECT_TRUE(open.prevented);
  EXPECT_TRUE(open.stopped);
  EXPECT_FALSE(f.has("quick-tools"));
  ASSERT_GT(f.eval_count(), evals);
  bool focused = false;
  // Closing must also return the focus to the trigger. Only scripts run since the menu was open
  // are searched, so an earlier focus can't satisfy the check.
  for (std::size_t i = evals; i < f.page.evals().size(); ++i) {
    focused |= f.page.evals()[i].label == "focus" && f.page.evals()[i].src.find("tools-trigger") != std::string::npos;
  }
  EXPECT_TRUE(focused);
}

TEST_F(QuickMenu, LocalSwitchesWithoutAFolderAndTheNote) {
  // A chat with messages offers no folder row.
  f.act([&] {
    // One message from the user is enough to make this a started chat.
    f.ui->workspace.update([](state::Workspace& w) {
      state::Message asked;
      asked.id = 5;
      asked.user = true;
      w.chats.front().messages.push_back(asked);
    });
  });
  open_menu();
  EXPECT_FALSE(f.has("quick-folder"));
  for (std::string_view key : {"reads", "edits", "commands"}) {
    SCOPED_TRACE(std::string(key));
    const Node& row = f.by_id("quick-tool-" + std::string(key));
    EXPECT_EQ(f.attr(row, "aria-checked"), "false");
    EXPECT_NE(row.attr("disabled"), nullptr);
    EXPECT_EQ(f.attr(row, "aria-disabled"), "true");
    EXPECT_EQ(f.attr(row, "title"), "Choose a folder in a new chat to use local tools");
  }
  EXPECT_NE(f.page.by_text("Choose a folder in a new chat for local tools."), nullptr);
  // Web search needs no folder, so its row stays usable while the three local rows above are
  // disabled.
  const Node& web = f.by_id("quick-tool-web_search");
  EXPECT_EQ(web.attr("disabled"), nullptr);
  EXPECT_EQ(f.attr(web, "aria-disabled"), "false");
  // A change of the busy flag closes the menu.
  f.act([&] { f.ui->busy.set(true); });
  EXPECT_FALSE(f.has("quick-tools"));
}

TEST_F(QuickMenu, SwitchesChangeTheSelectionAndOneClickRemovesEveryCopy) {
  const std::string a = save_server("Alpha");
  ToolPreferences tools = session->view().tools;
  // Two copies of one id still give a single checked row, and one click has to empty the list
  // instead of leaving the second copy behind.
  tools.mcp = {a, a};
  set_tools(tools);
  open_menu();
  wait_text("Alpha");
  const Node& mcp = f.by_id("quick-mcp-" + a);
  EXPECT_EQ(f.attr(mcp, "aria-checked"), "true");
  EXPECT_EQ(mcp.attr("disabled"), nullptr);
  f.click(mcp);
  wait_tools([](const ToolPreferences& t) { return t.mcp.empty(); });
  // The session holds the change before the menu hears it is applied; until
  // then the rows are busy and ignore clicks.
  ASSERT_TRUE(testing_support::wait_until([&] {
    f.settle();
    return f.attr(f.by_id("quick-tool-code_search"), "aria-disabled") == "false";
  }));
  const std::size_t evals = f.eval_count();
  f.click(f.by_id("quick-tool-code_search"));
  // Guards the index below: evals is the position of the first script after the click, which
  // exists only if the count has grown.
  ASSERT_GT(f.eval_count(), evals);
  // The first script after the click sets the focus, ahead of any other script the change may
  // cause.
  EXPECT_EQ(f.page.evals()[evals].label, "focus");
  wait_tools([](const ToolPreferences& t) { return t.code_search; });
  EXPECT_EQ(f.attr(f.by_id("quick-tool-code_search"), "aria-checked"), "true");
}

TEST_F(QuickMenu, AMemoryOwnerWithoutConfigurationShowsNoServers) {
  // Saved in the native session's configuration, so its absence later shows that the memory owner
  // has taken over and its missing configuration counts.
  save_server("Alpha");
  f.act([&] {
    f.ui->memory.set(memory_testing::connection(nullptr, ""));
    f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { memory_testing::load_chats(s, std::nullopt); });
  });
  // Set before the busy flag changes, so whatever those changes cause to run already finds the
  // controller ready. Busy has to end up false before the menu is opened, as a change of the flag
  // closes it.
  f.memory->is_ready = true;
  f.act([&] { f.ui->busy.set(true); });
  f.act([&] { f.ui->busy.set(false); });
  open_menu();
  // While the list is loading, Alpha would be absent anyway; the checks below mean something only
  // once the loading text has gone.
  ASSERT_TRUE(testing_support::wait_until([&] {
    f.settle();
    return f.page.by_text("Loading connections\u2026") == nullptr;
  }));
  EXPECT_EQ(f.page.by_text("Alpha"), nullptr);
  EXPECT_EQ(f.page.by_role("alert"), nullptr);
  // A missing configuration removes only the servers from the menu, with no error shown; the
  // built-in tool switches are still offered.
  EXPECT_TRUE(f.has("quick-tool-web_search"));
}

}  // namespace ostrel_vovi::tools_ui::views_tests
