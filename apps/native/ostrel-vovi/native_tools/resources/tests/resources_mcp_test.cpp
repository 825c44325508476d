// A run's MCP servers, started by the bundle as real child processes.

#include <algorithm>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <testing_support/wait.hpp>

#include "ostrel_vovi_native_resources/resources.hpp"
#include "support.hpp"

namespace ostrel_vovi_native_resources::resources {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_message::attempt_record::Attempt;
using native_resources_test::child_processes;
using native_resources_test::Profile;
using platform::async::CancellationToken;
using ::testing::HasSubstr;

// Switches the folder's read tools off so that the run is built around the given server ids, which
// are kept in the order passed. A folder of nullopt leaves the run without a chosen one.
Attempt attempt_with(std::optional<fs::path> folder, std::vector<std::string> servers) {
  Attempt attempt;
  attempt.id = "msg_attempt";
  attempt.folder = std::move(folder);
  attempt.tools.reads = false;
  attempt.tools.mcp = std::move(servers);
  return attempt;
}

// Waits for the list to empty instead of sampling it once, because a child that has been told to
// stop may take a moment to disappear. A false result means that children were still there when
// the wait gave up.
bool no_children_left() {
  return testing_support::wait_until([] { return child_processes().empty(); });
}

// The peers check sits in SetUp, where a skip also keeps the test body from running. It covers
// each test of the fixture, including those that only start the scripted server.
class NativeToolResourcesMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!native_resources_test::peers_installed()) {
      GTEST_SKIP() << "npm test peers are not installed (scripts/setup runs npm ci in testing/peers)";
    }
  }

  // Saves a server that runs node with the peer's path as first argument and the extra arguments
  // after it. If saving fails, the test is marked as failed and gets an empty id back; an ASSERT
  // cannot be used here because the function returns a value.
  std::string save_peer(Profile& profile, std::string_view name, std::string_view package,
                        std::vector<std::string> extra = {}) {
    std::vector<std::string> args{native_resources_test::peer(package).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto saved = profile.config->add(name, "/usr/bin/node", args);
    EXPECT_TRUE(saved) << saved.error();
    return saved ? saved->id : std::string();
  }

  // A saved scripted server whose environment makes it misbehave.
  std::string save_scripted(Profile& profile, std::string_view mode, const std::string& env) {
    // The id is fixed, so a profile has room for one scripted server.
    const std::string id = "prj_01scripted00000000000000";
    // Mode and env are pasted into the JSON without escaping. Env must therefore be the inside of
    // an object, such as "MCP_TOOLS":"echo", or empty to give {}.
    profile.save_document(id, R"({"id":")" + id + R"(","name":"scripted","transport":{"type":"stdio","command":")" +
                                  std::string(MCP_SCRIPT_SERVER) + R"(","args":[")" + std::string(mode) +
                                  R"("],"env":{)" + env + R"(},"cwd":"/"}})");
    return id;
  }
};

TEST_F(NativeToolResourcesMcp, TwoServersOfOneNameInTheRunFolder) {
  Profile profile;
  // The root is written as a URL: "#" must come back as itself.
  const fs::path folder = fs::canonical(profile.temp.make_dir("a#b"));
  // Both servers are saved under the name "Tools", so only their ids can keep their tools apart.
  const std::string files = save_peer(profile, "Tools", "server-filesystem");
  const std::string everything = save_peer(profile, "Tools", "server-everything", {"stdio"});
  auto opened = NativeToolResources::open(*profile.config, attempt_with(folder, {files, everything}),
                                          CancellationToken());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->sources().size(), 2u);
  const auto& order = opened->tool_order();
  // Offered names are built as "mcp_" + id + "_" + tool, which stays unique although the saved
  // names are equal.
  EXPECT_NE(std::find(order.begin(), order.end(), "mcp_" + files + "_list_allowed_directories"), order.end());
  EXPECT_NE(std::find(order.begin(), order.end(), "mcp_" + everything + "_echo"), order.end());
  // A name past 64 bytes as "mcp__" + id + "_" + tool is cut to fit, not dropped.
  EXPECT_NE(std::find(order.begin(), order.end(), "mcp_" + everything + "_trigger-long-running-operatio"), order.end());
  // Saved with the chat-context folder, started in the run's.
  const auto children = child_processes();
  // One process for each server: neither is dropped or shared because of the equal names.
  ASSERT_EQ(children.size(), 2u);
  for (pid_t child : children) {
    SCOPED_TRACE(native_resources_test::command_line(child));
    EXPECT_EQ(native_resources_test::working_folder_of(child), folder);
  }
  // Calling the tool shows what the server itself understood. Had the "#" in the root URL not been
  // escaped, the rest of the path would have been read as a fragment and the folder would not come
  // back whole.
  auto list = opened->registry()->get("mcp_" + files + "_list_allowed_directories");
  ASSERT_NE(list, nullptr);
  auto allowed = list->execute(json::Value(json::Object{}), brenvik_tools_core::ToolContext::minimal(
                                                                "s", "m", "a", folder, CancellationToken()));
  ASSERT_TRUE(allowed) << allowed.error().message();
  EXPECT_THAT(allowed->output, HasSubstr(folder.string()));
  // Gives up the test's own hold on the tool before the resources are closed.
  list.reset();
  // close() is called on an rvalue and uses the resources up, so opened must not be used after
  // this.
  EXPECT_TRUE(std::move(*opened).close());
  EXPECT_TRUE(no_children_left());
}

