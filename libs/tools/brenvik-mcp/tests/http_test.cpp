/*
 * Tests the HTTP side of the MCP client, from single bytes up to whole sessions. The limiter and
 * header checks run on plain values; post, open_stream and close_session then talk to scripted
 * local servers, with a raw listener where the exact bytes or a connection reset matter. Answers
 * pass through describe, which turns each outcome into a line of text for the tables. The stream
 * tests read events with next until an error or an empty optional, the latter marking the end. The
 * last tests connect a full NativeClient, against the scripted server and then against a real Node
 * server if it is installed.
 */
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <brenvik_mcp/native.hpp>
#include <brenvik_mcp/native_http.hpp>
#include <ostrel_http/request.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>
#include <platform/mcp_client/errors.hpp>
#include <platform/process/process.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/raw_listener.hpp>

namespace http = brenvik_mcp::native_http;
namespace native = brenvik_mcp::native;
namespace mc = platform::mcp_client;
namespace ts = testing_support;
using brenvik_mcp::McpError;
using platform::async::CancellationToken;

// At a limit of 10, "data: 123" takes 9 bytes and its line end makes 10, which still fits; "data:
// 1234" reaches 11 at its line feed and fails. The blank line adds nothing and starts the count
// again for the next event, so three such events in one chunk pass.
TEST(SseEventSizeLimiter, CountsByteByByteAcrossChunks) {
  struct Case {
    std::string_view name;
    std::uint64_t limit;
    // Chunk borders must not change the count. "data", ": 12" and "345" add up to 4 + 4 + 3 = 11
    // and fail, while a CR that ends one chunk and the LF that starts the next are a single line
    // end, counted once.
    std::vector<std::string> chunks;
    // A comment counts while it is being read, so one of 20 bytes fails, but a short one is
    // dropped when its line ends. In that case "data:12" with its end takes 8 and "d" at most 2,
    // which stays within 10. Had the comment's 6 bytes been kept, "data:12" would already have
    // brought the total to 14.
    bool exceeded;
  } cases[] = {
      {"9-byte line and blank", 10, {"data: 123\n\n"}, false},
      {"10-byte line fails at its line feed", 10, {"data: 1234\n"}, true},
      {"longer line fails before its end", 10, {"data: 123456789"}, true},
      {"CR LF is one line end across chunks", 10, {"data: 123\r", "\n\r\n", "data: 123\n\n"}, false},
      {"two CRs end line and event", 10, {"data: 123\r\rdata: 123\r\r"}, false},
      {"20-byte comment fails", 10, {": 345678901234567890\n"}, true},
      {"short comment adds nothing", 10, {": 345\n", "data:12\n", "d\n\n"}, false},
      {"events reset", 10, {"data: 123\n\ndata: 123\n\ndata: 123\n\n"}, false},
      {"split line counts together", 10, {"data", ": 12", "345\n"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool fast : {true, false}) {
      // The count carries over between observe calls, so each path and each case starts with a new
      // limiter.
      http::SseEventSizeLimiter limiter(c.limit);
      bool exceeded = false;
      for (const auto& chunk : c.chunks) {
        // Both calls return true once the limit is passed. Feeding stops there, as the bytes that
        // follow no longer matter to the result.
        if (fast ? limiter.observe(chunk) : limiter.observe_plain(chunk)) {
          exceeded = true;
          break;
        }
      }
      EXPECT_EQ(exceeded, c.exceeded) << (fast ? "fast path" : "plain loop");
    }
  }
}

TEST(SseEventSizeLimiter, FastPathAgreesWithThePlainLoop) {
  // Every split of a mixed stream, every limit: the same answer either way.
  const std::string stream = "event: m\r\nid: 7\ndata: abcdefghij\r\n: comment here\n\ndata:x\r\rdata: 0123456789ab\n\n";
  for (std::uint64_t limit = 0; limit < 30; ++limit) {
    // The splits at 0 and at the full length each make one chunk empty, so empty input is covered
    // as well. Others fall between a CR and its LF, where state has to survive from one call to
    // the next.
    for (std::size_t split = 0; split <= stream.size(); ++split) {
      http::SseEventSizeLimiter a(limit);
      http::SseEventSizeLimiter b(limit);
      // If the first half already fails, || skips the second. within_limit is then read straight
      // after the failing call on both limiters, which keeps the two values comparable.
      const bool fast = a.observe(stream.substr(0, split)) || a.observe(stream.substr(split));
      const bool plain = b.observe_plain(stream.substr(0, split)) || b.observe_plain(stream.substr(split));
      ASSERT_EQ(fast, plain) << "limit " << limit << " split " << split;
      if (fast) {
        // The fast path may stop at the start of the over-limit line's run,
        // never past the byte the plain loop stops at.
        ASSERT_LE(a.within_limit(), b.within_limit()) << "limit " << limit << " split " << split;
      }
    }
  }
}

TEST(CheckAuthentication, ScopeRules) {
  struct Case {
    std::string_view name;
    std::uint16_t status;
    std::string challenge;
    http::AuthCheck::Kind kind;
    // A quoted scope runs to its closing quote and may hold spaces, whereas an unquoted one stops
    // at the comma, so a,b gives a. The key matches in capitals too, but the value keeps its case.
    // An unclosed quote gives no scope, while "scope=" at the end gives an empty one.
    std::optional<std::string> scope;
  } cases[] = {
      {"401", 401, "Bearer", http::AuthCheck::Kind::kAuthenticationRequired, std::nullopt},
      {"quoted scope", 403, R"(Bearer error="insufficient_scope", scope="files:read files:write")",
       http::AuthCheck::Kind::kInsufficientScope, std::string("files:read files:write")},
      {"first of two names", 403, "Bearer scope=a,b", http::AuthCheck::Kind::kInsufficientScope, std::string("a")},
      {"capital key, value case kept", 403, "Bearer SCOPE=Read", http::AuthCheck::Kind::kInsufficientScope,
       std::string("Read")},
      {"unclosed quote", 403, R"(Bearer scope="a b)", http::AuthCheck::Kind::kInsufficientScope, std::nullopt},
      {"empty at the end", 403, "Bearer scope=", http::AuthCheck::Kind::kInsufficientScope, std::string()},
      {"no scope", 403, "Bearer realm=x", http::AuthCheck::Kind::kInsufficientScope, std::nullopt},
      {"bad byte", 401, "Bearer \x80", http::AuthCheck::Kind::kUnexpectedResponse, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto check = http::check_authentication(c.status, ostrel_http::Headers{{"WWW-Authenticate", c.challenge}});
    // A 403 that has a challenge is about scope even if none can be read from it. A byte outside
    // ASCII makes the header unusable, and the answer counts as an unexpected response even on a
    // 401.
    EXPECT_EQ(check.kind, c.kind);
    EXPECT_EQ(check.scope, c.scope);
  }
  // Without the header a 401 still asks for sign-in, but a 403 passes this check and is left to
  // the ordinary failure handling.
  EXPECT_EQ(http::check_authentication(401, {}).kind, http::AuthCheck::Kind::kAuthenticationRequired);
  EXPECT_EQ(http::check_authentication(403, {}).kind, http::AuthCheck::Kind::kPass);
  auto request = ostrel_http::Request::post("http://127.0.0.1/");
  // The session header belongs to the client, so a caller's own value is refused. The error names
  // the header in lower case, not as it was written.
  auto refused = http::apply_custom_headers(request, {{"Mcp-Session-Id", "x"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().get<http::HttpExchangeError>()->detail, "mcp-session-id");
}

namespace {

ts::Reply reply(int status, std::string content_type, std::string body, std::vector<std::pair<std::string, std::string>> extra = {}) {
  ts::Reply r;
  r.status = status;
  // An empty type leaves the header out entirely, which is not the same as sending an empty value.
  if (!content_type.empty()) r.headers.emplace("Content-Type", content_type);
  for (auto& [k, v] : extra) r.headers.emplace(k, v);
  r.body = std::move(body);
  return r;
}

// Turns an answer or a failure into one line, so a single table can hold both. The specific error
// types are tried first, and the general message is used when none of them matches.
std::string describe(const tl::expected<mc::PostAnswer, platform::Error>& got) {
  if (!got) {
    if (const auto* e = got.error().get<http::HttpExchangeError>()) return "error " + e->message();
    if (const auto* e = got.error().get<mc::HttpClientError>()) return "error " + e->message();
    // Reported by type, without the challenge text.
    if (got.error().get<mc::AuthRequiredError>()) return "error auth required";
    return "error " + got.error().message();
  }
  switch (got->kind) {
    case mc::PostAnswer::Kind::kAccepted:
      return "accepted";
    case mc::PostAnswer::Kind::kJson:
      return "message " + got->json + (got->session_id ? " session " + *got->session_id : "");
    case mc::PostAnswer::Kind::kStream:
      return "stream" + (got->session_id ? " session " + *got->session_id : std::string());
  }
  // Reached only if kind holds none of the listed values.
  return {};
}

}  // namespace

TEST(HttpClientPost, ClassifiesAnswersInOrder) {
  ts::HttpServer server;
  auto client = http::HttpClient::identity();
  ASSERT_TRUE(client.has_value());
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  const std::string discover = R"({"jsonrpc":"2.0","id":"d","method":"server/discover"})";
  const std::string notification = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
  const std::string ok = R"({"jsonrpc":"2.0","id":1,"result":{}})";
  ts::Reply empty_json = reply(200, "application/json", "");
  struct Case {
    std::string_view name;
    ts::Response response;
    // Whether this is a request or a notification decides how a poor answer is judged. Nobody
    // waits for a reply to a notification, so an empty or unreadable JSON body counts as accepted;
    // after a request the unreadable one is an error. A 202 or 204 is accepted either way.
    std::string message;
    // A session id changes what a failure means. A 404 with one says that the session has expired,
    // and without one it is an ordinary HTTP error. A refused server/discover becomes a JSON-RPC
    // error message only when no session was sent.
    std::optional<std::string> session;
    // A refused discovery is answered under the request's own id: the server's body has "id":null,
    // but the expected message has "d". Plain text is wrapped with code -32600, while an error
    // body keeps its code and data. A 403 is not treated this way. For other requests, a 500 whose
    // body is a JSON-RPC error is passed on as a message, but one holding a result stays an HTTP
    // failure.
    std::string expected;
  } cases[] = {
      {"202", reply(202, "application/json", "ignored"), request, std::nullopt, "accepted"},
      {"204", reply(204, "", ""), request, std::nullopt, "accepted"},
      {"length 0 after a notification", empty_json, notification, std::nullopt, "accepted"},
      {"json with charset", reply(200, "application/json; charset=utf-8", ok, {{"Mcp-Session-Id", "abc"}}), request,
       std::nullopt, "message " + ok + " session abc"},
      {"capital JSON type", reply(200, "Application/JSON", ok), request, std::nullopt,
       "error Unexpected content type: Application/JSON"},
      {"other content type", reply(200, "text/html", ok), request, std::nullopt, "error Unexpected content type: text/html"},
      {"stream after a notification", ts::StreamedReply::event_stream({{"data: {}\n\n"}}), notification, std::nullopt,
       "stream"},
      {"bad JSON after a notification", reply(200, "application/json", "nope"), notification, std::nullopt, "accepted"},
      {"bad JSON after a request", reply(200, "application/json", "nope"), request, std::nullopt,
       "error Unexpected server response: Invalid MCP JSON response: "},
      {"404 with a session", reply(404, "text/plain", "gone"), request, std::string("s1"), "error MCP session expired"},
      {"404 without", reply(404, "text/plain", "gone"), request, std::nullopt,
       "error Unexpected server response: HTTP 404 Not Found: gone"},
      {"discover refused in plain text", reply(400, "text/plain", "Server not initialized"), discover, std::nullopt,
       R"(message {"jsonrpc":"2.0","id":"d","error":{"code":-32600,"message":"server/discover rejected with HTTP 400 Bad Request: Server not initialized"}})"},
      {"discover refused with an error body", reply(400, "application/json", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"Bad","data":1}})"),
       discover, std::nullopt, R"(message {"jsonrpc":"2.0","id":"d","error":{"code":-32000,"message":"Bad","data":1}})"},
      {"discover with a session takes the failure path", reply(400, "text/plain", "x"), discover, std::string("s1"),
       "error Unexpected server response: HTTP 400 Bad Request: x"},
      {"403 without challenge is no discovery error", reply(403, "text/plain", "no"), discover, std::nullopt,
       "error Unexpected server response: HTTP 403 Forbidden: no"},
      {"500 with a JSON-RPC error", reply(500, "application/json", R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m"}})",
                                           {{"Mcp-Session-Id", "z"}}),
       request, std::nullopt, R"(message {"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"m"}} session z)"},
      {"500 with a result", reply(500, "application/json", ok), request, std::nullopt,
       "error Unexpected server response: HTTP 500 Internal Server Error: " + ok},
      {"302 not followed", reply(302, "text/plain", "moved", {{"Location", "/elsewhere"}}), request, std::nullopt,
       "error Unexpected server response: HTTP 302 Found: moved"},
      {"401", reply(401, "text/plain", "", {{"WWW-Authenticate", "Bearer"}}), request, std::nullopt,
       "error auth required"},
      {"windows-1252 failure body", reply(500, "text/plain; charset=windows-1252", "caf\xe9 \x80 \x81"), request,
       std::nullopt, "error Unexpected server response: HTTP 500 Internal Server Error: caf\xc3\xa9 \xe2\x82\xac \xc2\x81"},
      {"utf-16le failure body", reply(503, "text/plain; charset=UTF-16LE", std::string("n\0\xe9\0=\xd8\x00\xde", 8)),
       request, std::nullopt, "error Unexpected server response: HTTP 503 Service Unavailable: n\xc3\xa9\xf0\x9f\x98\x80"},
      {"failure body under a label outside the web's table", reply(500, "text/plain; charset=cp850", "caf\xe9"), request,
       std::nullopt, "error Unexpected server response: HTTP 500 Internal Server Error: caf\xef\xbf\xbd"},
      {"session id with a high byte is absent", reply(200, "application/json", ok, {{"Mcp-Session-Id", "a\xc3\xa9"}}),
       request, std::nullopt, "message " + ok},
  };
  // Failure bodies are decoded by their charset before they enter the error text. In windows-1252,
  // 0x80 is the euro sign; in UTF-16LE the units D83D and DE00 join into one character, U+1F600.
  // That body holds zero bytes, so its string is built with an explicit length of 8. The label
  // cp850 is not applied, and its 0xe9 shows as U+FFFD.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Registers the route anew for each case, so one server and one client serve the whole table.
    server.route("POST", "/mcp", c.response);
    auto got = client->post(server.url("/mcp"), c.message, c.session, std::nullopt, {}, http::kMaxEventBytes,
                            CancellationToken::none());
    const std::string text = describe(got);
    // Compares only as many characters as the case expects, because the invalid JSON case ends in
    // the parser's own wording.
    EXPECT_EQ(text.substr(0, c.expected.size()), c.expected) << text;
  }
  // An answer naming no content type: refused after a request, accepted when
  // empty after a notification.
  const std::string untyped = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ok.size()) + "\r\n\r\n" + ok;
  // Written as raw bytes so that the answer really has no Content-Type line.
  ts::RawListener untyped_listener{ts::RawListener::WriteThenClose{untyped}};
  auto untyped_answer = client->post(untyped_listener.url("/mcp"), request, std::nullopt, std::nullopt, {},
                                     http::kMaxEventBytes, CancellationToken::none());
  EXPECT_EQ(describe(untyped_answer), "error Unexpected content type: (none)");
  ts::RawListener untyped_empty{ts::RawListener::WriteThenClose{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}};
  auto untyped_empty_answer = client->post(untyped_empty.url("/mcp"), notification, std::nullopt, std::nullopt, {},
                                           http::kMaxEventBytes, CancellationToken::none());
  EXPECT_EQ(describe(untyped_empty_answer), "accepted");

  // What the log and the error say: the status with its reason, and the
  // content type as valid text (a stray byte shown as U+FFFD).
  {
    // Collects the log while this block runs, so the checks see the warnings of these two posts.
    platform::log::Capture capture(platform::log::Level::kWarn);
    // The body is valid JSON-RPC but a result and not an error, so the client warns that it could
    // not read it as one and reports the HTTP failure.
    server.route("POST", "/mcp", reply(500, "application/json", ok));
    (void)client->post(server.url("/mcp"), request, std::nullopt, std::nullopt, {}, http::kMaxEventBytes,
                       CancellationToken::none());
    EXPECT_TRUE(capture.contains("HTTP 500 Internal Server Error: could not parse JSON body as a JSON-RPC error"));
    const std::string odd = "HTTP/1.1 200 OK\r\nContent-Type: text/h\xfftml\r\nContent-Length: " +
                            std::to_string(ok.size()) + "\r\n\r\n" + ok;
    ts::RawListener odd_listener{ts::RawListener::WriteThenClose{odd}};
    auto odd_answer = client->post(odd_listener.url("/mcp"), request, std::nullopt, std::nullopt, {},
                                   http::kMaxEventBytes, CancellationToken::none());
    EXPECT_EQ(describe(odd_answer), "error Unexpected content type: text/h\xef\xbf\xbdtml");
    EXPECT_TRUE(capture.contains("unexpected content type: text/h\xef\xbf\xbdtml"));
  }

  // What went out: the Accept pair, the JSON type, identity encoding.
  auto sent = server.requests().front();
  EXPECT_EQ(sent.header("accept"), "text/event-stream, application/json");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("accept-encoding"), "identity");
}

