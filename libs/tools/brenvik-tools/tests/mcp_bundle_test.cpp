// The configured-server bundle over the scripted stdio server and the npm
// MCP servers.
#include <gtest/gtest.h>

#include <brenvik_mcp/native.hpp>
#include <brenvik_tools/mcp/bundle.hpp>
#include <brenvik_tools/mcp/live.hpp>
#include <brenvik_tools/registry/aliases.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "mcp_support.hpp"

namespace {

namespace json = platform::json;
namespace native = brenvik_mcp::native;
namespace bundle = brenvik_tools::mcp::bundle;
using brenvik_tools::registry::live::ToolSource;
using brenvik_tools_core::ToolError;
using platform::async::CancellationToken;

// Turns lists of configured MCP servers into connected sources, tools and status records through
// the bundle, then checks the result and its close. Tests build a vector of servers, move it into
// the connect call, look at the bindings, tools and statuses, and finally move the whole result
// into close. Scripted servers report their pid and listing count, so a test can tell whether a
// process was started, asked for its tools, or has gone. Tests that need the npm peers skip
// themselves when those are not installed.
CancellationToken no_token() { return CancellationToken::none(); }

// The scripted server stays with the caller, because its pid, log and listing count are read after
// the connect call. The optional label is left out, so the source goes by the plain name.
bundle::Server stdio(std::string name, const mcp_test::ScriptedServer& server) {
  return bundle::Server{std::move(name), bundle::Native{server.transport}, true};
}

// Fixes the arguments that most tests do not vary: no roots, no alias authority and one reason
// text for legacy SSE. Without an authority the tool ids take the double-underscore form, as in
// mcp__tooled_echo. The servers are taken by value and moved on, so a caller needs a fresh vector
// for another connect.
tl::expected<bundle::Connections, std::string> connect_servers(platform::async::Runtime& runtime,
                                                       std::vector<bundle::Server> servers,
                                                       const CancellationToken& cancel = CancellationToken::none(),
                                                       bool defer = false) {
  return bundle::connect_cancellable(runtime.handle(), std::move(servers), {}, cancel, defer,
                                     "Legacy SSE is unavailable");
}

using mcp_test::tool_ids;

TEST(McpBundle, IntoNative) {
  // One value serves the three rows that succeed: two carry it directly, and the legacy row
  // repeats its address and header, so it has to convert to the same transport.
  const native::NativeTransport sse = native::SseTransport{"https://a.example/sse", {{"x-k", "v"}}};
  struct Case {
    std::string name;
    bundle::Transport transport;
    tl::expected<bool, std::string> oauth;  // whether an OAuth folder comes out, or the failure
  } cases[] = {
      {"held", bundle::Held{"kept back", "held"}, tl::unexpected(std::string("kept back"))},
      {"unsupported", bundle::Unsupported{"Legacy SSE is unavailable"},
       tl::unexpected(std::string("Legacy SSE is unavailable"))},
      {"missing env", bundle::MissingEnv{"API_TOKEN"}, tl::unexpected(std::string("API_TOKEN is not set"))},
      {"native", bundle::Native{sse}, false},
      {"native with oauth", bundle::NativeWithOauth{"/oauth", sse}, true},
      {"legacy sse", bundle::LegacySse{"https://a.example/sse", {{"x-k", "v"}}}, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = bundle::into_native(c.transport);
    // This asks whether the row expects success, not whether it expects a folder. The plain native
    // row holds false inside a successful value, so it passes this test and is checked for having
    // no folder further down.
    if (!c.oauth) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.oauth.error());
      continue;
    }
    ASSERT_TRUE(got);
    // Written forms are compared, so the address and header of the legacy row must survive its
    // conversion.
    EXPECT_EQ(*native::write_transport(got->first), *native::write_transport(sse));
    EXPECT_EQ(got->second.has_value(), *c.oauth);
  }
}

