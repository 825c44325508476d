/*
 * Drives the streamable HTTP transport against a server object in the same process, so no network
 * is involved. The transport calls the object's post, get and delete methods; these record their
 * arguments and answer from a fixed script, and the tests read the records afterwards. One flag
 * makes the server accept or refuse the discovery probe, which decides whether the client ends up
 * in the modern or the initialize era. A tools/call is answered in two steps: the posted stream
 * breaks early, and the stored answer comes out of a later get. Records and stored answer share
 * one mutex, as transport calls and test code reach them from different threads.
 */
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/mcp_client/errors.hpp>
#include <platform/mcp_client/service.hpp>
#include <platform/mcp_client/streamable_http.hpp>

namespace mcp = platform::mcp_client;
namespace json = platform::json;
using platform::async::CancellationToken;
using platform::async::Deadline;
using namespace std::chrono_literals;

namespace {

class Handler : public mcp::ClientHandler {
 public:
  mcp::ClientInfo get_info() const override {
    mcp::ClientInfo info;
    info.protocol_version = "2026-07-28";
    info.client_info = *json::parse(R"({"name":"t","version":"1"})");
    return info;
  }
};

// A scripted event stream: events, then either its end or a break.
class Script : public mcp::EventSource {
 public:
  // The flag matters only once the events have run out, when it picks between a clean end and an
  // error.
  Script(std::vector<mcp::SseEvent> events, bool breaks) : events_(events.begin(), events.end()), breaks_(breaks) {}
  // Has three outcomes: an event, an empty optional for the normal end, or an error for a break.
  // Once drained it repeats the last outcome on every call. It does not block, so the token is not
  // needed.
  tl::expected<std::optional<mcp::SseEvent>, platform::Error> next(const CancellationToken&) override {
    if (events_.empty()) {
      if (breaks_) return tl::unexpected(platform::Error::text("connection reset"));
      return std::optional<mcp::SseEvent>{};
    }
    auto e = std::move(events_.front());
    events_.pop_front();
    return std::optional<mcp::SseEvent>{std::move(e)};
  }

 private:
  std::deque<mcp::SseEvent> events_;
  bool breaks_;
};

mcp::SseEvent event(std::string data, std::optional<std::string> id = std::nullopt) {
  return mcp::SseEvent{"message", std::move(data), std::move(id), std::chrono::milliseconds{0}, true};
}

// Pastes the result in as raw text, so it must be valid JSON itself. The id keeps its type: id 3
// with {"tools":[]} gives {"jsonrpc":"2.0","id":3,"result":{"tools":[]}}.
std::string answer(const json::Value& id, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + json::to_text(id) + R"(,"result":)" + std::string(result) + "}";
}

// An in-process server speaking through the client-object interface.
class FakeServer : public mcp::StreamableHttpClient {
 public:
  explicit FakeServer(bool modern) : modern_(modern) {}

  struct Post {
    std::string method;
    std::optional<std::string> session;
    mcp::HeaderList headers;
  };