TEST(HttpClientStreams, OpenAndClose) {
  ts::HttpServer server;
  auto client = http::HttpClient::identity();
  ASSERT_TRUE(client.has_value());
  // Installs the answer and then opens the stream, each time with session "s" and last event id
  // "e9".
  auto open = [&](ts::Response r) {
    server.route("GET", "/mcp", std::move(r));
    return client->open_stream(server.url("/mcp"), std::string("s"), std::string("e9"), std::nullopt, {},
                               http::kMaxEventBytes, CancellationToken::none());
  };
  // A 405 means that the server offers no such stream. It has a kind of its own, so a caller can
  // tell it from a real failure.
  auto none = open(reply(405, "text/plain", ""));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().get<mc::HttpClientError>()->kind, mc::HttpClientError::Kind::kNoStream);
  // On a GET the JSON content type is also accepted and the body is still read as events. An HTML
  // type is refused, and the error's detail holds that type.
  auto json_stream = open(reply(200, "application/json", "data: {\"a\":1}\n\n"));
  ASSERT_TRUE(json_stream.has_value());
  auto first = (*json_stream)->next(CancellationToken::none());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->data, R"({"a":1})");
  auto html = open(reply(200, "text/html", "x"));
  ASSERT_FALSE(html.has_value());
  EXPECT_EQ(html.error().get<http::HttpExchangeError>()->detail, "text/html");
  EXPECT_EQ(server.requests().back().header("last-event-id"), "e9");

  auto close = [&](int status) {
    server.route("DELETE", "/mcp", reply(status, "text/plain", ""));
    return client->close_session(server.url("/mcp"), "s", std::nullopt, {}, CancellationToken::none());
  };
  // A server that does not support ending sessions answers 405, which counts as closed just like a
  // 200. A 404 is reported as a failure.
  EXPECT_TRUE(close(405).has_value());
  EXPECT_TRUE(close(200).has_value());
  EXPECT_FALSE(close(404).has_value());
}