TEST(McpBundle, StatusesWithoutConnecting) {
  platform::async::Runtime runtime;
  mcp_test::ScriptedServer server;
  // Builds a new list for each connect, as the call consumes the one it is given.
  auto servers = [&] {
    std::vector<bundle::Server> out;
    out.push_back({"held", bundle::Held{"Kept back", "held_by_policy"}});
    out.push_back({"old", bundle::Unsupported{"Not supported here"}});
    out.push_back({"docs", bundle::MissingEnv{"EXAMPLE_HOME"}});
    out.push_back({"sse", bundle::LegacySse{"https://a.example/sse", {}}});
    out.push_back({"later", bundle::Native{server.transport}});
    return out;
  };
  struct Case {
    std::string name;
    bool defer;
    // Deferred mode makes a binding for all five records, including the held, unsupported and
    // missing-environment ones. Connecting at once is different: there only the held record of the
    // three gets one.
    std::size_t bindings;
    std::vector<std::string> statuses;
  } cases[] = {
      {"deferred", true, 5,
       {R"({"name":"held","status":"held_by_policy","reason":"Kept back"})",
        R"({"name":"old","status":"not_supported","reason":"Not supported here"})",
        R"({"name":"docs","status":"missing_env","missing":"EXAMPLE_HOME","reason":"EXAMPLE_HOME"})",
        R"({"name":"sse","status":"not_supported","reason":"Legacy SSE is unavailable"})",
        R"({"name":"later","status":"not_started"})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto connections = connect_servers(runtime, servers(), no_token(), c.defer);
    ASSERT_TRUE(connections) << connections.error();
    EXPECT_EQ(connections->bindings.size(), c.bindings);
    EXPECT_TRUE(connections->tools.empty());
    std::vector<std::string> statuses;
    for (const auto& s : connections->statuses) statuses.push_back(json::to_text(s));
    // Comparing text pins the key order and the absence of extra keys. The variable name, for
    // example, appears both as missing and as reason, while the deferred server has no reason at
    // all.
    EXPECT_EQ(statuses, c.statuses);
    EXPECT_EQ(server.pid(), 0);  // nothing started
    // Closing sources that were not connected has to succeed as well.
    EXPECT_TRUE(bundle::Connections::close(std::move(*connections)));
  }

  // Connecting at once: unsupported and missing-environment servers get a
  // status and no source, a held one both (the legacy one is then connected,
  // so it is left out here).
  std::vector<bundle::Server> immediate;
  immediate.push_back({"held", bundle::Held{"Kept back", "held_by_policy"}});
  immediate.push_back({"old", bundle::Unsupported{"Not supported here"}});
  immediate.push_back({"docs", bundle::MissingEnv{"EXAMPLE_HOME"}});
  auto connections = connect_servers(runtime, std::move(immediate));
  ASSERT_TRUE(connections);
  EXPECT_EQ(connections->bindings.size(), 1u);
  EXPECT_EQ(connections->statuses.size(), 3u);
  EXPECT_TRUE(bundle::Connections::close(std::move(*connections)));

  // No configured servers is an ordinary success with three empty lists, not an error.
  auto empty = connect_servers(runtime, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->bindings.empty() && empty->tools.empty() && empty->statuses.empty());
}

TEST(McpBundle, RealServersOverStdio) {
  if (!std::filesystem::exists(mcp_test::peer("server-everything")) ||
      !std::filesystem::exists(mcp_test::peer("server-filesystem"))) {
    GTEST_SKIP() << "npm test peers are not installed (scripts/setup runs npm ci in testing/peers)";
  }
  platform::async::Runtime runtime;
  // The folder has to exist before the server is given it as a root and before its canonical path
  // is taken near the end.
  const auto folder = mcp_test::scratch_path("root");
  std::filesystem::create_directories(folder);
  std::vector<bundle::Server> servers;
  // The command line names no folder, so the root passed to the connect call is what tells this
  // server where it may work. The last check of the test depends on that.
  servers.push_back({"fs", bundle::Native{native::StdioTransport{"node", {mcp_test::peer("server-filesystem").string()}, {}, "/"}}});
  // Named as a saved record is: a 30-byte id.
  const std::string everything = "prj_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  servers.push_back(
      {everything, bundle::Native{native::StdioTransport{"node", {mcp_test::peer("server-everything").string(), "stdio"}, {}, "/"}}});
  auto connections = bundle::connect_cancellable(runtime.handle(), std::move(servers), {"file://" + folder.string()},
                                                 no_token(), false, "Legacy SSE is unavailable");
  ASSERT_TRUE(connections) << connections.error();
  ASSERT_EQ(connections->bindings.size(), 2u);
  ASSERT_EQ(connections->statuses.size(), 2u);
  // Statuses keep the order in which the servers were given, so index 0 is fs. A connected
  // server's record has just two keys, name and negotiated, with no status key.
  for (std::size_t i = 0; i < 2; ++i) {
    const json::Value& s = connections->statuses[i];
    ASSERT_EQ(s.object().size(), 2u);
    EXPECT_EQ(s.object().begin()->key(), "name");
    EXPECT_EQ(s.find("name")->string(), i == 0 ? "fs" : everything);
    ASSERT_NE(s.find("negotiated"), nullptr);
    EXPECT_NE(s.find("negotiated")->find("serverInfo"), nullptr);
  }
  const auto ids = tool_ids(connections->tools);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "mcp__fs_read_text_file"), ids.end());
  // Without aliases an id is mcp__, the server name, an underscore and the tool name. Here that is
  // 5 + 30 + 1 + 4 = 40 characters, within the limit, while the 30-character tool name checked
  // next brings it to 66.
  EXPECT_NE(std::find(ids.begin(), ids.end(), "mcp__" + everything + "_echo"), ids.end());
  // 66 characters: left out, as model endpoints refuse it.
  EXPECT_EQ(std::find(ids.begin(), ids.end(), "mcp__" + everything + "_trigger-long-running-operation"), ids.end());
  // A tool that was left out must not be counted as owned either, so the owned names over both
  // bindings add up to exactly the tools offered.
  std::size_t owned = 0;
  for (const auto& binding : connections->bindings) owned += binding.owned.size();
  EXPECT_EQ(owned, ids.size());

  // The filesystem server took its folder from the roots.
  auto list = std::find_if(connections->tools.begin(), connections->tools.end(),
                           [](const auto& t) { return t->id() == "mcp__fs_list_allowed_directories"; });
  // Has to be an assertion that ends the test, as the iterator is dereferenced right after it.
  ASSERT_NE(list, connections->tools.end());
  auto allowed = (*list)->execute(json::Value(json::Object{}),
                                  brenvik_tools_core::ToolContext::minimal("s", "m", "a", "/", CancellationToken()));
  ASSERT_TRUE(allowed) << allowed.error().message();
  // The scratch folder may lie behind a symbolic link, so the output is searched for the resolved
  // path.
  EXPECT_NE(allowed->output.find(std::filesystem::canonical(folder).string()), std::string::npos) << allowed->output;
  // The next line moves the tools away, so the iterator is taken off its element first. It owns
  // nothing and does not keep the session open.
  list = connections->tools.end();
  EXPECT_TRUE(bundle::Connections::close(std::move(*connections)));
  std::filesystem::remove_all(folder);
}

