#include "testing_support/model_server/model_server.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <iterator>

namespace testing_support::model_server {
namespace {

std::string fixture(const std::string& name) { return std::string(OV_FIXTURES_DIR) + "/" + name; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(ModelServerScript, ParsesDirectives) {
  auto script = load_script(fixture("rate_limited.script"));
  ASSERT_TRUE(script.reply.has_value()) << script.error;
  EXPECT_EQ(script.reply->status, 429);
  ASSERT_EQ(script.reply->headers.size(), 2u);
  EXPECT_EQ(script.reply->headers[0], (std::pair<std::string, std::string>{"Retry-After", "120"}));
  EXPECT_TRUE(script.reply->with_length);
  ASSERT_EQ(script.reply->chunks.size(), 1u);
  EXPECT_EQ(script.reply->chunks[0].bytes, R"({"error":{"message":"slow down"}})");

  auto stream = load_script(fixture("stream.script"));
  ASSERT_TRUE(stream.reply.has_value()) << stream.error;
  std::string joined;
  for (const auto& chunk : stream.reply->chunks) joined += chunk.bytes;
  EXPECT_EQ(joined, read_file(fixture("stream.sse")) + "\xff");
  EXPECT_EQ(stream.reply->chunks.front().bytes.size(), 7u);
  EXPECT_EQ(stream.reply->chunks.back().delay, std::chrono::milliseconds(20));

  auto filled = parse_script("fill 100 chunk=30\ncut\n");
  ASSERT_TRUE(filled.reply.has_value());
  EXPECT_EQ(filled.reply->chunks.size(), 4u);
  EXPECT_EQ(filled.reply->body_size(), 100u);
  EXPECT_EQ(filled.reply->end, Reply::End::kCut);
}

TEST(ModelServerScript, NamesTheBadLine) {
  const struct {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"status 20\n", "line 1: bad status"},
      {"# fine\nchunk unquoted\n", "line 2: chunk needs one quoted string"},
      {"chunk \"bad \\q escape\"\n", "line 1: chunk needs one quoted string"},
      {"header no-colon\n", "line 1: header without a colon"},
      {"wobble\n", "line 1: unknown directive wobble"},
      {"body-file missing.sse\n", "line 1: cannot read missing.sse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = parse_script(c.text, OV_FIXTURES_DIR);
    EXPECT_FALSE(result.reply.has_value());
    EXPECT_EQ(result.error, c.error);
  }
}

TEST(ModelServer, PlaysRepliesInOrderAndRecordsRequests) {
  auto server = ModelServer::start();
  ASSERT_TRUE(server);
  server->enqueue_chat(*load_script(fixture("rate_limited.script")).reply);
  server->enqueue_chat(*load_script(fixture("stream.script")).reply);

  httplib::Client client("127.0.0.1", server->port());
  auto refused = client.Post("/v1/chat/completions", httplib::Headers{{"Authorization", "Bearer k"}}, "{\"a\":1}",
                             "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->get_header_value("Retry-After"), "120");
  EXPECT_EQ(refused->get_header_value("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(refused->body, R"({"error":{"message":"slow down"}})");

  auto streamed = client.Post("/chat/completions", "{}", "application/json");
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(streamed->get_header_value("Content-Type"), "text/event-stream; charset=utf-8");
  EXPECT_EQ(streamed->body, read_file(fixture("stream.sse")) + "\xff");

  auto unscripted = client.Post("/chat/completions", "{}", "application/json");
  ASSERT_TRUE(unscripted);
  EXPECT_EQ(unscripted->status, 500);

  auto models = client.Get("/models");
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  EXPECT_NE(models->body.find("\"object\":\"list\""), std::string::npos);

  auto other = client.Get("/elsewhere?x=1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  const auto requests = server->requests();
  ASSERT_EQ(requests.size(), 5u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer k");
  EXPECT_EQ(requests[0].body, "{\"a\":1}");
  EXPECT_EQ(requests[3].method, "GET");
  EXPECT_EQ(requests[4].path, "/elsewhere?x=1");
}

TEST(ModelServer, StallsUntilReleasedAndCutsMidBody) {
  auto server = ModelServer::start();
  ASSERT_TRUE(server);
  Reply stalled = Reply::event_stream({"data: first\n\n"});
  stalled.end = Reply::End::kStall;
  server->enqueue_chat(stalled);
  Reply cut = Reply::event_stream({"data: partial"});
  cut.end = Reply::End::kCut;
  server->enqueue_chat(cut);

  std::string received;
  std::thread reader([&] {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Request req;
    req.method = "POST";
    req.path = "/chat/completions";
    req.body = "{}";
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      received.append(data, n);
      return true;
    };
    auto result = client.send(req);
    EXPECT_FALSE(result);  // the stall ended like a cut connection
  });
  ASSERT_TRUE(server->wait_for_requests(1));
  // The first event was written and the reply then waits.
  ASSERT_TRUE(server->wait_for_body_bytes(13));
  server->release_stalls();
  reader.join();
  EXPECT_EQ(received, "data: first\n\n");

  httplib::Client client("127.0.0.1", server->port());
  auto result = client.Post("/chat/completions", "{}", "application/json");
  EXPECT_FALSE(result);
}

TEST(ModelServer, ALengthReplyWithAnEmptyBodyIsAnsweredAtOnce) {
  auto server = ModelServer::start();
  ASSERT_TRUE(server);
  Reply empty;
  empty.with_length = true;
  empty.headers.emplace_back("Content-Type", "application/json");
  server->enqueue_chat(empty);
  server->enqueue_chat(empty);

  httplib::Client client("127.0.0.1", server->port());
  client.set_read_timeout(30, 0);  // a guard only: the answer comes with its headers
  for (std::string_view body : {"{}", ""}) {
    SCOPED_TRACE(body.empty() ? "empty request" : "request with a body");
    auto result = client.Post("/chat/completions", std::string(body), "application/json");
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->get_header_value("Content-Length"), "0");
    EXPECT_EQ(result->body, "");
  }
}

TEST(ModelServer, StopsRightAfterStarting) {
  // Destroying a server whose listen loop had not begun used to hang.
  for (int i = 0; i < 50; ++i) {
    auto server = ModelServer::start();
    ASSERT_TRUE(server);
  }
}

}  // namespace
}  // namespace testing_support::model_server