TEST(BoundedStream, EventsBeforeTheOverLimitOneInTheSameChunkComeFirst) {
  ts::HttpServer server;
  auto client = http::HttpClient::identity();
  // The line is 6 + 64 = 70 bytes, well above the limit of 32 given to open_stream below, while
  // the small events take 10 bytes each.
  const std::string big = "data: " + std::string(64, 'x') + "\n\n";
  // One chunk: two small events, the over-limit one, one more.
  const std::string chunk = "data: one\n\ndata: two\n\n" + big + "data: after\n\n";
  server.route("GET", "/mcp", ts::StreamedReply::event_stream({{chunk}}));
  auto stream = client->open_stream(server.url("/mcp"), std::nullopt, std::nullopt, std::nullopt, {}, 32,
                                    CancellationToken::none());
  ASSERT_TRUE(stream.has_value());
  // The limit is passed in the same chunk that holds these two events, and they must still be
  // delivered before the error.
  for (const char* expected : {"one", "two"}) {
    auto e = (*stream)->next(CancellationToken::none());
    ASSERT_TRUE(e.has_value() && e->has_value()) << expected;
    EXPECT_EQ((*e)->data, expected);
  }
  auto failed = (*stream)->next(CancellationToken::none());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().get<mc::TransportError>()->detail, "MCP SSE event exceeds the configured limit");
  // A value holding an empty optional is the normal end of a stream. The error comes once, and
  // "after" is not delivered although it arrived in the same chunk.
  auto after = (*stream)->next(CancellationToken::none());
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->has_value());
}