TEST(McpBundle, FailuresCloseWhatWasOpened) {
  platform::async::Runtime runtime;
  // In the colliding row, server a_b with tool c and server a with tool b_c both join to
  // mcp__a_b_c. Neither name is repeated, so the clash shows only once both servers have listed
  // their tools. The last row reaches the same error with one server that lists c twice.
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, native::StringMap>> servers;  // name, environment
    std::string failure;
  } cases[] = {
      {"repeated name", {{"a", {}}, {"a", {}}}, "MCP server names must be nonempty and unique"},
      {"empty name", {{"a", {}}, {"", {}}}, "MCP server names must be nonempty and unique"},
      {"colliding identities", {{"a_b", {{"MCP_TOOLS", "c"}}}, {"a", {{"MCP_TOOLS", "b_c"}}}},
       "MCP servers expose colliding tool identities"},
      {"one server listing a tool twice", {{"a", {{"MCP_TOOLS", "c,c"}}}}, "MCP servers expose colliding tool identities"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Held by pointer so that the servers stay at one address while the vector grows. They also
    // outlive the failed connect, which lets the loop below ask for their pids.
    std::vector<std::unique_ptr<mcp_test::ScriptedServer>> scripted;
    std::vector<bundle::Server> servers;
    for (const auto& [name, env] : c.servers) {
      scripted.push_back(std::make_unique<mcp_test::ScriptedServer>("legacy:2025-11-25", env));
      servers.push_back(stdio(name, *scripted.back()));
    }
    auto connections = connect_servers(runtime, std::move(servers));
    ASSERT_FALSE(connections);
    EXPECT_EQ(connections.error(), c.failure);
    for (const auto& server : scripted) {
      const pid_t pid = server->pid();
      if (pid == 0) continue;  // never started
      // The process may disappear slightly after the connect call returns its error, so this polls
      // instead of checking once.
      EXPECT_TRUE(mcp_test::eventually([&] { return mcp_test::process_gone(pid); }));
    }
  }

  // An unreachable server: the name, nothing appended; the name the user
  // gave it when there is one.
  std::vector<bundle::Server> unreachable;
  unreachable.push_back({"missing", bundle::Native{native::StdioTransport{"/nonexistent/server", {}, {}, "/"}}});
  auto failed = connect_servers(runtime, std::move(unreachable));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Unable to connect MCP server missing");
  std::vector<bundle::Server> labelled;
  labelled.push_back({"prj_01ARZ3NDEKTSV4RRFFQ69G5FAV",
                      bundle::Native{native::StdioTransport{"/nonexistent/server", {}, {}, "/"}}, false, "My files"});
  auto named = connect_servers(runtime, std::move(labelled));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "Unable to connect MCP server My files");
}

