#include "sb_ingest/http_client.hpp"

#include <gtest/gtest.h>

#include <platform/async/cancellation.hpp>
#include <platform/json/parse.hpp>

#include "testing_support/http_server.hpp"
#include "testing_support/raw_listener.hpp"

namespace sb_ingest::http_client {
namespace {

using testing_support::HttpServer;
using testing_support::Reply;
using testing_support::Request;
using testing_support::Response;

const platform::async::CancellationToken& no_cancel() {
  static const auto token = platform::async::CancellationToken::none();
  return token;
}

// /r/N redirects to /r/N-1; /r/0 answers.
void route_redirect_chain(HttpServer& server) {
  server.route_prefix("GET", "/r/", [&server](const Request& request) -> Response {
    const int n = std::stoi(request.path.substr(3));
    if (n == 0) return Reply::text("arrived");
    Reply r;
    r.status = 302;
    r.headers.emplace("Location", server.url("/r/" + std::to_string(n - 1)));
    return r;
  });
}

TEST(HttpFetcher, FollowsTenRedirectsAndNoMore) {
  HttpServer server;
  route_redirect_chain(server);
  HttpFetcher fetcher;
  auto ten = fetcher.get(server.url("/r/10"), no_cancel());
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(ten->url, server.url("/r/0"));
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");

  auto eleven = fetcher.get(server.url("/r/11"), no_cancel());
  ASSERT_FALSE(eleven);
  EXPECT_NE(eleven.error(), "timed out");
  EXPECT_NE(eleven.error(), "could not connect");
  EXPECT_NE(eleven.error().find("redirect"), std::string::npos) << eleven.error();
}

TEST(HttpFetcher, ContentTypes) {
  const struct {
    std::string_view name;
    std::string header;
    std::string content_type;
  } cases[] = {
      {"lower-cased", "Application/PDF", "application/pdf"},
      {"tab and parameters kept", "Text/HTML;\tcharset=UTF-8", "text/html;\tcharset=utf-8"},
      {"non-ASCII bytes", "text/html; charset=\xc3\xa9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    Reply reply;
    reply.body = "x";
    reply.headers.emplace("Content-Type", c.header);
    server.route("GET", "/", reply);
    HttpFetcher fetcher;
    auto got = fetcher.get(server.url("/"), no_cancel());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->content_type, c.content_type);
  }
  // The test server adds a content type of its own; a raw answer has none.
  testing_support::RawListener bare{testing_support::RawListener::WriteThenClose{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx"}};
  HttpFetcher fetcher;
  auto got = fetcher.get(bare.url("/"), no_cancel());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->content_type, "");
}

TEST(HttpFetcher, StatusesAreAnswersAndTextIsLossy) {
  HttpServer server;
  server.route("GET", "/missing", Reply::text("gone \xff\xfe end", 404));
  HttpFetcher fetcher;
  auto got = fetcher.get(server.url("/missing"), no_cancel());
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "gone \xff\xfe end");
  EXPECT_EQ(got->text(), "gone \xef\xbf\xbd\xef\xbf\xbd end");
}

TEST(HttpFetcher, RequestHeadersAndJsonBody) {
  HttpServer server;
  server.route("GET", "/page", Reply::text("ok"));
  server.route("POST", "/player", Reply::json(R"({"ok":true})"));
  HttpFetcher fetcher;
  ASSERT_TRUE(fetcher.get(server.url("/page"), no_cancel()));
  auto value = platform::json::parse(R"({"videoId":"abc","context":{"client":{"hl":"en"}}})");
  ASSERT_TRUE(fetcher.post_json(server.url("/player"), *value, no_cancel()));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const std::string agent =
      "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Safari/537.36";
  EXPECT_EQ(requests[0].header("User-Agent"), agent);
  EXPECT_EQ(requests[0].header("Accept-Language"), "en-US,en;q=0.8");
  EXPECT_EQ(requests[1].header("User-Agent"), agent);
  EXPECT_EQ(requests[1].header("Accept-Language"), std::nullopt);
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].body, R"({"videoId":"abc","context":{"client":{"hl":"en"}}})");
}