TEST(BoundedStream, OneErrorThenSilence) {
  ts::HttpServer server;
  auto client = http::HttpClient::identity();
  std::string big = "data: " + std::string(64, 'x') + "\n\n";
  // Here each event has its own chunk, so "small" can be delivered before the large one is even
  // read. The end is the same: one error, then no more events.
  server.route("GET", "/mcp", ts::StreamedReply::event_stream({{"data: small\n\n"}, {big}, {"data: after\n\n"}}));
  auto stream = client->open_stream(server.url("/mcp"), std::nullopt, std::nullopt, std::nullopt, {}, 32,
                                    CancellationToken::none());
  ASSERT_TRUE(stream.has_value());
  auto a = (*stream)->next(CancellationToken::none());
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->data, "small");
  auto b = (*stream)->next(CancellationToken::none());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().get<mc::TransportError>()->detail, "MCP SSE event exceeds the configured limit");
  auto c = (*stream)->next(CancellationToken::none());
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(c->has_value());
}

namespace {

// Reads a request head, writes `bytes`, then resets the connection.
ts::RawListener::Custom write_then_reset(std::string bytes) {
  // The bytes move into the lambda because it runs later, when a client has connected. Lingering
  // switched on with a timeout of zero makes closing the socket send a reset in place of the usual
  // orderly end.
  return [bytes = std::move(bytes)](int fd) {
    std::string head;
    char buffer[4096];
    // Reads up to the blank line that ends the request head, which may take several recv calls. A
    // closed or failed connection ends the script early.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the whole test process. Empty bytes skip the send, for a reset without any answer.
    if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) return;
    ::linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  };
}

}  // namespace