// Named by an alias authority, every tool of a server with a long saved id
// fits the 64 bytes model endpoints take, and each alias leads back to its
// own tool on the server.
TEST(McpBundle, AliasedToolsOfALongNamedServerAllReachTheModel) {
  if (!std::filesystem::exists(mcp_test::peer("server-everything"))) {
    GTEST_SKIP() << "npm test peers are not installed (scripts/setup runs npm ci in testing/peers)";
  }
  platform::async::Runtime runtime;
  const std::string everything = "prj_01ARZ3NDEKTSV4RRFFQ69G5FAV";
  std::vector<bundle::Server> servers;
  servers.push_back(
      {everything, bundle::Native{native::StdioTransport{"node", {mcp_test::peer("server-everything").string(), "stdio"}, {}, "/"}}});
  // Passing an authority changes the ids from mcp__server_tool to mcp_server_tool. The test keeps
  // its own share so that it can ask the authority for the same names afterwards.
  auto aliases = std::make_shared<brenvik_tools::registry::aliases::McpAliasAuthority>();
  auto connections = bundle::connect_cancellable(runtime.handle(), std::move(servers), {}, no_token(), false,
                                                 "Legacy SSE is unavailable", aliases);
  ASSERT_TRUE(connections) << connections.error();
  const auto ids = tool_ids(connections->tools);
  // The full alias would be 4 + 30 + 1 + 30 = 65 characters, one over the limit, so the final n is
  // cut to reach 64. The next line guards this constant against a slip in the arithmetic.
  const std::string long_alias = "mcp_" + everything + "_trigger-long-running-operatio";
  ASSERT_EQ(long_alias.size(), 64u);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "mcp_" + everything + "_echo"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), long_alias), ids.end()) << testing::PrintToString(ids);
  for (const auto& tool : connections->tools) {
    SCOPED_TRACE(tool->id());
    EXPECT_LE(tool->id().size(), 64u);
    // The authority gives each tool the very name it carries.
    EXPECT_EQ(aliases->name(everything, tool->mcp_metadata()->tool_name), tool->id());
  }
  // The only binding owns every tool, the shortened one included, where the run without aliases
  // leaves that tool out.
  EXPECT_EQ(connections->bindings.at(0).owned.size(), ids.size());

  auto long_tool = std::find_if(connections->tools.begin(), connections->tools.end(),
                                [&](const auto& t) { return t->id() == long_alias; });
  ASSERT_NE(long_tool, connections->tools.end());
  // The alias lost a letter, but the metadata still holds the server's own full name. The call
  // below succeeds only if that full name is what reaches the server.
  EXPECT_EQ((*long_tool)->mcp_metadata()->tool_name, "trigger-long-running-operation");
  json::Object args;
  // Small values keep the operation short while it still runs to its completion message.
  args.insert_or_assign("duration", 0.2);
  args.insert_or_assign("steps", 1);
  auto ran = (*long_tool)->execute(json::Value(std::move(args)),
                                   brenvik_tools_core::ToolContext::minimal("s", "m", "a", "/", CancellationToken()));
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_NE(ran->output.find("Long running operation completed"), std::string::npos) << ran->output;
  long_tool = connections->tools.end();
  EXPECT_TRUE(bundle::Connections::close(std::move(*connections)));
}

