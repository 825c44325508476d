/*
 * Drives the scripted HTTP server through real loopback requests and checks both sides: what the
 * client receives and what the server records. Plain requests run on the test's own thread.
 * Replies that are held, delayed or streamed run in a Background, so the test can look at the call
 * halfway. Those tests wait on events and counts to learn that a point has been reached, and only
 * then release the reply or stop the server.
 */
#include "testing_support/http_server.hpp"

#include "client.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using client::HttpCall;
using client::HttpResult;
using client::perform;

// Runs one call on its own thread, for replies the test holds back.
class Background {
 public:
  // The thread uses the members through this as soon as it starts, and it replaces any hooks that
  // the caller put into the call.
  explicit Background(HttpCall call) : thread_([this, call = std::move(call)]() mutable {
      call.on_head = [this] { head_.set(); };
      call.on_data = [this](std::string_view piece) {
        std::lock_guard lock(mutex_);
        received_ += piece;
      };
      result_ = perform(call);
      done_.set();
    }) {}
  // Joins when result() was not called, for example after a failed ASSERT; destroying a joinable
  // std::thread would terminate the process.
  ~Background() {
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  // Blocks until the call is over. Call it at most once, since joining a second time throws.
  HttpResult result() {
    thread_.join();
    return result_;
  }
  // Returns a copy taken under the lock, because the thread may be appending to the string at that
  // moment.
  std::string received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  const Event& head() const { return head_; }
  const Event& done() const { return done_; }

 private:
  mutable std::mutex mutex_;
  std::string received_;  // guarded by mutex_
  HttpResult result_;     // written by the thread, read after join
  Event head_;
  Event done_;
  // Must stay the last member: members are constructed in order of declaration, and the thread
  // needs the mutex, the strings and the events to exist before it runs.
  std::thread thread_;
};

TEST(HttpServer, UrlNamesLoopbackAndItsPort) {
  HttpServer server;
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.url("/v1/models?x=1"), "http://127.0.0.1:" + std::to_string(server.port()) + "/v1/models?x=1");
  EXPECT_EQ(server.url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
}

// Each case makes one request against the same set of routes. "/v1/models/gpt" fits both prefixes
// and must reach the longer one, while "/v1/files" fits only "/v1/".
TEST(HttpServer, RoutesPreferExactThenLongestPrefixThenNamedMethod) {
  HttpServer server;
  server.route("GET", "/v1/models", Reply::text("exact"));
  server.route_prefix("GET", "/v1/", [](const Request&) -> Response { return Reply::text("v1 prefix"); });
  server.route_prefix("GET", "/v1/models/", [](const Request& r) -> Response { return Reply::text("model " + r.path); });
  server.route(HttpServer::kAnyMethod, "/any", Reply::text("any method"));
  server.route("POST", "/any", Reply::text("post"));

  const struct {
    std::string_view name;
    std::string method;
    std::string target;
    long status;
    std::string body;
  } cases[] = {
      {"exact path", "GET", "/v1/models", 200, "exact"},
      {"the query is not part of the path", "GET", "/v1/models?limit=2", 200, "exact"},
      {"longer prefix wins", "GET", "/v1/models/gpt", 200, "model /v1/models/gpt"},
      {"shorter prefix", "GET", "/v1/files", 200, "v1 prefix"},
      {"method must match", "POST", "/v1/models", 404, "No route for POST /v1/models"},
      {"any method", "DELETE", "/any", 200, "any method"},
      {"named method beats any", "POST", "/any", 200, "post"},
      {"no route", "GET", "/nothing", 404, "No route for GET /nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = perform({.method = c.method, .url = server.url(c.target)});
    ASSERT_EQ(result.code, CURLE_OK);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.body, c.body);
  }

  // Registering the same method and path again replaces the earlier reply.
  server.route("GET", "/v1/models", Reply::text("replaced"));
  EXPECT_EQ(perform({.url = server.url("/v1/models")}).body, "replaced");
  // Requests without a route are counted as well: eight cases and the one after the replacement
  // make nine.
  EXPECT_EQ(server.request_count(), std::size(cases) + 1);
}

// The target is kept as sent, while query_value decodes: "%20" and "+" both become a space. For
// the repeated key "name" it returns the first value, "a b", not "again".
TEST(HttpServer, RecordsEachRequestAsSent) {
  HttpServer server;
  server.route("POST", "/submit", Reply::text("ok"));
  const auto result = perform({.method = "POST",
                               .url = server.url("/submit?name=a%20b&sum=1+2&flag&name=again"),
                               .headers = {"Content-Type: application/json", "X-Trace: one", "x-trace: two"},
                               .body = R"({"k":1})"});
  ASSERT_EQ(result.code, CURLE_OK);
  ASSERT_EQ(server.request_count(), 1u);

  const Request request = server.requests().at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/submit?name=a%20b&sum=1+2&flag&name=again");
  EXPECT_EQ(request.path, "/submit");
  EXPECT_EQ(request.query, "name=a%20b&sum=1+2&flag&name=again");
  EXPECT_EQ(request.query_value("name"), "a b");
  EXPECT_EQ(request.query_value("sum"), "1 2");
  // A key without '=' counts as present, unlike a missing key, which gives nullopt.
  EXPECT_EQ(request.query_value("flag"), "");
  EXPECT_EQ(request.query_value("missing"), std::nullopt);
  EXPECT_EQ(request.header("content-TYPE"), "application/json");
  EXPECT_EQ(request.header("X-Missing"), std::nullopt);
  // The lookup ignores case, so "X-Trace" and "x-trace" fall into one range, in the order they
  // were sent. The count is asserted first because the next lines dereference two entries.
  const auto [first, last] = request.headers.equal_range("X-TRACE");
  ASSERT_EQ(std::distance(first, last), 2);
  EXPECT_EQ(first->second, "one");
  EXPECT_EQ(std::next(first)->second, "two");
  EXPECT_EQ(request.header("REMOTE_ADDR"), std::nullopt);  // httplib's own, never sent
  EXPECT_EQ(request.body, R"({"k":1})");
}

// The request offers compression and asks for ten bytes only, and the script adds a false length.
// The reply must still be the whole 4000 bytes with status 201, not a compressed or partial one.
TEST(HttpServer, SendsTheScriptedReplyUnchanged) {
  HttpServer server;
  const std::string body(4000, 'a');  // compressible, and longer than the Range asked for
  Reply reply = Reply::json(body, 201);
  reply.headers.emplace("X-Reply", "yes");
  reply.headers.emplace("Content-Length", "5");  // the server frames the body itself
  server.route("GET", "/data", reply);

  const auto result = perform({.url = server.url("/data"),
                               .headers = {"Accept-Encoding: gzip, deflate, br", "Range: bytes=0-9"}});
  ASSERT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 201);
  EXPECT_EQ(result.body, body);
  EXPECT_EQ(result.header("Content-Type"), "application/json");
  EXPECT_EQ(result.header("X-Reply"), "yes");
  EXPECT_EQ(result.header("Content-Length"), "4000");
  EXPECT_EQ(result.header("Content-Encoding"), "");
  EXPECT_EQ(result.header("Content-Range"), "");
}

