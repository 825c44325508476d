// The account a memory belongs to, as a user meets it: chatting again after
// signing out and in (the background stages still reach the model), a second
// device answering in a memory first answered on the first, a restored memory
// rebuilding its knowledge, and the approval card of an MCP call naming the
// server as the user saved it.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include <platform/json/parse.hpp>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace account_journey {

// The toast's text, or empty.
constexpr std::string_view kToast = "document.querySelector('.toast p')?.textContent ?? ''";

// A script that clicks the first `tag` whose text is `text`; true when found.
std::string click_text(std::string_view tag, std::string_view text) {
  return "const b = [...document.querySelectorAll(" + js(tag) + ")].find(e => e.textContent.trim() === " + js(text) +
         " && !e.disabled); if (b) b.click(); return !!b;";
}

// Whether an answer with exactly this text is on the page.
std::string answer_shown(std::string_view text) {
  return "return [...document.querySelectorAll('.markdown-content')].some(e => e.textContent.trim() === " + js(text) +
         ");";
}

std::size_t stage_requests(const ScriptedModel& model) {
  std::size_t n = 0;
  for (const auto& r : model.requests()) n += !r.schema().empty();
  return n;
}

// A place of the workspace menu ("#settings-button", "#memory-place").
void open_place(Program& app, const std::string& css) {
  ASSERT_TRUE(app.click("#user-menu-button"));
  ASSERT_TRUE(app.click(css));
}

void sign_out(Program& app) {
  ASSERT_NO_FATAL_FAILURE(open_place(app, "#settings-button"));
  ASSERT_PAGE(app, click_text("button", "Account & access"));
  ASSERT_PAGE(app, click_text("button", "Sign out"));
  ASSERT_PAGE(app, "return !!document.querySelector('.login-screen #login-email')");
}

TEST_F(Journey, SigningOutAndInAgainKeepsEveryChatAnswered) {
  model.answer(Answer().text("First answer"));
  model.answer(Answer().text("Second answer"));
  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_NO_FATAL_FAILURE(send(app, "Hello"));
  ASSERT_PAGE(app, answer_shown("First answer"));

  ASSERT_NO_FATAL_FAILURE(sign_out(app));
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  const std::size_t staged = stage_requests(model);
  ASSERT_NO_FATAL_FAILURE(send(app, "Are you still there?"));
  EXPECT_PAGE(app, answer_shown("Second answer"));
  EXPECT_TRUE(model.wait_for_answering(2));
  // The memory's background work goes on under the new sign-in.
  EXPECT_TRUE(testing_support::wait_until([&] { return stage_requests(model) > staged; }, kPatience))
      << "no stage request reached the model after the second sign-in";
  auto toast = app.run("return " + std::string(kToast));
  ASSERT_TRUE(toast);
  EXPECT_EQ(toast->string().find("memory binding"), std::string::npos) << toast->string();
  stop(app);
}

TEST_F(Journey, AnotherAccountIsToldTheMemoryIsNotItsOwn) {
  model.answer(Answer().text("First answer"));
  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_NO_FATAL_FAILURE(send(app, "Hello"));
  ASSERT_PAGE(app, answer_shown("First answer"));
  ASSERT_NO_FATAL_FAILURE(sign_out(app));

  testing_support::account_service::SigninScript other;
  other.account_id = "acct 2";
  other.email = "other@example.com";
  account.script_signin(other);
  ASSERT_NO_FATAL_FAILURE(sign_in(app, "other@example.com"));
  ASSERT_NO_FATAL_FAILURE(send(app, "Hello from another account"));
  EXPECT_PAGE(app, "return (" + std::string(kToast) + ").startsWith('This memory belongs to another ') && (" +
                       std::string(kToast) + ").endsWith(' account. Sign in with that account to use it.')");
  EXPECT_EQ(model.answering().size(), 1u) << "the other account's message reached the model";
  stop(app);
}

// The desktop takes the laptop's memory from the account and answers in it.
TEST_F(Journey, ASecondDeviceAnswersInAMemoryTheFirstAnswered) {
  model.answer(Answer().text("Answered on the laptop"));
  model.answer(Answer().text("Answered on the desktop"));
  Program& laptop = start("laptop");
  ASSERT_NO_FATAL_FAILURE(sign_in(laptop));
  ASSERT_NO_FATAL_FAILURE(send(laptop, "Hello from the laptop"));
  ASSERT_PAGE(laptop, answer_shown("Answered on the laptop"));
  // Sync now, so the account holds the answered memory.
  const std::size_t pushed = account.requests_to(Endpoint::kSyncPush).size();
  ASSERT_NO_FATAL_FAILURE(open_place(laptop, "#memory-place"));
  ASSERT_PAGE(laptop, click_text("button", "Sync now"));
  ASSERT_TRUE(testing_support::wait_until(
      [&] { return account.requests_to(Endpoint::kSyncPush).size() > pushed; }, kPatience));
  stop(laptop);

  Program& desktop = start("desktop");
  ASSERT_NO_FATAL_FAILURE(sign_in(desktop));
  // The laptop's chat arrives with the account's memory.
  ASSERT_PAGE(desktop, "const row = document.querySelector('#conversation-sidebar .chat-link'); "
                       "if (row) row.click(); return !!row;");
  ASSERT_PAGE(desktop, "return [...document.querySelectorAll('.user-bubble')].some(e => "
                       "e.textContent.includes('Hello from the laptop'));");
  ASSERT_NO_FATAL_FAILURE(send(desktop, "And from the desktop"));
  EXPECT_PAGE(desktop, answer_shown("Answered on the desktop"));
  stop(desktop);
}