TEST(McpBundle, NoToolsCapabilityMeansNoListing) {
  platform::async::Runtime runtime;
  // This server connects normally but does not offer tools. It should still get a negotiated
  // status and a binding, just without a listing request or any owned names.
  mcp_test::ScriptedServer bare("legacy:2025-11-25", {{"MCP_NO_TOOLS", "1"}});
  mcp_test::ScriptedServer tooled("legacy:2025-11-25", {{"MCP_TOOLS", "echo"}});
  std::vector<bundle::Server> servers;
  servers.push_back(stdio("bare", bare));
  servers.push_back(stdio("tooled", tooled));
  auto connections = connect_servers(runtime, std::move(servers));
  ASSERT_TRUE(connections) << connections.error();
  EXPECT_EQ(bare.listings(), 0);
  // One connect means exactly one listing, so the catalog is not fetched again while the sources
  // are built.
  EXPECT_EQ(tooled.listings(), 1);
  EXPECT_EQ(tool_ids(connections->tools), (std::vector<std::string>{"mcp__tooled_echo"}));
  ASSERT_EQ(connections->statuses.size(), 2u);
  EXPECT_NE(connections->statuses[0].find("negotiated"), nullptr);
  // Bindings follow the order of the configured list, so index 0 is the bare server.
  EXPECT_TRUE(connections->bindings[0].owned.empty());
  EXPECT_TRUE(bundle::Connections::close(std::move(*connections)));
}

TEST(McpBundle, ACancelDuringTheSecondCatalogStopsAndCloses) {
  platform::async::Runtime runtime;
  mcp_test::ScriptedServer first("legacy:2025-11-25", {{"MCP_TOOLS", "echo"}});
  // The hanging listing holds the connect call open, so the cancel lands while the second catalog
  // is awaited and after the first server was dealt with.
  mcp_test::ScriptedServer second("legacy:2025-11-25", {{"MCP_LIST_HANG", "1"}});
  std::vector<bundle::Server> servers;
  servers.push_back(stdio("first", first));
  servers.push_back(stdio("second", second));
  CancellationToken cancel;
  // The connect call blocks this thread, so another one has to cancel it. It waits until the
  // second server has seen the listing request, as an earlier cancel would test a different
  // moment.
  std::thread stopper([&] {
    mcp_test::eventually([&] { return second.listings() > 0; });
    cancel.cancel();
  });
  auto connections = connect_servers(runtime, std::move(servers), cancel);
  // The join comes before the assertions because a failed one returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  stopper.join();
  ASSERT_FALSE(connections);
  EXPECT_EQ(connections.error(), "MCP setup stopped");
  // The first server had already connected, yet it must go away too. The check for a positive pid
  // proves that each process really ran, so its absence afterwards means something.
  for (const auto* server : {&first, &second}) {
    const pid_t pid = server->pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(mcp_test::eventually([&] { return mcp_test::process_gone(pid); }));
  }
}

// Stop while the second server is still in its start-up exchange: the set-up
// was stopped, the server did nothing wrong.
TEST(McpBundle, AStopWhileConnectingIsASetUpStopped) {
  platform::async::Runtime runtime;
  mcp_test::ScriptedServer first("legacy:2025-11-25", {{"MCP_TOOLS", "echo"}});
  mcp_test::ScriptedServer second("silent");
  std::vector<bundle::Server> servers;
  servers.push_back(stdio("first", first));
  servers.push_back(stdio("second", second));
  CancellationToken cancel;
  std::thread stopper([&] {
    // Waits for a start-up request in the log instead of a listing, so the cancel arrives before
    // the second server has finished connecting.
    mcp_test::eventually([&] { return mcp_test::lines_containing(second.log, "server/discover") > 0; });
    cancel.cancel();
  });
  auto connections = connect_servers(runtime, std::move(servers), cancel);
  stopper.join();
  ASSERT_FALSE(connections);
  // The same text as for a cancel during the catalog. An error that names the second server as
  // unable to connect would put the blame on it.
  EXPECT_EQ(connections.error(), "MCP setup stopped");
  for (const auto* server : {&first, &second}) {
    const pid_t pid = server->pid();
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(mcp_test::eventually([&] { return mcp_test::process_gone(pid); }));
  }
}