// Three scripted replies meet four requests, so the fourth shows that the last reply is repeated.
TEST(HttpServer, InTurnAnswersInOrderThenRepeatsTheLast) {
  HttpServer server;
  server.route("POST", "/token", in_turn({Reply::text("busy", 503), Reply::text("first"), Reply::text("last")}));
  std::vector<std::pair<long, std::string>> seen;
  for (int i = 0; i < 4; ++i) {
    const auto result = perform({.method = "POST", .url = server.url("/token")});
    seen.emplace_back(result.status, result.body);
  }
  EXPECT_EQ(seen, (std::vector<std::pair<long, std::string>>{{503, "busy"}, {200, "first"}, {200, "last"}, {200, "last"}}));
}

// An exception must not escape the server thread; its message goes into the body, so a failing
// script can be recognized from the client's side.
TEST(HttpServer, HandlerThatThrowsGives500) {
  HttpServer server;
  server.route("GET", "/boom", [](const Request&) -> Response { throw std::runtime_error("scripted failure"); });
  const auto result = perform({.url = server.url("/boom")});
  EXPECT_EQ(result.status, 500);
  EXPECT_EQ(result.body, "The handler threw: scripted failure");
}

TEST(HttpServer, HeldReplyIsSentOnlyOnRelease) {
  HttpServer server;
  Event release;
  Reply held = Reply::text("late");
  // The reply holds a copy of the event that shares its state, so the test can see the server
  // waiting on it and let it go.
  held.hold = release;
  server.route("GET", "/slow", held);

  Background call({.url = server.url("/slow")});
  ASSERT_TRUE(server.wait_for_requests(1));  // recorded before it is answered
  // Once the server is known to be blocked on the hold, a head that has not arrived shows that
  // nothing was sent early. Without this wait the check could pass just because the server was
  // slow.
  ASSERT_TRUE(release.wait_for_waiting(1));
  EXPECT_FALSE(call.head().is_set());
  release.set();
  const auto result = call.result();
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "late");
}