TEST_F(Journey, ARestoredMemoryReplaysItsConversations) {
  Event release;
  // The replay waits at the model until the page has shown its progress.
  auto held = [release](Value empty) {
    return [release, empty](const ModelRequest&) {
      (void)release.wait(kPatience);
      return empty;
    };
  };
  model.stage("observations", held(*platform::json::parse(R"({"observations": []})")));
  model.stage("turn_summaries", held(*platform::json::parse(R"({"summaries": []})")));
  const fs::path file = temp.path() / "garden.json";
  std::ofstream(file) << R"({"schema": "ostrel-vovi-memory-export/1", "name": "Garden", "conversations": [
      {"title": "Tulips", "messages": [
        {"role": "user", "content": "How deep should tulip bulbs go?", "timestamp": "2025-04-01T09:00:00Z"},
        {"role": "assistant", "content": "About 15 cm.", "timestamp": "2025-04-01T09:00:05Z"},
        {"role": "user", "content": "And in pots?", "timestamp": "2025-04-01T09:01:00Z"},
        {"role": "assistant", "content": "A little shallower.", "timestamp": "2025-04-01T09:01:05Z"}]}]})";

  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_NO_FATAL_FAILURE(open_place(app, "#memory-place"));
  ASSERT_TRUE(app.click("#memory-more"));
  ASSERT_TRUE(app.type("#memory-import-memory", file.string()));
  EXPECT_PAGE(app, "return (" + std::string(kToast) + ").startsWith('Building memory\u2026')");
  EXPECT_TRUE(testing_support::wait_until([&] { return stage_requests(model) > 0; }, kPatience))
      << "no stage request of the replay reached the model";
  release.set();
  EXPECT_PAGE(app, "return !(" + std::string(kToast) + ").startsWith('Building memory')");
  stop(app);
}

TEST_F(Journey, AnMcpCallsApprovalNamesTheServerAsSaved) {
  const fs::path server = peers_folder() / "@modelcontextprotocol" / "server-everything" / "dist" / "index.js";
  if (!fs::exists(server)) GTEST_SKIP() << "npm test peers are not installed";
  const std::string id = "prj_01everything00000000000000";  // as long as a saved id
  const fs::path folder = profile_folder() / "data" / "rezu_vod";
  fs::create_directories(folder);
  std::ofstream(folder / (id + ".json"))
      << R"({"id": ")" << id << R"(", "name": "everything", "transport": {"type": "stdio", "command": "/usr/bin/node",)"
      << R"( "args": [)" << js(server.string()) << R"(, "stdio"], "env": {}, "cwd": "/"}})";
  ::chmod((folder / (id + ".json")).c_str(), 0600);

  std::vector<std::string> offered;
  model.answer_with([&offered](const ModelRequest& request) {
    offered = request.tool_names();
    std::string echo;
    for (const auto& name : offered) {
      if (name.ends_with("_echo")) echo = name;
    }
    return Answer().tool_call(echo, R"({"message": "hello"})");
  });
  model.answer(Answer().text("The server echoed hello."));
  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));
  ASSERT_TRUE(app.click(".tools-button"));
  ASSERT_TRUE(app.click("#quick-mcp-" + id));
  ASSERT_PAGE(app, "return document.getElementById('quick-mcp-" + id + "')?.getAttribute('aria-checked') === 'true'");
  ASSERT_PAGE(app, "document.querySelector('.menu-scrim')?.click(); return !document.getElementById('quick-tools');");
  ASSERT_NO_FATAL_FAILURE(send(app, "Echo hello"));
  EXPECT_PAGE(app, "return document.querySelector('.tool-approval h3')?.textContent === 'everything \u00b7 echo'");
  // Every tool of the server reached the model, a long name cut to 64 bytes.
  const std::string long_name = "mcp_" + id + "_trigger-long-running-operatio";
  EXPECT_EQ(long_name.size(), 64u);
  EXPECT_NE(std::find(offered.begin(), offered.end(), long_name), offered.end()) << ::testing::PrintToString(offered);
  ASSERT_TRUE(app.click("#memory-approve-once"));
  EXPECT_PAGE(app, answer_shown("The server echoed hello."));
  stop(app);
}

}  // namespace account_journey
}  // namespace ostrel_vovi::journeys