// A source whose close fails, to see that the others are still closed.
struct CloseProbe final : ToolSource {
  explicit CloseProbe(bool fail) : fail(fail) {}
  bool fail;
  bool closed = false;
  tl::expected<void, ToolError> close(const CancellationToken&) override {
    // Recorded before the failure is returned, so a probe that fails still shows that its close
    // was reached.
    closed = true;
    if (fail) return tl::unexpected(ToolError::execution_failed("no"));
    return {};
  }
  // The overrides from here on give empty answers to satisfy the interface; the test relies only
  // on close.
  std::optional<brenvik_tools::registry::live::ToolSourceStatus> discovery_status(const CancellationToken&) override {
    return std::nullopt;
  }
  bool uses_source_aliases() const override { return false; }
  std::shared_ptr<brenvik_tools::registry::aliases::McpAliasAuthority> alias_authority() const override { return nullptr; }
  tl::expected<void, ToolError> set_alias_authority(std::shared_ptr<brenvik_tools::registry::aliases::McpAliasAuthority>) override {
    return {};
  }
  bool always_loaded() const override { return true; }
  tl::expected<brenvik_tools::registry::live::ToolList, ToolError> snapshot(const CancellationToken&) override { return {}; }
  std::optional<std::string> discovery_server() const override { return std::nullopt; }
  bool may_discover(std::string_view) const override { return false; }
  tl::expected<brenvik_tools::registry::live::ToolList, ToolError> discover(const CancellationToken&) override { return {}; }
  tl::expected<void, ToolError> select(std::span<const std::string>, const CancellationToken&) override { return {}; }
};

TEST(McpBundle, AFailingCloseStillClosesTheOthers) {
  auto failing = std::make_shared<CloseProbe>(true);
  auto fine = std::make_shared<CloseProbe>(false);
  bundle::Connections connections;
  // The failing source is bound first on purpose: a close that stopped at the first error would
  // leave the second probe open.
  connections.bindings.push_back(brenvik_tools::registry::live::ToolSourceBinding::create(failing));
  connections.bindings.push_back(brenvik_tools::registry::live::ToolSourceBinding::create(fine));
  auto closed = bundle::Connections::close(std::move(connections));
  ASSERT_FALSE(closed);
  // The caller gets one fixed text, and the source's own message, no, is not part of it. The flags
  // can still be read because the test kept its own shares of both probes.
  EXPECT_EQ(closed.error(), "MCP source shutdown failed");
  EXPECT_TRUE(failing->closed);
  EXPECT_TRUE(fine->closed);
}

TEST(McpBundle, ConnectCloseCyclesLeaveNothingBehind) {
  platform::async::Runtime runtime;
  mcp_test::ScriptedServer server("legacy:2025-11-25", {{"MCP_TOOLS", "echo"}});
  auto cycle = [&] {
    std::vector<bundle::Server> servers;
    servers.push_back(stdio("s", server));
    auto connections = connect_servers(runtime, std::move(servers));
    ASSERT_TRUE(connections) << connections.error();
    ASSERT_TRUE(bundle::Connections::close(std::move(*connections)));
  };
  cycle();  // warms up what the runtime keeps (threads, pools)
  // The baseline is taken after one full cycle, so descriptors the runtime opens once and keeps
  // are not mistaken for a leak.
  const std::size_t descriptors = mcp_test::open_descriptors();
  for (int i = 0; i < 100; ++i) {
    SCOPED_TRACE(i);
    cycle();
    // A failed assertion inside the lambda returns from the lambda alone, so the loop has to look
    // for it and stop the test itself.
    if (HasFatalFailure()) return;
  }
  // Child processes may take a moment to go, so they are polled for first. The descriptor count
  // must then match exactly; one descriptor lost per cycle would show up as 100 extra.
  EXPECT_TRUE(mcp_test::eventually([&] { return mcp_test::child_processes() == 0; }));
  EXPECT_EQ(mcp_test::open_descriptors(), descriptors);
}

}  // namespace
