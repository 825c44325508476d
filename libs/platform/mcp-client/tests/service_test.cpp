/*
 * Tests the MCP client in two layers: JSON-RPC messages as plain text, and whole sessions over
 * stdio with a scripted server process whose first argument picks its behaviour. A session test
 * spawns the child with a log path in its environment, lets serve_client run the start-up, then
 * talks through the peer. The log records what the client sent, so the order of the handshake and
 * the content of later requests are checked from there. Tests that need the full record end the
 * session before they read it; others poll the log to learn how far a start-up has come.
 */
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/mcp_client/errors.hpp>
#include <platform/mcp_client/jsonrpc.hpp>
#include <platform/mcp_client/service.hpp>
#include <platform/mcp_client/stdio.hpp>
#include <platform/mcp_client/tools.hpp>

namespace mcp = platform::mcp_client;
namespace json = platform::json;
using platform::async::CancellationToken;
using platform::async::Deadline;
using namespace std::chrono_literals;

namespace {

class TestHandler : public mcp::ClientHandler {
 public:
  mcp::ClientInfo get_info() const override {
    mcp::ClientInfo info;
    // No test in this file expects this version back: the legacy session reports 2025-11-25, the
    // version given to the start-up mode.
    info.protocol_version = "2024-11-05";
    info.capabilities = *json::parse(R"({"roots":{"listChanged":false}})");
    info.client_info = *json::parse(R"({"name":"test","version":"0.0.1"})");
    return info;
  }
};

// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same path, so two sessions of one mode must not overlap.
std::filesystem::path temp_log(const std::string& name) {
  auto path = std::filesystem::temp_directory_path() /
              ("mcp_client_" + name + "_" + std::to_string(::getpid()) + ".log");
  // Clears what an earlier run or session left, since old lines would shift the indices the tests
  // rely on. A file that does not exist is no error here.
  std::filesystem::remove(path);
  return path;
}

// Returns the logged messages without the lines that start with "pid ". A log that does not exist
// yet gives an empty vector, which lets callers poll before the child has written anything.
std::vector<std::string> read_lines(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("pid ", 0) != 0) out.push_back(line);
  }
  return out;
}

// Lists method names in log order. Lines without a method, such as replies, are dropped, so an
// index here matches one in read_lines only while nothing before it was dropped.
std::vector<std::string> methods(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& line : read_lines(path)) {
    auto v = json::parse(line);
    // A line read while the child is still writing it may not parse yet; a polling caller picks it
    // up on a later read.
    if (!v) continue;
    if (const json::Value* m = v->find("method")) out.push_back(m->string());
  }
  return out;
}

// One child process with its client session and log. The runtime is declared first so that it is
// destroyed last, after the service that runs on it.
struct Session {
  platform::async::Runtime runtime;
  std::filesystem::path log;
  // Holds a placeholder error until the constructor body has a transport to serve; the result of
  // serve_client then replaces it, be it a service or a start-up error.
  tl::expected<mcp::RunningService, platform::Error> service = tl::unexpected(platform::Error::text("unset"));

  // Blocks until the start-up has succeeded or failed. The log is named after the mode up to its
  // colon: "legacy:2025-11-25" logs under "legacy", while "modern" has no colon and is used whole.
  explicit Session(const std::string& mode, mcp::StartupMode startup = mcp::StartupMode::discovery("2025-11-25"),
                   const CancellationToken& parent = CancellationToken::none())
      : log(temp_log(mode.substr(0, mode.find(':')))) {
    platform::process::Command command(MCP_SCRIPT_SERVER, {mode});
    command.set_env("MCP_LOG", log.string());
    command.stderr_mode = platform::process::Stdio::kInherit;
    auto transport = mcp::spawn_stdio(command);
    EXPECT_TRUE(transport.has_value());
    service = mcp::serve_client(runtime.handle(), std::make_shared<TestHandler>(), std::move(*transport), startup,
                                parent, Deadline::after(30s));
  }
  // Ends the session before its log goes. Several tests have already called cancel_and_wait by
  // now, so a second call on the same service must be harmless. After a failed start-up only the
  // log is left to remove.
  ~Session() {
    if (service) (void)service->cancel_and_wait();
    std::filesystem::remove(log);
  }
};

}  // namespace