  // Records the post, applies expiry, and then answers by method. A message without a method or an
  // id expects no reply and gets the default, empty answer.
  tl::expected<mcp::PostAnswer, platform::Error> post_message(const std::string&, const std::optional<std::string>& session,
                                                              const std::string& body, const mcp::HeaderList& headers,
                                                              const CancellationToken&) override {
    auto message = *json::parse(body);
    const json::Value* method = message.find("method");
    const json::Value* id = message.find("id");
    std::lock_guard lock(mutex);
    // Recorded before any refusal, so failed probes and posts on an expired session count in the
    // indices the tests use.
    posts.push_back({method != nullptr ? method->string() : "(response)", session, headers});
    // Only posts that carry a session id can expire; one without, like a fresh initialize, would
    // still get through.
    if (expired && session) return tl::unexpected(platform::Error::from(mcp::HttpClientError{mcp::HttpClientError::Kind::kSessionExpired, 404, {}}));
    mcp::PostAnswer out;
    if (method == nullptr || id == nullptr) return out;  // 202
    const std::string m = method->string();
    if (m == "server/discover") {
      // Even the modern server refuses a probe without the routing header, so a successful modern
      // start-up proves that the header was sent.
      const bool routed = header("Mcp-Method", headers) == "server/discover";
      if (!modern_ || !routed) {
        return tl::unexpected(platform::Error::from(mcp::HttpClientError{mcp::HttpClientError::Kind::kStatus, 400, {}}));
      }
      out.kind = mcp::PostAnswer::Kind::kJson;
      out.json = answer(*id, R"({"supportedVersions":["2026-07-28"],"capabilities":{}})");
      return out;
    }
    if (m == "initialize") {
      out.kind = mcp::PostAnswer::Kind::kStream;
      out.session_id = "s-1";
      // The first event has an id but no data. The client must pass over it instead of parsing it
      // as a message, and find the answer in the second event.
      out.stream = std::make_unique<Script>(
          std::vector<mcp::SseEvent>{event("", "0"),
                                     event(answer(*id, R"({"protocolVersion":"2025-11-25","capabilities":{},)"
                                                       R"("serverInfo":{"name":"fake","version":"1"}})"),
                                           "1")},
          false);
      return out;
    }
    if (m == "tools/call") {
      // A progress notice, then the stream breaks before the answer.
      out.kind = mcp::PostAnswer::Kind::kStream;
      // The event id e1 is the last thing the client sees before the break, which makes it the
      // point to resume from.
      out.stream = std::make_unique<Script>(
          std::vector<mcp::SseEvent>{
              event(R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":1}})", "e1")},
          true);
      // Kept for get_stream and built with this request's id, without which the client could not
      // match the resumed answer to its call. It is set before the stream is returned, so a resume
      // finds it in place.
      pending_answer = answer(*id, R"({"content":[]})");
      return out;
    }
    // Every other request gets an empty tool list, whatever its method.
    out.kind = mcp::PostAnswer::Kind::kJson;
    out.json = answer(*id, R"({"tools":[]})");
    return out;
  }

  // Tells two uses apart by the last event id. Without one it is the standalone stream, refused
  // with 405, which the client must tolerate; with one it is a resume and delivers the stored
  // answer, whichever id was given.
  tl::expected<std::unique_ptr<mcp::EventSource>, platform::Error> get_stream(
      const std::string&, const std::optional<std::string>&, const std::optional<std::string>& last_event_id,
      const mcp::HeaderList&, const CancellationToken&) override {
    std::lock_guard lock(mutex);
    gets.push_back(last_event_id.value_or("(none)"));
    if (!last_event_id) {
      return tl::unexpected(platform::Error::from(mcp::HttpClientError{mcp::HttpClientError::Kind::kNoStream, 405, {}}));
    }
    return std::make_unique<Script>(std::vector<mcp::SseEvent>{event(pending_answer, "e2")}, false);
  }

  tl::expected<void, platform::Error> delete_session(const std::string&, const std::string& session,
                                                     const mcp::HeaderList&, const CancellationToken&) override {
    std::lock_guard lock(mutex);
    deleted.push_back(session);
    return {};
  }

  // Matches the name exactly, case included, so tests must use the client's own spelling. A
  // missing header gives an empty string and cannot be told from an empty one.
  static std::string header(const std::string& name, const mcp::HeaderList& headers) {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }

  bool modern_;
  // Guards the record vectors, the stored answer and the expired flag. Tests hold it while they
  // read or change them.
  std::mutex mutex;
  std::vector<Post> posts;
  std::vector<std::string> gets;
  std::vector<std::string> deleted;
  std::string pending_answer;
  bool expired = false;
};

struct HttpSession {
  explicit HttpSession(bool modern) : server(std::make_shared<FakeServer>(modern)) {
    mcp::StreamableHttpConfig config;
    // Nothing connects to this address, as the fake server ignores the URL it is handed.
    config.url = "http://127.0.0.1:1/mcp";
    config.custom_headers = {{"X-Custom", "1"}};
    auto transport = mcp::make_streamable_http(runtime.handle(), server, config);
    service = mcp::serve_client(runtime.handle(), std::make_shared<Handler>(), std::move(transport),
                                mcp::StartupMode::discovery("2025-11-25"), CancellationToken::none(),
                                Deadline::after(30s));
  }
  // Members are initialised in this order, not the constructor's: the runtime exists before the
  // service that uses it and is destroyed after it.
  platform::async::Runtime runtime;
  std::shared_ptr<FakeServer> server;
  tl::expected<mcp::RunningService, platform::Error> service = tl::unexpected(platform::Error::text("unset"));
};

}  // namespace

