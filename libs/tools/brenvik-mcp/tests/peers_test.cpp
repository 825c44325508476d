// Against the real npm MCP servers of testing/peers, run on node.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tool_results.hpp"

#include <brenvik_mcp/native.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace native = brenvik_mcp::native;
namespace json = platform::json;
using brenvik_mcp::McpError;
using platform::async::CancellationToken;
using namespace std::chrono_literals;

namespace {

// OV_PEERS_DIR has to come from the build as a path literal. It should be absolute, because the
// servers are started with "/" as their working directory and a relative script path would be
// looked up from there.
const std::filesystem::path kPeers = OV_PEERS_DIR;

std::filesystem::path peer(const std::string& package) {
  return kPeers / "node_modules/@modelcontextprotocol" / package / "dist/index.js";
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; inside a
// helper it would leave only the helper and the test would run on. It goes first in a test, before
// a runtime or child process exists.
#define REQUIRE_PEER(package)                                                               \
  if (!std::filesystem::exists(peer(package))) {                                            \
    GTEST_SKIP() << "npm test peers are not installed (scripts/setup runs npm ci in testing/peers)"; \
  }

using mcp_test::text_of;

using mcp_test::args;

}  // namespace

TEST(EverythingServer, StdioSessionAndTools) {
  REQUIRE_PEER("server-everything");
  platform::async::Runtime runtime;
  native::NativeTransport transport =
      native::StdioTransport{"node", {peer("server-everything").string(), "stdio"}, {{"BRENVIK_PEER_VAR", "peer-value"}}, "/"};
  auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, transport, CancellationToken::none());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  auto info = client->information();
  EXPECT_EQ(info->find("protocolVersion")->string(), "2025-11-25");  // after the probe's fallback
  EXPECT_NE(info->find("serverInfo")->find("name"), nullptr);

  auto catalog = client->tool_catalog();
  ASSERT_TRUE(catalog.has_value());
  // A lower bound, so that a peer release with more tools still passes.
  EXPECT_GE(catalog->size(), 10u);

  auto echo = client->call_tool_with_cancel("echo", args(R"({"message":"hi"})"), CancellationToken::none());
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_EQ(text_of(*echo), "Echo: hi");

  auto image = client->call_tool_with_cancel("get-tiny-image", args("{}"), CancellationToken::none());
  ASSERT_TRUE(image.has_value()) << image.error().message();
  // Items of other types leave the flag alone, while an image item overwrites it, so with several
  // images the last one decides.
  bool has_image = false;
  for (const auto& item : image->content) {
    if (const auto* i = std::get_if<brenvik_mcp::protocol::ImageContent>(&item)) {
      has_image = i->mime_type == "image/png" && !i->data.empty();
    }
  }
  EXPECT_TRUE(has_image);

  // The configured variable on top of the inherited environment.
  ::setenv("BRENVIK_PEER_INHERITED", "yes", 1);
  auto env = client->call_tool_with_cancel("get-env", args("{}"), CancellationToken::none());
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_NE(text_of(*env).find("\"BRENVIK_PEER_VAR\": \"peer-value\""), std::string::npos);
  // PATH is not in the configured map, so finding it shows that the child's environment holds more
  // than that map.
  EXPECT_NE(text_of(*env).find("\"PATH\""), std::string::npos);

  // The call fails as a whole with a Json error: the reader of results accepts text, image and
  // resource items, and one resource_link item makes it refuse the entire reply.
  auto links = client->call_tool_with_cancel("get-resource-links", args(R"({"count":2})"), CancellationToken::none());
  ASSERT_FALSE(links.has_value());
  EXPECT_EQ(links.error().kind(), McpError::Kind::Json);

  // The lambda captures a copy of the token and the call gets another, so this works only if
  // copies share their cancelled state.
  CancellationToken cancel;
  auto stopper = runtime.spawn("stop", [cancel] {
    // The delay gives the call time to get under way, so that a running request is cancelled and
    // not one yet to be sent.
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto long_call = client->call_tool_with_cancel("trigger-long-running-operation",
                                                 args(R"({"duration":30,"steps":30})"), cancel);
  (void)stopper.join(CancellationToken::none());
  ASSERT_FALSE(long_call.has_value());
  EXPECT_EQ(long_call.error().message(), "Protocol error: MCP request cancelled");
  // The operation is asked to last 30 s, so a client that ignored the token and waited for the
  // result would overshoot the 20 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  // The session still answers.
  EXPECT_TRUE(client->call_tool_with_cancel("echo", args(R"({"message":"again"})"), CancellationToken::none()).has_value());
  // Closing consumes the client, so this has to stay the last use of it.
  ASSERT_TRUE(native::NativeClient::close(std::move(*client)).has_value());
}

// The server gets no folder on its command line, so the directory it later lists can only have
// reached it through the client's roots.
TEST(FilesystemServer, TakesItsFoldersFromTheRoots) {
  REQUIRE_PEER("server-filesystem");
  platform::async::Runtime runtime;
  // The process id keeps test runs that overlap on one machine out of each other's directory.
  auto root = std::filesystem::temp_directory_path() / ("brenvik_mcp_root_" + std::to_string(::getpid()));
  std::filesystem::create_directories(root);
  // canonical needs an existing path, hence the creation first. Where the temporary directory is a
  // symlink, the server may report the resolved name, and the text search below would then miss
  // the unresolved one.
  root = std::filesystem::canonical(root);
  native::ConnectOptions options;
  options.roots = {"file://" + root.string()};
  native::NativeTransport transport = native::StdioTransport{"node", {peer("server-filesystem").string()}, {}, "/"};
  auto client = native::NativeClient::connect_with_oauth(runtime.handle(), options, transport, CancellationToken::none());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The server asks roots/list after start-up; wait for its answer to show.
  std::string listed;
  // At most 200 tries with 50 ms between them, so about 10 s plus the time of the calls. Running
  // out of tries is not an error in itself; the check after the loop decides and prints the last
  // listing.
  for (int i = 0; i < 200 && listed.find(root.string()) == std::string::npos; ++i) {
    auto got = client->call_tool_with_cancel("list_allowed_directories", args("{}"), CancellationToken::none());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    listed = text_of(*got);
    if (listed.find(root.string()) == std::string::npos) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(listed.find(root.string()), std::string::npos) << listed;
  ASSERT_TRUE(native::NativeClient::close(std::move(*client)).has_value());
  std::filesystem::remove_all(root);
}