// The first table fixes which alternative of the Message variant a text becomes, so reordering the
// variant breaks its numbers. The second compares written text byte for byte, then parses it back
// and expects the same alternative.
TEST(JsonRpc, ReadsEachKindAndRefusesOthers) {
  struct Case {
    std::string_view name;
    std::string_view text;
    int kind;  // index in Message, -1 for a refusal
  } cases[] = {
      {"request", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", 0},
      {"string id", R"({"jsonrpc":"2.0","id":"a","method":"ping","params":{}})", 0},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/message"})", 1},
      {"response", R"({"jsonrpc":"2.0","id":3,"result":{}})", 2},
      {"error", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"x"}})", 3},
      {"error without id", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", 3},
      {"not json", "hello", -1},
      {"not an object", "[1]", -1},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"x"})", -1},
      {"fractional id", R"({"jsonrpc":"2.0","id":1.5,"method":"x"})", -1},
      {"nothing", R"({"jsonrpc":"2.0","id":1})", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = mcp::parse_message(c.text);
    if (c.kind < 0) {
      EXPECT_FALSE(m.has_value());
    } else {
      // A failed ASSERT leaves the whole test and skips the remaining rows, while a failed EXPECT
      // goes on with the next one.
      ASSERT_TRUE(m.has_value()) << m.error();
      EXPECT_EQ(static_cast<int>(m->index()), c.kind);
    }
  }
  const json::Value params = *json::parse(R"({"name":"e\u00e9\"","arguments":{"n":1.50,"list":[true,null]}})");
  const struct {
    std::string_view name;
    mcp::Message message;
    std::string_view text;
  } written[] = {
      {"request without params", mcp::Request{mcp::RequestId{std::int64_t{7}}, "tools/list", std::nullopt},
       R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})"},
      {"request with a string id and params", mcp::Request{mcp::RequestId{std::string("a\"b")}, "tools/call", params},
       R"({"jsonrpc":"2.0","id":"a\"b","method":"tools/call","params":{"name":"eé\"","arguments":{"n":1.50,"list":[true,null]}}})"},
      {"negative id", mcp::Request{mcp::RequestId{std::int64_t{-3}}, "ping", std::nullopt},
       R"({"jsonrpc":"2.0","id":-3,"method":"ping"})"},
      {"notification", mcp::Notification{"notifications/initialized", std::nullopt},
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {"notification with params", mcp::Notification{"notifications/cancelled", *json::parse(R"({"requestId":2})")},
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"},
      {"response", mcp::Response{mcp::RequestId{std::int64_t{1}}, *json::parse(R"({"content":[]})")},
       R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})"},
      {"error with data", mcp::ErrorResponse{mcp::RequestId{std::int64_t{4}}, {-32601, "nope", json::Value("x")}},
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"nope","data":"x"}})"},
      {"error without an id", mcp::ErrorResponse{std::nullopt, {-32700, "bad", std::nullopt}},
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})"},
  };
  for (const auto& c : written) {
    SCOPED_TRACE(c.name);
    const std::string text = mcp::write_message(c.message);
    EXPECT_EQ(text, c.text);
    auto back = mcp::parse_message(text);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(back->index(), c.message.index());
    // A request's pending key is its id as written, which is how a cancel
    // notice naming that id finds it.
    if (const auto* request = std::get_if<mcp::Request>(&c.message)) {
      const json::Value written_message = *json::parse(text);
      const json::Value* id = written_message.find("id");
      ASSERT_NE(id, nullptr);
      // For id 7 the key is the bare digit, while a string id keeps its quotes and escapes. A
      // number and a string with the same digits therefore have different keys.
      EXPECT_EQ(request->id.key(), json::to_text(*id));
    }
  }
}