TEST(HttpClientResets, FailAsClientFailures) {
  auto client = http::HttpClient::identity();
  ASSERT_TRUE(client.has_value());
  const std::string request = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  struct Case {
    std::string_view name;
    // The resets move step by step through the exchange: before the request, before the answer,
    // inside its head, and inside a body that promises 40 bytes but delivers 10 or 3.
    ts::RawListener::Behaviour behaviour;
  } cases[] = {
      {"reset on accept", ts::RawListener::ResetAfterAccept{}},
      {"reset after the request", write_then_reset("")},
      {"reset inside the head", write_then_reset("HTTP/1.1 200 OK\r\nContent-Ty")},
      {"reset inside a JSON answer",
       write_then_reset("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"jsonrpc\"")},
      {"reset inside a failure body",
       write_then_reset("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/plain\r\nContent-Length: 40\r\n\r\nbro")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ts::RawListener listener{c.behaviour};
    auto got = client->post(listener.url("/mcp"), request, std::nullopt, std::nullopt, {}, http::kMaxEventBytes,
                            CancellationToken::none());
    const std::string text = describe(got);
    // The status line arrived whole, so the 500 is known, and the client keeps reporting it
    // instead of the broken connection. A placeholder takes the place of the body.
    if (c.name == "reset inside a failure body") {
      // The failure is still reported, with the body it could not read.
      EXPECT_EQ(text, "error Unexpected server response: HTTP 500 Internal Server Error: <failed to read response body>");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << text;
    const auto* e = got.error().get<http::HttpExchangeError>();
    ASSERT_NE(e, nullptr) << text;
    // The other cases have no usable answer, so they must all be of the same kind, wherever the
    // connection broke.
    EXPECT_EQ(e->kind, http::HttpExchangeError::Kind::kHttpClient);
  }

  // A stream reset mid-event: the whole event before it, then one error.
  ts::RawListener listener{write_then_reset(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "17\r\ndata: whole\n\ndata: half\r\n")};
  // The chunk size 17 is hexadecimal, so 23 bytes: 13 for the whole event with its blank line and
  // 10 for "data: half". The chunk itself is complete, and the reset comes where the next one
  // should start.
  auto stream = client->open_stream(listener.url("/mcp"), std::nullopt, std::nullopt, std::nullopt, {},
                                    http::kMaxEventBytes, CancellationToken::none());
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  auto first = (*stream)->next(CancellationToken::none());
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_EQ((*first)->data, "whole");
  auto second = (*stream)->next(CancellationToken::none());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().get<mc::TransportError>()->detail, "MCP HTTP stream failed");
  // As with the size limit, a failed stream reports its error once and then ends.
  auto third = (*stream)->next(CancellationToken::none());
  ASSERT_TRUE(third.has_value());
  EXPECT_FALSE(third->has_value());
}

// The real limit: an event of exactly 16 MiB passes, one byte more fails.
TEST(BoundedStream, SixteenMebibytesPlusOne) {
  ts::HttpServer server;
  auto client = http::HttpClient::identity();
  ASSERT_TRUE(client.has_value());
  // "data: " + payload + "\n" counts the line and its end; the blank line adds nothing.
  const std::size_t fits = http::kMaxEventBytes - 7;
  std::vector<ts::Chunk> chunks;
  const std::string block(std::size_t{1} << 20, 'x');
  // Sends a large event in pieces of 1 MiB. For fits, 16,777,209 bytes, that is 15 blocks and a
  // tail of 1,048,569 bytes, so the limiter has to add up one line over many chunks.
  auto add = [&](std::size_t payload) {
    chunks.push_back({"data: "});
    for (; payload >= block.size(); payload -= block.size()) chunks.push_back({block});
    chunks.push_back({std::string(payload, 'x') + "\n\n"});
  };
  add(fits);
  // 6 + 16,777,210 + 1 makes one byte more than the limit. It follows the event that fits on the
  // same stream, so it also shows that the count starts again in between.
  add(fits + 1);
  server.route("POST", "/mcp", ts::StreamedReply::event_stream(std::move(chunks)));
  auto answer = client->post(server.url("/mcp"), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", std::nullopt,
                             std::nullopt, {}, http::kMaxEventBytes, CancellationToken::none());
  ASSERT_TRUE(answer.has_value() && answer->kind == mc::PostAnswer::Kind::kStream) << describe(answer);
  auto a = answer->stream->next(CancellationToken::none());
  ASSERT_TRUE(a.has_value() && a->has_value());
  EXPECT_EQ((*a)->data.size(), fits);
  auto b = answer->stream->next(CancellationToken::none());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().get<mc::TransportError>()->detail, "MCP SSE event exceeds the configured limit");
}