TEST_F(NativeToolResourcesMcp, CancelledWhileConnecting) {
  Profile profile;
  const std::string id = save_scripted(profile, "silent", "");
  CancellationToken token;
  // open() blocks while it connects, so it runs on its own thread. The lambda refers to profile,
  // id and token; the future is declared after them, so its destructor, which waits for the
  // thread, runs before they are destroyed.
  auto opening = std::async(std::launch::async, [&] {
    return NativeToolResources::open(*profile.config, attempt_with(std::nullopt, {id}), token);
  });
  // Cancelling only once a child exists makes sure the cancellation meets a started process, not
  // the check on entry.
  ASSERT_TRUE(testing_support::wait_until([] { return !child_processes().empty(); }));
  token.cancel();
  auto opened = opening.get();
  ASSERT_FALSE(opened);
  // The bundle's own text, whichever of its checks saw the cancellation.
  EXPECT_THAT(opened.error(), ::testing::AnyOf("MCP setup stopped", "Unable to connect MCP server scripted"));
  EXPECT_TRUE(no_children_left());
}

// The turn fails while the server cannot start, naming it as the user did.
TEST_F(NativeToolResourcesMcp, AServerThatCannotStartIsNamedAsTheUserSavedIt) {
  Profile profile;
  const std::string id = "prj_01missing000000000000000";
  profile.save_document(id, R"({"id":")" + id + R"(","name":"My notes","transport":{"type":"stdio","command":)"
                                R"("/nonexistent/server","args":[],"env":{},"cwd":"/"}})");
  auto opened = NativeToolResources::open(*profile.config, attempt_with(std::nullopt, {id}), CancellationToken());
  ASSERT_FALSE(opened);
  // The message carries the saved name, neither the id nor the command's path.
  EXPECT_EQ(opened.error(), "Unable to connect MCP server My notes");
}

TEST_F(NativeToolResourcesMcp, OpenCloseCyclesLeaveNothingBehind) {
  Profile profile;
  const fs::path folder = fs::canonical(profile.temp.make_dir("work"));
  const std::string id = save_scripted(profile, "legacy:2025-11-25", R"("MCP_TOOLS":"echo")");
  // An ASSERT inside the lambda returns from the lambda only, so the loop below has to ask
  // HasFatalFailure() itself to stop at the first broken cycle.
  auto cycle = [&] {
    auto opened = NativeToolResources::open(*profile.config, attempt_with(folder, {id}), CancellationToken());
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_EQ(opened->sources().size(), 1u);
    ASSERT_TRUE(std::move(*opened).close());
  };
  cycle();  // warms up what the runtime keeps (threads, pools)
  ASSERT_TRUE(no_children_left());
  // The baseline is taken after the first cycle and after its child is gone, so that descriptors
  // opened once and kept are not counted as a leak.
  const std::size_t descriptors = native_resources_test::open_descriptors();
  for (int i = 0; i < 50; ++i) {
    SCOPED_TRACE(i);
    cycle();
    if (HasFatalFailure()) return;
  }
  EXPECT_TRUE(no_children_left());
  // Equality is exact: one descriptor lost in each cycle would show up as 50 more than the
  // baseline.
  EXPECT_EQ(native_resources_test::open_descriptors(), descriptors);
}

}  // namespace
}  // namespace ostrel_vovi_native_resources::resources