// The second chunk is held and the third delayed, so the client must get the first one while the
// reply is still unfinished. A server that collected the whole body first would fail at the first
// wait.
TEST(HttpServerStream, WritesChunksOneByOne) {
  HttpServer server;
  Event second;
  server.route("GET", "/events", StreamedReply::event_stream({
                                     {.data = "data: 1\n\n"},
                                     {.data = "data: 2\n\n", .hold = second},
                                     {.data = "data: 3\n\n", .delay = 5ms},
                                 }));

  Background call({.url = server.url("/events")});
  ASSERT_TRUE(wait_until([&] { return call.received() == "data: 1\n\n"; })) << call.received();
  // The server now waits in front of chunk two, so the received text cannot grow until the event
  // is set.
  ASSERT_TRUE(second.wait_for_waiting(1));
  EXPECT_EQ(call.received(), "data: 1\n\n");
  second.set();
  const auto result = call.result();
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 200);
  EXPECT_EQ(result.body, "data: 1\n\ndata: 2\n\ndata: 3\n\n");
  EXPECT_EQ(result.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(result.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(result.header("Cache-Control"), "no-cache");
}

// A cut takes effect after the chunk's own data: " more" still arrives and "never" does not. In
// the second case the chunk carries no data, yet the head with status 200 is delivered. libcurl
// reports a partial file because the body never reaches its proper end.
TEST(HttpServerStream, CutDropsTheConnectionMidBody) {
  const struct {
    std::string_view name;
    std::vector<Chunk> chunks;
    std::string received;
  } cases[] = {
      {"after a chunk", {{.data = "partial"}, {.data = " more", .cut = true}, {.data = "never"}}, "partial more"},
      {"before any body", {{.cut = true}, {.data = "never"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    StreamedReply reply{.status = 200, .chunks = c.chunks};
    server.route("GET", "/stream", reply);
    const auto result = perform({.url = server.url("/stream")});
    EXPECT_EQ(result.code, CURLE_PARTIAL_FILE);
    EXPECT_EQ(result.status, 200);
    EXPECT_EQ(result.body, c.received);
  }
}

// With no chunks the body must still be ended properly, or libcurl would report a partial file as
// it does for a cut.
TEST(HttpServerStream, EmptyStreamEndsCleanly) {
  HttpServer server;
  server.route("GET", "/empty", StreamedReply{.status = 202});
  const auto result = perform({.url = server.url("/empty")});
  EXPECT_EQ(result.code, CURLE_OK);
  EXPECT_EQ(result.status, 202);
  EXPECT_EQ(result.body, "");
}

// The event is never set and the delay is an hour, so the calls can end in time only if stop()
// interrupts the waits.
TEST(HttpServer, StopEndsHoldsAndDelaysAtOnce) {
  HttpServer server;
  Event never;
  Reply held = Reply::text("never sent");
  held.hold = never;
  server.route("GET", "/held", held);
  server.route("GET", "/slow-stream", StreamedReply{.chunks = {{.data = "first"}, {.data = "late", .delay = 1h}}});
  server.route("GET", "/held-stream", StreamedReply{.chunks = {{.data = "first"}, {.data = "late", .hold = never}}});

  Background held_call({.url = server.url("/held")});
  Background slow_call({.url = server.url("/slow-stream")});
  Background held_stream({.url = server.url("/held-stream")});
  // Both the held reply and the held stream wait on this event, hence two. The delayed stream does
  // not use it, so its progress is read from the bytes received.
  ASSERT_TRUE(never.wait_for_waiting(2));
  ASSERT_TRUE(wait_until([&] { return slow_call.received() == "first"; }));

  server.stop();
  const auto held_result = held_call.result();
  // Nothing had been sent for this request, so it can still get a proper 503. The streams have
  // already sent their heads with a status and can only be cut short.
  EXPECT_EQ(held_result.status, 503);
  EXPECT_EQ(held_result.body, "The test server is stopping");
  const auto slow_result = slow_call.result();
  EXPECT_EQ(slow_result.code, CURLE_PARTIAL_FILE);
  EXPECT_EQ(slow_result.body, "first");
  EXPECT_EQ(held_stream.result().code, CURLE_PARTIAL_FILE);
  server.stop();  // a second stop does nothing
}

// Eight threads make five requests each. Every path is unique, so each body shows that a reply
// went to its own request, and 40 distinct recorded paths show that none was lost or recorded in
// place of another.
TEST(HttpServer, ConcurrentRequestsAreAllRecorded) {
  HttpServer server;
  server.route_prefix("GET", "/n/", [](const Request& r) -> Response { return Reply::text(r.path); });
  constexpr int kThreads = 8;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&server, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string path = "/n/" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_EQ(perform({.url = server.url(path)}).body, path);
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  ASSERT_TRUE(server.wait_for_requests(kThreads * kEach));
  std::set<std::string> paths;
  for (const auto& request : server.requests()) {
    paths.insert(request.path);
  }
  EXPECT_EQ(paths.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
}  // namespace testing_support