// Three requests in flight at once on the session (its peer, below the client's
// one-at-a-time rule for calls), each answered on its POST's event stream and
// held there until the test lets it go, last first: each gets its own answer.
// (A send waits for its answer's head, so a JSON answer held back would hold
// the next send too.)
TEST(NativeHttpSession, OverlappingCallsAnsweredOutOfOrder) {
  ts::HttpServer server;
  // One event per call, keyed by the message text. The server waits on them and the test sets
  // them, so the test decides the order of the answers.
  std::map<std::string, ts::Event> holds{{"a", {}}, {"b", {}}, {"c", {}}};
  server.route("POST", "/mcp", [&holds](const ts::Request& request) -> ts::Response {
    auto message = platform::json::parse(request.body);
    if (!message) return reply(400, "text/plain", "bad JSON");
    const auto* method = message->find("method");
    const auto* id = message->find("id");
    // A message without an id is a notification and gets an empty 202, since there is nothing to
    // answer. The calls below can therefore rely on id being present.
    if (method == nullptr || id == nullptr) return reply(202, "", "");
    // Echoes the request's id, which is how the client matches an answer to its call. The streamed
    // tool answers reuse the body built here.
    auto answer = [&](const std::string& result) {
      return reply(200, "application/json",
                   R"({"jsonrpc":"2.0","id":)" + platform::json::to_text(*id) + R"(,"result":)" + result + "}",
                   {{"Mcp-Session-Id", "s1"}});
    };
    if (method->string() == "initialize") {
      return answer(R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{}},"serverInfo":{"name":"s","version":"1"}})");
    }
    if (method->string() == "tools/list") {
      return answer(R"({"tools":[{"name":"echo","inputSchema":{"type":"object"}}]})");
    }
    if (method->string() == "tools/call") {
      // Answered on an event stream: its head and a comment at once, the event when the test says.
      const std::string text = message->find("params")->find("arguments")->find("message")->string();
      ts::Chunk event{"data: " + answer(R"({"content":[{"type":"text","text":")" + text + R"("}]})").body + "\n\n"};
      // Only the second chunk is held. The head and the comment go out at once, so the client sees
      // the stream open and can send its next request.
      event.hold = holds.at(text);
      return ts::StreamedReply::event_stream({{": open\n\n"}, std::move(event)});
    }
    return answer("{}");
  });
  // The client gets no separate server stream in this test, so the answers can only come over the
  // streams of their own POSTs. The DELETE route lets close end the session.
  server.route("GET", "/mcp", reply(405, "text/plain", ""));
  server.route("DELETE", "/mcp", reply(200, "text/plain", ""));

  platform::async::Runtime runtime;
  native::NativeTransport transport = native::HttpTransport{server.url("/mcp"), {}};
  auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, transport, CancellationToken::none());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  std::map<std::string, std::string> got;
  std::mutex got_mutex;
  std::map<std::string, std::thread> calls;
  for (const auto& [name, hold] : holds) {
    // Each request blocks until its answer arrives, so each needs its own thread. The name is
    // copied into the lambda, while the map and its mutex are shared by reference.
    calls[name] = std::thread([&, name = name] {
      auto result = client->peer()->request(
          "tools/call", *platform::json::parse(R"({"name":"echo","arguments":{"message":")" + name + R"("}})"),
          CancellationToken::none());
      std::lock_guard lock(got_mutex);
      got[name] = result ? result->find("content")->array().at(0).find("text")->string()
                         : "error " + result.error().message();
    });
  }
  // All three are held by the server at once before any is answered.
  for (auto& [name, hold] : holds) EXPECT_TRUE(hold.wait_for_waiting(1)) << name;
  // The release order is the reverse of the names' order. An answer given to the first waiting
  // call, not to the one with its id, would show up as a wrong text.
  for (const std::string name : {"c", "b", "a"}) {
    holds.at(name).set();
    calls.at(name).join();
    // The joined thread has stored its answer, but the others are still running and could write to
    // the map. Sizes 1, 2 and 3 show that each release completed one call and no other.
    std::lock_guard lock(got_mutex);
    EXPECT_EQ(got.at(name), name);
    EXPECT_EQ(got.size(), name == "c" ? 1u : name == "b" ? 2u : 3u);
  }
  ASSERT_TRUE(native::NativeClient::close(std::move(*client)).has_value());
}