TEST(HttpFetcher, FailuresBeforeTheHead) {
  testing_support::RawListener silent{testing_support::RawListener::NeverAnswer{}};
  FetcherOptions quick;
  quick.timeout = std::chrono::milliseconds(200);
  HttpFetcher fetcher(quick);
  auto timed_out = fetcher.get(silent.url("/"), no_cancel());
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error(), "timed out");

  testing_support::ClosedPort closed;
  auto refused = fetcher.get(closed.url("/"), no_cancel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "could not connect");

  auto invalid = fetcher.get("not a url", no_cancel());
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error(), "timed out");
  EXPECT_NE(invalid.error(), "could not connect");
}

TEST(HttpFetcher, BodyFailureGivesTheBodyErrorText) {
  // The head arrives, then the connection closes 90 bytes short.
  testing_support::RawListener short_body{testing_support::RawListener::WriteThenClose{
      "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nContent-Type: text/plain\r\n\r\nten bytes!"}};
  HttpFetcher fetcher;
  auto got = fetcher.get(short_body.url("/"), no_cancel());
  ASSERT_FALSE(got);
  EXPECT_NE(got.error(), "timed out");
  EXPECT_NE(got.error(), "could not connect");
  EXPECT_FALSE(got.error().empty());
}

// Bodies of many chunks come back byte for byte, whether the answer declares
// its length (copied into room made for it) or streams without one (the first
// chunk's buffer taken over). The bytes vary, so a chunk lost, doubled or out
// of order shows.
TEST(HttpFetcher, BodiesOfManyChunksArriveWhole) {
  std::string large(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + (i * 7 + i / 4099) % 26);
  testing_support::StreamedReply streamed;
  std::string streamed_body;
  for (int i = 0; i < 6; ++i) {
    const std::string piece = large.substr(static_cast<std::size_t>(i) * 300'001, 300'001);
    streamed.chunks.push_back({.data = piece});
    streamed_body += piece;
  }
  HttpServer server;
  server.route("GET", "/large", Reply::text(large));
  server.route("GET", "/small", Reply::text("a short answer"));
  server.route("GET", "/empty", Reply::text(""));
  server.route("GET", "/streamed", streamed);
  const struct {
    std::string_view name;
    std::string path;
    std::string_view body;
  } cases[] = {
      {"declared length, many chunks", "/large", large},
      {"declared length, one chunk", "/small", "a short answer"},
      {"declared length zero", "/empty", ""},
      {"no length, many chunks", "/streamed", streamed_body},
  };
  HttpFetcher fetcher;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fetcher.get(server.url(c.path), no_cancel());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->status, 200);
    ASSERT_EQ(got->body.size(), c.body.size());
    EXPECT_TRUE(got->body == c.body);
  }
}

TEST(HttpFetcher, RefusesAnswersOverTheCap) {
  HttpServer server;
  // A 201 MiB answer is refused from its Content-Length, before any body is read.
  Reply announced;
  announced.body = "short";
  announced.declared_length = 201u * 1024 * 1024;
  server.route("GET", "/announced", announced);
  HttpFetcher fetcher;
  auto refused = fetcher.get(server.url("/announced"), no_cancel());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "the answer is larger than 200 MB");

  // Without a length the bytes are counted as they stream (a smaller cap
  // keeps the test quick; the count is the same code).
  const std::string chunk(64 * 1024, 'z');
  FetcherOptions small;
  small.max_answer_bytes = 4 * chunk.size();
  for (const auto& [path, chunks] : {std::pair{"/at-cap", 4}, std::pair{"/over", 5}}) {
    testing_support::StreamedReply streamed;
    for (int i = 0; i < chunks; ++i) streamed.chunks.push_back({.data = chunk});
    server.route("GET", path, streamed);
  }
  HttpFetcher capped(small);
  auto exact = capped.get(server.url("/at-cap"), no_cancel());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->body.size(), 4 * chunk.size());
  auto over = capped.get(server.url("/over"), no_cancel());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "the answer is larger than 200 MB");
}

}  // namespace
}  // namespace sb_ingest::http_client