// Discovery mode probes with server/discover first. When that does not lead to a modern session,
// the client sends initialize and, once it is answered, the initialized notification.
TEST(StdioSession, ProbesThenFallsBackToInitialize) {
  Session s("notify-first");
  ASSERT_TRUE(s.service.has_value()) << s.service.error().chain();
  auto info = s.service->peer()->server_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->protocol_version, "2025-11-25");
  EXPECT_FALSE(info->modern);
  // In this era the stored info is the whole initialize result, compared as text, so the order of
  // its members counts too.
  EXPECT_EQ(json::to_text(info->info),
            R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{"listChanged":true}},)"
            R"("serverInfo":{"name":"script","version":"1.0"}})");
  auto tools = mcp::list_all_tools(*s.service->peer(), CancellationToken::none());
  ASSERT_TRUE(tools.has_value());
  EXPECT_EQ(tools->size(), 3u);
  (void)s.service->cancel_and_wait();
  auto sent = methods(s.log);
  // At least three, because the tool listing adds its own requests after the handshake.
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(sent[0], "server/discover");
  EXPECT_EQ(sent[1], "initialize");
  EXPECT_EQ(sent[2], "notifications/initialized");
  // The initialize era gets no request metadata.
  EXPECT_EQ(read_lines(s.log)[1].find("_meta"), std::string::npos);
}

// A server that answers the probe is ready for use at once, so the second message sent is already
// tools/list. The version and client details that initialize would have carried travel in the
// _meta of the request's params instead.
TEST(StdioSession, ModernServerNeedsNoInitializeAndGetsMetaOnEveryRequest) {
  Session s("modern");
  ASSERT_TRUE(s.service.has_value()) << s.service.error().chain();
  auto info = s.service->peer()->server_info();
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->modern);
  EXPECT_EQ(info->protocol_version, "2026-07-28");
  EXPECT_EQ(json::to_text(*info->info.find("serverInfo")), R"({"name":"script","version":"1.0"})");
  EXPECT_EQ(info->info.find("instructions")->string(), "Be brief.");
  ASSERT_TRUE(mcp::list_all_tools(*s.service->peer(), CancellationToken::none()).has_value());
  (void)s.service->cancel_and_wait();
  auto lines = read_lines(s.log);
  auto sent = methods(s.log);
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "server/discover");
  EXPECT_EQ(sent[1], "tools/list");
  // Index 1 is the same message in both vectors here, as the first two logged lines both carry a
  // method.
  auto list = json::parse(lines[1]);
  const json::Value* meta = list->find("params")->find("_meta");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->find("io.modelcontextprotocol/protocolVersion")->string(), "2026-07-28");
  EXPECT_NE(meta->find("io.modelcontextprotocol/clientInfo"), nullptr);
}

TEST(StdioSession, BrokenServersFailStartUpWithATypedError) {
  struct Case {
    std::string_view name;
    std::string mode;
    mcp::TransportError::Kind kind;
  } cases[] = {
      {"exits at once", "exit", mcp::TransportError::Kind::kClosed},
      {"garbage", "garbage", mcp::TransportError::Kind::kProtocol},
      {"overlong line", "overlong", mcp::TransportError::Kind::kProtocol},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built inside the loop, so each row gets its own child, runtime and log, all gone before the
    // next row starts.
    Session s(c.mode);
    ASSERT_FALSE(s.service.has_value());
    const auto* startup = s.service.error().get<mcp::StartupError>();
    ASSERT_NE(startup, nullptr) << s.service.error().chain();
    // A probe that fails does not end the start-up by itself, so the error reported is that of the
    // initialize fallback, with the transport's failure kept beneath it as a cause.
    EXPECT_EQ(startup->kind, mcp::StartupError::Kind::kLegacyFallbackFailed) << s.service.error().chain();
    const auto* transport = s.service.error().find_cause<mcp::TransportError>();
    ASSERT_NE(transport, nullptr) << s.service.error().chain();
    EXPECT_EQ(transport->kind, c.kind) << s.service.error().chain();
  }
}