TEST(NativeConnect, ReservedCustomHeaderFailsTheStartUp) {
  ts::HttpServer server;
  platform::async::Runtime runtime;
  native::NativeTransport transport = native::HttpTransport{server.url("/mcp"), {{"Accept", "text/html"}}};
  auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, transport, CancellationToken::none());
  ASSERT_FALSE(client.has_value());
  // The public error gives a general text and does not name the refused header. The count of zero
  // shows that the refusal came before anything was sent.
  EXPECT_EQ(client.error().message(), "Connection failed: MCP initialization failed");
  EXPECT_EQ(server.request_count(), 0u);
}

// A server that takes the first start-up request and never answers it: the
// connection ends at its 30 s deadline, the request cut off.
TEST(NativeConnect, AnUnansweredStartUpPostEndsAtTheDeadline) {
  using namespace std::chrono_literals;
  ts::HttpServer server;
  // Holds back the reply until the test sets it, which happens only after the client has had its
  // chance to give up.
  ts::Event never;
  server.route("POST", "/mcp", ts::Reply{.hold = never});
  // The runtime keeps a pointer to the clock, so the clock is declared first and destroyed last.
  // Time moves only by advance, which spares the test a real wait of 30 seconds.
  platform::async::ManualClock clock;
  platform::async::Runtime runtime{platform::async::RuntimeOptions{.clock = &clock}};
  std::atomic<bool> done{false};
  std::optional<tl::expected<native::NativeClient, McpError>> result;
  // The connect call blocks, so it runs on its own thread while this one moves the clock. The
  // result is read only after the join.
  std::thread connecting([&] {
    result = native::NativeClient::connect_with_oauth(runtime.handle(), {}, native::HttpTransport{server.url("/mcp"), {}},
                                                      CancellationToken::none());
    done = true;
  });
  // The clock may move only once the request is on its way. This makes the deadline cut off a POST
  // in flight and not a start-up that has yet to send.
  ASSERT_TRUE(server.wait_for_requests(1));
  clock.advance(30s);
  // The outcome is stored but not asserted yet. Releasing the reply and joining come first, as a
  // std::thread destroyed while joinable ends the process.
  const bool ended = ts::wait_until([&] { return done.load(); });
  never.set();
  connecting.join();
  ASSERT_TRUE(ended) << "the start-up outlived the connection's deadline";
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), McpError::timeout());
}

