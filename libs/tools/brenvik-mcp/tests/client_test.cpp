/*
 * Tests the native MCP client against a real child process, a scripted server whose first argument
 * selects its behaviour. The server writes what it receives to a log file, and the tests read that
 * log to learn what went over the wire, when a call began and which process id to watch. Fixtures
 * prepare the log, the connection and the clean-up. Timeouts run on a manual clock where possible;
 * what the child process does is awaited by polling in real time.
 */
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tool_results.hpp"
#include <unistd.h>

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

// Process id and counter keep names apart between test processes and within one. A leftover of the
// same name is removed, and nothing is created in its place.
std::filesystem::path temp_path(const std::string& name) {
  static int counter = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("brenvik_mcp_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
  std::filesystem::remove_all(path);
  return path;
}

// Reads the file afresh at each call, so a polling loop sees new lines. A log that does not exist
// yet gives an empty list.
std::vector<std::string> log_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Counts lines, not occurrences: a line holding the needle twice adds one.
int count_containing(const std::filesystem::path& log, std::string_view needle) {
  int n = 0;
  for (const auto& line : log_lines(log)) n += line.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

// A line "pid 4711" gives 4711; without such a line the result is 0. Do not signal that 0: kill
// would address the test's own process group.
pid_t server_pid(const std::filesystem::path& log) {
  for (const auto& line : log_lines(log)) {
    if (line.rfind("pid ", 0) == 0) return static_cast<pid_t>(std::stol(line.substr(4)));
  }
  return 0;
}

// Whether the process is gone and reaped (a zombie still answers kill 0).
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// Polls up to 2000 times at 5 ms, about 10 seconds, since a process ends and is reaped some time
// after the client lets go of it.
bool wait_gone(pid_t pid) {
  for (int i = 0; i < 2000; ++i) {
    if (gone(pid)) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

using mcp_test::text_of;

// Prepares the command and the log path but starts nothing; the process is spawned when a client
// connects with this transport. The object must outlive the reading of its log, which the
// destructor deletes.
struct Server {
  explicit Server(std::string mode, native::StringMap env = {}) : log(temp_path("log")) {
    env["MCP_LOG"] = log.string();
    transport = native::StdioTransport{MCP_SCRIPT_SERVER, {std::move(mode)}, std::move(env), "/"};
  }
  ~Server() { std::filesystem::remove(log); }
  std::filesystem::path log;
  native::NativeTransport transport;
};

// Member order matters: members are destroyed in reverse, so the client goes before the server's
// log and the runtime it works on. The test must still assert that client holds a value, because a
// failed connect is kept here as an error.
struct Connected {
  explicit Connected(std::string mode, native::ConnectOptions options = {}, native::StringMap env = {})
      : server(std::move(mode), std::move(env)) {
    client = native::NativeClient::connect_with_oauth(runtime.handle(), options, server.transport,
                                                      CancellationToken::none());
  }
  ~Connected() {
    if (client) (void)native::NativeClient::close(std::move(*client));
  }
  platform::async::Runtime runtime;
  Server server;
  // The timeout error is only a starting value, replaced in the constructor body once runtime and
  // server exist.
  tl::expected<native::NativeClient, McpError> client = tl::unexpected(McpError::timeout());
};

using mcp_test::args;

}  // namespace

// Each case must fail to connect with its exact message. The header cases name an HTTP address,
// yet expect the header error and not a connection error, which shows that headers are checked
// first.
TEST(NativeConnect, RefusalsBeforeAndAtStart) {
  platform::async::Runtime runtime;
  auto marker = temp_path("marker");
  struct Case {
    std::string_view name;
    native::NativeTransport transport;
    std::string message;
  } cases[] = {
      {"relative cwd", native::StdioTransport{"/bin/sh", {"-c", "touch " + marker.string()}, {}, "relative/dir"},
       "Connection failed: MCP cwd must be absolute"},
      {"missing program", native::StdioTransport{"/nonexistent/mcp-server", {}, {}, "/"},
       "Connection failed: Cannot start MCP server"},
      {"missing folder", native::StdioTransport{"/bin/true", {}, {}, "/nonexistent/folder"},
       "Connection failed: Cannot start MCP server"},
      {"exits at once", native::StdioTransport{MCP_SCRIPT_SERVER, {"exit"}, {}, "/"},
       "Connection failed: MCP initialization failed"},
      {"garbage", native::StdioTransport{MCP_SCRIPT_SERVER, {"garbage"}, {}, "/"},
       "Connection failed: MCP initialization failed"},
      {"overlong line", native::StdioTransport{MCP_SCRIPT_SERVER, {"overlong"}, {}, "/"},
       "Connection failed: MCP initialization failed"},
      {"header name with a blank", native::HttpTransport{"http://127.0.0.1:1/mcp", {{"X Bad", "v"}}},
       "Connection failed: Invalid MCP header name"},
      {"header value with a line feed", native::HttpTransport{"http://127.0.0.1:1/mcp", {{"X-Ok", "a\nb"}}},
       "Connection failed: Invalid MCP header value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, c.transport, CancellationToken::none());
    ASSERT_FALSE(client.has_value());
    EXPECT_EQ(client.error().message(), c.message);
  }
  // The relative folder case would have created this file had its shell command run, so its
  // absence shows that the refusal came before the start.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

// The server never answers, and the manual clock takes the client through both stages: 10 seconds
// until the probe is given up, then 20 more, 30 in all, by which the connection has timed out.
TEST(NativeConnect, SilentServerTimesOut) {
  platform::async::ManualClock clock;
  platform::async::RuntimeOptions options;
  options.clock = &clock;
  platform::async::Runtime runtime(options);
  Server server("silent");
  auto connecting = runtime.spawn("connect", [&] {
    return native::NativeClient::connect_with_oauth(runtime.handle(), {}, server.transport, CancellationToken::none());
  });
  // Parked: the connection's deadline and the probe's wait for an answer.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(10s);  // the probe's silence, then initialize
  // The script writes its log in real time, which the manual clock does not move, hence the
  // polling.
  for (int i = 0; i < 2000 && count_containing(server.log, "\"initialize\"") == 0; ++i) std::this_thread::sleep_for(5ms);
  // Both waits must be parked again before the clock moves; otherwise a wait that starts after the
  // advance would count from the later time and not expire.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  clock.advance(20s);
  auto joined = connecting.join(CancellationToken::none());
  ASSERT_TRUE(joined.has_value());
  ASSERT_FALSE(joined->has_value());
  EXPECT_EQ(joined->error(), McpError::timeout());
  EXPECT_TRUE(wait_gone(server_pid(server.log)));
}

// Covers a session set up by the fallback: the negotiated version, the server's details, a catalog
// revision of zeros and three tools. The comparisons of JSON text fix the order of the keys as
// well as their values.
TEST(NativeClient, FallbackSessionInformationAndCatalog) {
  Connected c("notify-first");
  ASSERT_TRUE(c.client.has_value()) << c.client.error().message();
  auto info = c.client->information();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->find("protocolVersion")->string(), "2025-11-25");
  EXPECT_EQ(json::to_text(*info->find("serverInfo")), R"({"name":"script","version":"1.0"})");
  EXPECT_EQ(c.client->catalog_revision(), std::make_tuple(0ull, 0ull, 0ull));
  auto catalog = c.client->tool_catalog();
  ASSERT_TRUE(catalog.has_value());
  ASSERT_EQ(catalog->size(), 3u);
  EXPECT_EQ(json::to_text((*catalog)[0]), R"({"name":"echo","description":"tool echo","inputSchema":{"type":"object"}})");
  EXPECT_EQ((*catalog)[2].find("name")->string(), "hang");
}

// The log must hold no initialize request, which shows that this session was set up without the
// older handshake.
TEST(NativeClient, ModernSessionInformation) {
  Connected c("modern");
  ASSERT_TRUE(c.client.has_value()) << c.client.error().message();
  auto info = c.client->information();
  EXPECT_EQ(info->find("protocolVersion")->string(), "2026-07-28");
  EXPECT_EQ(info->find("instructions")->string(), "Be brief.");
  EXPECT_EQ(count_containing(c.server.log, "\"initialize\""), 0);
}

// A server that hands out the same cursor again would keep a client paging for ever, so the
// listing has to end in an error.
TEST(NativeClient, RepeatedCursorIsACatalogFailure) {
  Connected c("repeat-cursor");
  ASSERT_TRUE(c.client.has_value());
  auto catalog = c.client->tool_catalog();
  ASSERT_FALSE(catalog.has_value());
  EXPECT_EQ(catalog.error().message(), "Protocol error: MCP request failed");
}

// The variable is set before the connection is made, because the child process receives its
// environment when it starts.
TEST(NativeClient, ToolCallsAndTheirFailures) {
  ::setenv("BRENVIK_MCP_INHERITED", "from parent", 1);
  Connected c("legacy:2025-11-25", {}, {{"BRENVIK_MCP_ADDED", "added"}});
  ASSERT_TRUE(c.client.has_value());
  CancellationToken none = CancellationToken::none();
  CancellationToken fired;
  fired.cancel();
  // One row is one call on a shared connection, so a failing row also shows that the next ones
  // still work. The expected text need only be contained in what came back.
  struct Case {
    std::string_view name;
    std::string tool;
    json::Value arguments;
    CancellationToken token;
    std::string expected;  // the text of the answer, or "error: " + the error
  } cases[] = {
      {"echo", "echo", args(R"({"text":"hi"})"), none, "Echo: hi"},
      {"added variable", "get_env", args(R"({"name":"BRENVIK_MCP_ADDED"})"), none, "added"},
      {"inherited variable", "get_env", args(R"({"name":"BRENVIK_MCP_INHERITED"})"), none, "from parent"},
      {"audio item", "bad_content", args("{}"), none,
       "error: JSON error: unknown variant `audio`, expected one of `text`, `image`, `resource`"},
      {"server error", "nope", args("{}"), none, "error: Protocol error: MCP request failed"},
      {"array arguments", "echo", args("[1]"), none, "error: Tool execution failed: Tool arguments must be an object"},
      {"token already fired", "echo", args("{}"), fired, "error: Protocol error: MCP request cancelled"},
      {"elicitation declined", "ask", args("{}"), none, "decline"},
      {"roots answered", "roots", args("{}"), none, R"("result":{"roots":[]})"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto result = c.client->call_tool_with_cancel(k.tool, k.arguments, k.token);
    const std::string got = result ? text_of(*result) : "error: " + result.error().message();
    EXPECT_NE(got.find(k.expected), std::string::npos) << got;
  }
  // Refused calls sent nothing: one tools/call per call that went out.
  EXPECT_EQ(count_containing(c.server.log, "\"tools/call\""), 7);
  ::unsetenv("BRENVIK_MCP_INHERITED");
}

// The refusal goes to the server as a JSON-RPC error while the tool call itself succeeds; the tool
// returns the error it received as its text.
TEST(NativeClient, SamplingRequestIsRefused) {
  Connected c("legacy:2025-06-18");
  ASSERT_TRUE(c.client.has_value());
  auto result = c.client->call_tool("sample", args("{}"));
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_NE(text_of(*result).find(R"("error":{"code":-32603,"message":"Sampling is unavailable"})"), std::string::npos)
      << text_of(*result);
}

// Two calls of 700 ms start together. Under the older version the second must wait, so the log
// reads start, end, start, end; in the modern mode both start before either ends.
TEST(NativeClient, GatedVersionsSerialiseModernOnesOverlap) {
  for (const std::string mode : {"legacy:2025-06-18", "modern"}) {
    SCOPED_TRACE(mode);
    Connected c(mode);
    ASSERT_TRUE(c.client.has_value());
    auto call = [&] { return c.client->call_tool("wait", args(R"({"ms":"700"})")).has_value(); };
    auto first = c.runtime.spawn("first", call);
    auto second = c.runtime.spawn("second", call);
    EXPECT_TRUE(*first.join(CancellationToken::none()));
    EXPECT_TRUE(*second.join(CancellationToken::none()));
    std::vector<std::string> order;
    for (const auto& line : log_lines(c.server.log)) {
      // Keeps the first word of the line, so the comparison does not depend on which call came
      // first.
      if (line.rfind("start ", 0) == 0 || line.rfind("end ", 0) == 0) order.push_back(line.substr(0, line.find(' ')));
    }
    const std::vector<std::string> serial{"start", "end", "start", "end"};
    const std::vector<std::string> overlapping{"start", "start", "end", "end"};
    EXPECT_EQ(order, mode == "modern" ? overlapping : serial);
  }
}

// Cancels a call that is already running and counts the notices sent to the server.
TEST(NativeClient, LegacyRoadCancelSendsOneNotice) {
  Connected c("legacy:2024-11-05");
  ASSERT_TRUE(c.client.has_value());
  CancellationToken cancel;
  auto stopper = c.runtime.spawn("stop", [&] {
    // Waiting for the start line ensures that the request has reached the server. A token fired
    // earlier would stop the call before it was sent, and there would be nothing to notify about.
    for (int i = 0; i < 2000 && count_containing(c.server.log, "start ") == 0; ++i) std::this_thread::sleep_for(2ms);
    cancel.cancel();
  });
  auto result = c.client->call_tool_with_cancel("hang", args("{}"), cancel);
  (void)stopper.join(CancellationToken::none());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "Protocol error: MCP request cancelled");
  // The notice is on the wire before a later request.
  ASSERT_TRUE(c.client->tool_catalog().has_value());
  EXPECT_EQ(count_containing(c.server.log, "notifications/cancelled"), 1);
  EXPECT_EQ(count_containing(c.server.log, "\"reason\":\"Cancelled\""), 1);
}

// With a version that runs one call at a time, a cancelled call must also give up its turn. The
// hung tool never frees it by answering, so the echo call below would get stuck if the turn were
// kept.
TEST(NativeClient, DroppedGatedCallTellsTheServer) {
  Connected c("legacy:2025-11-25");
  ASSERT_TRUE(c.client.has_value());
  CancellationToken cancel;
  auto stopper = c.runtime.spawn("stop", [&] {
    for (int i = 0; i < 2000 && count_containing(c.server.log, "start ") == 0; ++i) std::this_thread::sleep_for(2ms);
    cancel.cancel();
  });
  auto result = c.client->call_tool_with_cancel("hang", args("{}"), cancel);
  (void)stopper.join(CancellationToken::none());
  EXPECT_EQ(result.error().message(), "Protocol error: MCP request cancelled");
  // The gate is free again for the next call.
  ASSERT_TRUE(c.client->call_tool("echo", args(R"({"text":"x"})")).has_value());
  EXPECT_EQ(count_containing(c.server.log, "notifications/cancelled"), 1);
}

// The first tool asks for three inputs and returns the answers the client gave. The second keeps
// asking, and the client gives up with an error after ten calls.
TEST(NativeClient, MultiRoundTrips) {
  Connected c("modern");
  ASSERT_TRUE(c.client.has_value());
  auto three = c.client->call_tool("mrtr_three", args("{}"));
  ASSERT_TRUE(three.has_value()) << three.error().message();
  EXPECT_EQ(text_of(*three), R"({"a":{"action":"decline"},"b":{"action":"decline"},"c":{"roots":[]}})");
  auto always = c.client->call_tool("mrtr_always", args("{}"));
  ASSERT_FALSE(always.has_value());
  EXPECT_EQ(always.error().message(), "Protocol error: MCP request failed");
  int calls = 0;
  for (const auto& line : log_lines(c.server.log)) {
    // Both texts must be on the same line, so the calls to mrtr_three are left out of the count.
    calls += line.find("\"tools/call\"") != std::string::npos && line.find("mrtr_always") != std::string::npos;
  }
  EXPECT_EQ(calls, 10);
}

// With n at 5 the server asks five times without naming an input, and the client pauses before
// each retry. The pauses double from 50 ms and stop growing at 250: 50, 100, 200, 250, 250.
TEST(NativeClient, EmptyInputRoundsBackOffOnTheRuntimeClock) {
  platform::async::ManualClock clock;
  platform::async::RuntimeOptions options;
  options.clock = &clock;
  platform::async::Runtime runtime(options);
  Server server("modern");
  auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, server.transport, CancellationToken::none());
  ASSERT_TRUE(client.has_value());
  auto call = runtime.spawn("call", [&] { return client->call_tool("mrtr_empty", args(R"({"n":"5"})")); });
  for (int wait_ms : {50, 100, 200, 250, 250}) {
    SCOPED_TRACE(wait_ms);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    // Stops 1 ms short of the pause, at 49 of 50 in the first round. The sleeper must still be
    // there, so a shorter pause would be noticed; the last millisecond then releases it.
    clock.advance(std::chrono::milliseconds(wait_ms - 1));
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(clock.sleepers(), 1u);  // not yet
    clock.advance(1ms);
    // Gives the released sleeper time to leave, so the next round does not take it for the next
    // pause.
    for (int i = 0; i < 1000 && clock.sleepers() > 0; ++i) std::this_thread::sleep_for(1ms);
  }
  auto result = call.join(CancellationToken::none());
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value()) << result->error().message();
  EXPECT_EQ(text_of(**result), "done");
  (void)native::NativeClient::close(std::move(*client));
}

// Checks three endings: an ordinary close, a server killed from outside, and a client destroyed
// without close.
TEST(NativeClient, CloseAndDropLeaveNoProcess) {
  platform::async::Runtime runtime;
  {
    Server server("legacy:2025-11-25");
    auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, server.transport, CancellationToken::none());
    ASSERT_TRUE(client.has_value());
    const pid_t pid = server_pid(server.log);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(native::NativeClient::close(std::move(*client)).has_value());
    // Asked once, without polling: the process must already be reaped when close returns.
    EXPECT_TRUE(gone(pid));
  }
  {
    Server server("legacy:2025-11-25");
    pid_t pid = 0;
    {
      auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, server.transport, CancellationToken::none());
      ASSERT_TRUE(client.has_value());
      pid = server_pid(server.log);
      // Started before the kill, to let a waiting caller learn that the server went away.
      auto closed = runtime.spawn("closed", [&] { return client->transport_closed(CancellationToken::none()).has_value(); });
      ::kill(pid, SIGKILL);
      EXPECT_TRUE(*closed.join(CancellationToken::none()));
      // close after the server went succeeds.
      ASSERT_TRUE(native::NativeClient::close(std::move(*client)).has_value());
    }
    EXPECT_TRUE(wait_gone(pid));
  }
  {
    Server server("legacy:2025-11-25");
    pid_t pid = 0;
    {
      auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, server.transport, CancellationToken::none());
      ASSERT_TRUE(client.has_value());
      pid = server_pid(server.log);
    }  // dropped without close
    // Destruction need not have finished the reaping, so this polls, unlike the check after close.
    EXPECT_TRUE(wait_gone(pid));
  }
}

// Fifty connect and close cycles must leave as many open descriptors as before, so even one leaked
// per cycle would show as 50.
TEST(NativeClient, ConnectCloseCyclesKeepTheDescriptorCount) {
  platform::async::Runtime runtime;
  auto count_fds = [] {
    std::size_t n = 0;
    // The iterator's own descriptor is counted too, but in both measurements, so it cancels out.
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  Server server("legacy:2025-11-25");
  {
    // One cycle runs before the first measurement, so descriptors opened once and then kept are
    // not taken for a leak.
    auto warm = native::NativeClient::connect_with_oauth(runtime.handle(), {}, server.transport, CancellationToken::none());
    ASSERT_TRUE(warm.has_value());
    ASSERT_TRUE(native::NativeClient::close(std::move(*warm)).has_value());
  }
  const std::size_t before = count_fds();
  for (int i = 0; i < 50; ++i) {
    auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, server.transport, CancellationToken::none());
    ASSERT_TRUE(client.has_value()) << i;
    ASSERT_TRUE(native::NativeClient::close(std::move(*client)).has_value());
  }
  EXPECT_EQ(count_fds(), before);
}