// Builds its session by hand because Session runs on a default runtime, and this one needs a clock
// that moves only when told to. The 30 s limit then passes without real waiting.
TEST(StdioSession, SilentServerTimesOutOnTheRuntimeClock) {
  // Declared ahead of the runtime, which holds a pointer to it through the options, so that it
  // outlives the runtime.
  platform::async::ManualClock clock;
  platform::async::RuntimeOptions options;
  options.clock = &clock;
  platform::async::Runtime runtime(options);
  auto log = temp_log("silent");
  platform::process::Command command(MCP_SCRIPT_SERVER, {"silent"});
  command.set_env("MCP_LOG", log.string());
  auto transport = mcp::spawn_stdio(command);
  ASSERT_TRUE(transport.has_value());
  // serve_client blocks until start-up ends, so it runs as a task while this thread moves the
  // clock.
  auto pending = runtime.spawn("start", [&] {
    return mcp::serve_client(runtime.handle(), std::make_shared<TestHandler>(), std::move(*transport),
                             mcp::StartupMode::discovery("2025-11-25"), CancellationToken::none(),
                             Deadline::after(clock, 30s));
  });
  // The probe waits 10 s of silence, then initialize waits until the 30 s limit.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  // The child does not follow the manual clock, so this polls in real time, up to 1000 times 5 ms
  // or about 5 s, until initialize is logged. Otherwise the next check could still see the probe's
  // sleeper and advance too early.
  for (int i = 0; i < 1000 && methods(log).size() < 2; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Together with the first 10 s this reaches the 30 s deadline exactly.
  clock.advance(20s);
  auto started = pending.join(CancellationToken::none());
  // The outer result tells whether the task ran, the inner one whether the start-up succeeded.
  ASSERT_TRUE(started.has_value());
  ASSERT_FALSE(started->has_value());
  const auto* startup = started->error().get<mcp::StartupError>();
  ASSERT_NE(startup, nullptr);
  EXPECT_EQ(startup->kind, mcp::StartupError::Kind::kTimedOut);
  auto sent = methods(log);
  // Exactly two: without an answer to initialize, no initialized notification may follow.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], "initialize");
  std::filesystem::remove(log);
}

// The call that connects may be stopped; a session it started lives on
// until it is closed, while a stop during the start-up ends the start-up.
TEST(StdioSession, TheConnectingCallsStopEndsOnlyItsStartUp) {
  {
    // First case: the token is cancelled after the start-up is done, and the session must still
    // answer a ping.
    CancellationToken caller;
    Session s("legacy:2025-11-25", mcp::StartupMode::discovery("2025-11-25"), caller);
    ASSERT_TRUE(s.service.has_value()) << s.service.error().chain();
    caller.cancel();
    auto peer = s.service->peer();
    EXPECT_TRUE(peer->request("ping", std::nullopt, CancellationToken::none()).has_value());
    EXPECT_FALSE(peer->is_closed());
  }
  {
    CancellationToken caller;
    // Session derives the same path from the mode "silent", so the thread below watches the log of
    // the session built after it.
    const auto log = temp_log("silent");
    // Needs its own thread because the Session constructor blocks. Seeing a logged message places
    // the cancel in the middle of the start-up; after 4000 polls of 5 ms, about 20 s, it cancels
    // anyway, still within the 30 s limit.
    std::thread stopper([&] {
      for (int i = 0; i < 4000 && methods(log).empty(); ++i) std::this_thread::sleep_for(5ms);
      caller.cancel();
    });
    Session s("silent", mcp::StartupMode::discovery("2025-11-25"), caller);
    // Joined before any ASSERT can return, as destroying a joinable std::thread terminates the
    // program.
    stopper.join();
    ASSERT_FALSE(s.service.has_value());
    const auto* startup = s.service.error().get<mcp::StartupError>();
    ASSERT_NE(startup, nullptr) << s.service.error().chain();
    EXPECT_EQ(startup->kind, mcp::StartupError::Kind::kCancelled);
  }
}

// A server handing out the same cursor again would keep the listing going forever. The whole call
// fails, rather than returning the tools gathered so far.
TEST(StdioSession, RepeatedCursorIsRefusedInsteadOfLooping) {
  Session s("repeat-cursor");
  ASSERT_TRUE(s.service.has_value());
  auto tools = mcp::list_all_tools(*s.service->peer(), CancellationToken::none());
  ASSERT_FALSE(tools.has_value());
  const auto* e = tools.error().get<mcp::ServiceError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->kind, mcp::ServiceError::Kind::kRepeatedCursor);
}

