// An MCP server of the user's: the npm peer server-everything added over
// stdio in the tools dialog and switched on for the chat; its tools reach the
// model, a call to its echo tool is approved, and the echo comes back to the
// model and into the answer.
#include <cstdlib>
#include <sstream>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace mcp_journey {

// An absolute path of `program` on PATH; empty when there is none.
fs::path on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir) / program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// The offered tool whose name ends with `suffix`.
std::string tool_ending(const ModelRequest& request, std::string_view suffix) {
  for (const auto& name : request.tool_names()) {
    if (name.size() >= suffix.size() && name.ends_with(suffix)) return name;
  }
  return {};
}

TEST_F(Journey, AnMcpServersEchoIsApprovedAndReachesTheModel) {
  const fs::path server = peers_folder() / "@modelcontextprotocol/server-everything/dist/index.js";
  if (!fs::exists(server)) {
    GTEST_SKIP() << "npm test peers are not installed (scripts/setup runs npm ci in testing/peers)";
  }
  const fs::path node = on_path("node");
  ASSERT_FALSE(node.empty()) << "node is not on PATH";

  std::string echo;
  model.answer_with([&](const ModelRequest& request) {
    echo = tool_ending(request, "echo");
    if (echo.empty()) return Answer().text("No echo tool was offered.");
    return Answer().tool_call(echo, R"({"message":"hello from the journey"})");
  });
  model.answer_with([](const ModelRequest& request) {
    return Answer().text("The server said: " + request.last_text("tool"));
  });

  Program& app = start();
  ASSERT_NO_FATAL_FAILURE(sign_in(app));

  // Tools & connections: add the server, trusted, and switch it on.
  ASSERT_TRUE(app.click("#tools-trigger"));
  ASSERT_TRUE(app.click_text("Tools & connections\u2026", "#quick-tools"));
  ASSERT_TRUE(app.click_text("Add an MCP server"));
  ASSERT_TRUE(app.type("#mcp-name", "Everything"));
  ASSERT_TRUE(app.type("#mcp-address", node.string()));
  ASSERT_TRUE(app.fill("#mcp-arguments", "[" + js(server.string()) + ",\"stdio\"]"));
  ASSERT_TRUE(app.click("#mcp-add-form input[aria-label='Trust MCP server']"));
  ASSERT_TRUE(app.click_text("Add server", "#mcp-add-form"));
  const std::string toggle = "input[type=checkbox][aria-label='Enable Everything']";
  ASSERT_PAGE(app, "return !!document.querySelector(" + js(toggle) + ")");
  if (!app.wait_for("return document.querySelector(" + js(toggle) + ").checked", std::chrono::seconds(2))) {
    ASSERT_TRUE(app.click(toggle));
  }
  EXPECT_PAGE(app, "return document.querySelector(" + js(toggle) + ").checked");

  // Back in the chat, the quick tools show the server switched on.
  ASSERT_TRUE(app.click("#new-chat"));
  ASSERT_TRUE(app.click("#tools-trigger"));
  const std::string quick = "#quick-tools [role=switch][aria-label='Enable Everything']";
  EXPECT_PAGE(app, "return document.querySelector(" + js(quick) + ")?.getAttribute('aria-checked')==='true'");
  ASSERT_TRUE(app.type(quick, std::string(kEscape)));
  EXPECT_PAGE(app, "return !document.getElementById('quick-tools')");

  ASSERT_NO_FATAL_FAILURE(send(app, "Echo something for me"));
  // The server's tools were in the request; the echo call waits for approval.
  ASSERT_TRUE(model.wait_for_answering(1));
  const ModelRequest first = model.answering()[0];
  EXPECT_FALSE(tool_ending(first, "echo").empty()) << first.http.body.substr(0, 4000);
  EXPECT_FALSE(tool_ending(first, "get-sum").empty());
  EXPECT_PAGE(app, "const c=document.querySelector('.tool-approval');"
                   "return !!c && c.textContent.includes('hello from the journey')");
  ASSERT_TRUE(app.click("#memory-approve-once"));

  // The echo reached the model's next request and the answer.
  ASSERT_TRUE(model.wait_for_answering(2));
  EXPECT_NE(model.answering()[1].last_text("tool").find("Echo: hello from the journey"), std::string::npos)
      << model.answering()[1].http.body.substr(0, 4000);
  EXPECT_PAGE(app, "return [...document.querySelectorAll('.markdown-content')].pop()?.textContent"
                   ".includes('The server said: ') && "
                   "document.body.textContent.includes('Echo: hello from the journey')");
  stop(app);
}

}  // namespace mcp_journey
}  // namespace ostrel_vovi::journeys