namespace {

// The macro for the directory comes from the build settings.
const std::filesystem::path kPeerPackages = OV_PEERS_DIR;

// server-everything in an HTTP mode on 127.0.0.1, on the port it reports.
struct EverythingHttp {
  explicit EverythingHttp(const std::string& mode) {
    platform::process::Command command(
        "node", {"--require", (kPeerPackages / "loopback.cjs").string(),
                 (kPeerPackages / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string(), mode});
    // Port 0 lets the system pick a free one, so test runs do not collide. The real number has to
    // be read from the process's output.
    command.set_env("PORT", "0");
    command.stdout_mode = platform::process::Stdio::kNull;
    auto spawned = platform::process::Child::spawn(command);
    // On a failed start the port stays 0, and the test's check for a port above 0 reports it. The
    // same happens when no line names a port.
    if (!spawned) return;
    child.emplace(std::move(*spawned));
    auto err = child->take_stderr();
    // Looks through at most 200 lines of stderr, waiting up to 20 seconds for each. "listening "
    // has 10 characters, so for "listening 4321" the part from position 10 gives 4321.
    for (int i = 0; i < 200; ++i) {
      auto line = err->read_line(4096, CancellationToken::none(), platform::async::Deadline::after(std::chrono::seconds(20)));
      if (!line) break;
      if (line->rfind("listening ", 0) == 0) {
        port = std::stoi(line->substr(10));
        break;
      }
    }
  }
  std::optional<platform::process::Child> child;
  int port = 0;
};

}  // namespace

TEST(EverythingServer, StreamableHttpSession) {
  // Without the npm packages the test is skipped and not failed, so the rest of the suite runs on
  // a machine without them.
  if (!std::filesystem::exists(kPeerPackages / "node_modules/@modelcontextprotocol/server-everything")) {
    GTEST_SKIP() << "npm test peers are not installed (scripts/setup runs npm ci in testing/peers)";
  }
  EverythingHttp server("streamableHttp");
  ASSERT_GT(server.port, 0);
  platform::async::Runtime runtime;
  native::NativeTransport transport =
      native::HttpTransport{"http://127.0.0.1:" + std::to_string(server.port) + "/mcp", {}};
  auto client = native::NativeClient::connect_with_oauth(runtime.handle(), {}, transport, CancellationToken::none());
  ASSERT_TRUE(client.has_value()) << client.error().message();
  // The version is the one agreed with this server during start-up.
  EXPECT_EQ(client->information()->find("protocolVersion")->string(), "2025-11-25");
  auto echo = client->call_tool_with_cancel("echo", *platform::json::parse(R"({"message":"over http"})"),
                                            CancellationToken::none());
  ASSERT_TRUE(echo.has_value()) << echo.error().message();
  EXPECT_EQ(std::get<brenvik_mcp::protocol::TextContent>(echo->content[0]).text, "Echo: over http");
  // The arguments ask for a duration of 1 in 2 steps, so the answer does not come at once. Only
  // its success is checked.
  auto progress = client->call_tool_with_cancel("trigger-long-running-operation",
                                                *platform::json::parse(R"({"duration":1,"steps":2})"),
                                                CancellationToken::none());
  ASSERT_TRUE(progress.has_value()) << progress.error().message();
  ASSERT_TRUE(native::NativeClient::close(std::move(*client)).has_value());
}