TEST(StdioSession, CancelledRequestTellsTheServerOnce) {
  Session s("legacy:2024-11-05");
  ASSERT_TRUE(s.service.has_value());
  auto peer = s.service->peer();
  CancellationToken cancel;
  auto handle = peer->send_request("tools/call", *json::parse(R"({"name":"hang","arguments":{}})"));
  // The task cancels a copy of the token, which must end the wait on the original: copies share
  // one state.
  auto waiter = s.runtime.spawn("cancel", [cancel] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  auto got = handle.wait(cancel);
  ASSERT_FALSE(got.has_value());
  // The wait has already ended with an error, and the handle still has to send the notice. The
  // count below shows that the two together send just one.
  handle.cancel("Cancelled", 100ms);
  (void)waiter.join(CancellationToken::none());
  // A later request shows the notice went before it.
  ASSERT_TRUE(peer->request("ping", std::nullopt, CancellationToken::none()).has_value());
  (void)s.service->cancel_and_wait();
  int notices = 0;
  for (const auto& line : read_lines(s.log)) {
    if (line.find("notifications/cancelled") == std::string::npos) continue;
    ++notices;
    auto v = json::parse(line);
    EXPECT_EQ(v->find("params")->find("reason")->string(), "Cancelled");
    // The server can match the notice only if the id has the same value and type as in the
    // request, so it is compared as JSON text.
    EXPECT_EQ(json::to_text(*v->find("params")->find("requestId")), mcp::RequestId(handle.id()).key());
  }
  EXPECT_EQ(notices, 1);
}

// Leaves a call unanswered while the session ends. Its wait has no token to stop it, so it returns
// only because closing fails the pending requests.
TEST(StdioSession, ClosedSignalAndPendingRequestsEndWithTheTransport) {
  Session s("legacy:2025-06-18");
  ASSERT_TRUE(s.service.has_value());
  auto peer = s.service->peer();
  auto handle = peer->send_request("tools/call", *json::parse(R"({"name":"hang","arguments":{}})"));
  EXPECT_FALSE(peer->is_closed());
  ASSERT_TRUE(s.service->cancel_and_wait().has_value());
  EXPECT_TRUE(peer->closed(CancellationToken::none(), Deadline::after(10s)).has_value());
  auto got = handle.wait(CancellationToken::none());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().get<mcp::ServiceError>()->kind, mcp::ServiceError::Kind::kClosed);
  // Requests after the end fail at once.
  auto late = peer->request("ping", std::nullopt, CancellationToken::none());
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().get<mcp::ServiceError>()->kind, mcp::ServiceError::Kind::kClosed);
}

// The wait starts at 50 and doubles up to a cap: n = 2 gives 200, and n = 3 would give 400 but is
// held at 250.
TEST(Rounds, EmptyAnswerWaitsDoubleUpTo250) {
  const int expected[] = {50, 100, 200, 250, 250, 250};
  for (int n = 0; n < 6; ++n) EXPECT_EQ(mcp::empty_round_wait(n).count(), expected[n]) << n;
}