// Walks through a whole legacy session: refused probe, initialize, a plain request, a call whose
// stream breaks, and the shutdown.
TEST(StreamableHttp, LegacyServerSessionHeadersStreamsAndDelete) {
  HttpSession s(false);
  ASSERT_TRUE(s.service.has_value()) << s.service.error().chain();
  auto peer = s.service->peer();
  EXPECT_EQ(peer->protocol_version(), "2025-11-25");
  ASSERT_TRUE(peer->request("tools/list", std::nullopt, CancellationToken::none()).has_value());
  // The broken call stream is resumed from its last event id; the answer arrives once.
  auto called = peer->request("tools/call", *json::parse(R"({"name":"x","arguments":{}})"), CancellationToken::none());
  ASSERT_TRUE(called.has_value()) << called.error().chain();
  ASSERT_TRUE(s.service->cancel_and_wait().has_value());

  std::lock_guard lock(s.server->mutex);
  const auto& posts = s.server->posts;
  // The five are server/discover, initialize, notifications/initialized, tools/list and
  // tools/call, so index 3 below is the tools/list request.
  ASSERT_GE(posts.size(), 5u);
  EXPECT_EQ(posts[0].method, "server/discover");
  EXPECT_EQ(FakeServer::header("Mcp-Method", posts[0].headers), "server/discover");
  EXPECT_EQ(posts[1].method, "initialize");
  // The session id arrives with the answer to initialize, so the first post that can carry s-1 is
  // the one after it.
  EXPECT_FALSE(posts[1].session.has_value());
  EXPECT_EQ(posts[2].method, "notifications/initialized");
  EXPECT_EQ(posts[2].session, "s-1");
  EXPECT_EQ(FakeServer::header("mcp-protocol-version", posts[2].headers), "2025-11-25");
  EXPECT_EQ(FakeServer::header("X-Custom", posts[3].headers), "1");
  // The initialize era carries no routing headers.
  EXPECT_EQ(FakeServer::header("Mcp-Method", posts[3].headers), "");
  // The standalone stream and the resumed call stream open independently, in either order.
  EXPECT_THAT(s.server->gets, ::testing::UnorderedElementsAre("(none)", "e1"));
  // Closing ends the server's session once, with the id it gave out.
  EXPECT_EQ(s.server->deleted, std::vector<std::string>{"s-1"});
}

TEST(StreamableHttp, ModernServerGetsRoutingHeaders) {
  HttpSession s(true);
  ASSERT_TRUE(s.service.has_value()) << s.service.error().chain();
  auto peer = s.service->peer();
  EXPECT_EQ(peer->protocol_version(), "2026-07-28");
  ASSERT_TRUE(peer->request("tools/list", std::nullopt, CancellationToken::none()).has_value());
  ASSERT_TRUE(s.service->cancel_and_wait().has_value());
  std::lock_guard lock(s.server->mutex);
  // The last post is still the listing, so shutting down a modern session sends no further
  // message.
  const auto& list = s.server->posts.back();
  EXPECT_EQ(list.method, "tools/list");
  EXPECT_EQ(FakeServer::header("Mcp-Method", list.headers), "tools/list");
  EXPECT_EQ(FakeServer::header("mcp-protocol-version", list.headers), "2026-07-28");
  EXPECT_TRUE(s.server->deleted.empty());  // no session to end
}

TEST(StreamableHttp, ExpiredSessionClosesTheTransport) {
  HttpSession s(false);
  ASSERT_TRUE(s.service.has_value());
  auto peer = s.service->peer();
  {
    // The lock must be released before the request below, because post_message takes the same
    // mutex and the request would wait for it forever.
    std::lock_guard lock(s.server->mutex);
    s.server->expired = true;
  }
  auto got = peer->request("tools/list", std::nullopt, CancellationToken::none());
  ASSERT_FALSE(got.has_value());
  // The transport may close slightly after the request has failed, hence a bounded wait instead of
  // a direct is_closed check.
  EXPECT_TRUE(peer->closed(CancellationToken::none(), Deadline::after(10s)).has_value());
  // The HTTP error has to stay reachable as a cause, so a caller can tell an expired session from
  // other failures.
  EXPECT_NE(got.error().find_cause<mcp::HttpClientError>(), nullptr);
}
