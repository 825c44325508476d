/*
 * Checks how check_response sorts an HTTP response: passed on as it is, or turned into a
 * ProviderError with an exact message. Each exchange plays one queued Reply from a local server
 * through check. The native flag divides the cases: on that route the body stays out of the
 * message and the log record, while the other route reads, decodes and quotes it. The later tests
 * send bodies that stall, run too long or break off.
 */
#include <gtest/gtest.h>

#include "brenvik_provider/chat_completion_wire.hpp"
#include "platform/log/log.hpp"
#include "testing_support/model_server/model_server.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using platform::async::CancellationToken;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;

class CheckResponse : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_TRUE(server_);
  }

  // Plays `reply` and checks the response it gives.
  tl::expected<ostrel_http::Response, error::ProviderError> check(Reply reply, bool native) {
    server_->enqueue_chat(std::move(reply));
    // A client per exchange: the test server may send bytes after a 204 that
    // would confuse a reused connection.
    auto client = ostrel_http::Client::create();
    EXPECT_TRUE(client);
    auto response = client->execute(ostrel_http::Request::post(server_->base_url() + "/chat/completions").json("{}"),
                                     CancellationToken::none());
    EXPECT_TRUE(response) << response.error().message();
    // Without a response there is nothing to check; the expectation above has already failed the
    // test, and this error keeps the code from using an empty result.
    if (!response) return tl::unexpected(error::ProviderError::internal("no response"));
    // The two texts differ in use: the first shows up in error messages, the second is the message
    // of the log record on the non-native route.
    return check_response(std::move(*response), native, "API error", "OpenAI-compatible API error",
                          CancellationToken::none());
  }

  static Reply reply(int status, std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    Reply r;
    r.status = status;
    r.headers = std::move(headers);
    r.chunks.push_back({std::move(body), {}});
    return r;
  }

  std::unique_ptr<ModelServer> server_;
};

TEST_F(CheckResponse, StatusTable) {
  // Outside the native route, a 302 or 4xx gives "API error 404 Not Found: " plus the body, and a
  // 5xx gives "API error (500): " plus the body, or "HTTP 503" when that is blank. Native errors
  // use fixed text. 429 has its own message: a Retry-After of "7\t" is trimmed to 7 s, while one
  // with a non-ASCII byte counts as absent. The 302 rows also show that the client doesn't follow
  // the Location.
  const struct {
    std::string_view name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    // The invalid UTF-8 row splits its literal after \xff, because a hex escape would otherwise
    // take in the b that follows.
    std::string body;
    bool native;
    std::string_view error;  // empty: passes
  } cases[] = {
      {"200 passes", 200, {}, "data: x\n", false, ""},
      {"204 passes", 204, {}, "", true, ""},
      {"302 native", 302, {{"Location", "http://127.0.0.1:1/"}}, "moved", true,
       "API error (302): Provider request refused"},
      {"302 custom", 302, {{"Location", "http://127.0.0.1:1/"}}, "moved", false,
       "Provider error: API error 302 Found: moved"},
      {"404 custom with body", 404, {}, "{\"error\":\"no such model\"}", false,
       "Provider error: API error 404 Not Found: {\"error\":\"no such model\"}"},
      {"404 native ignores body", 404, {}, "secret details", true, "API error (404): Provider request refused"},
      {"503 blank body", 503, {}, "   \n", false, "API error (503): HTTP 503"},
      {"500 with body", 500, {}, "overloaded", false, "API error (500): overloaded"},
      {"500 native", 500, {}, "overloaded", true, "API error (500): HTTP 500"},
      {"429 native with retry", 429, {{"Retry-After", "120"}}, "", true, "Rate limited, retry after Some(120s)"},
      {"429 retry-after with byte above 126", 429, {{"Retry-After", "12\xc2\xb5"}}, "", false,
       "Rate limited, retry after None"},
      {"429 retry-after with a tab", 429, {{"Retry-After", "7\t"}}, "", false, "Rate limited, retry after Some(7s)"},
      {"latin-1 body decoded", 400, {{"Content-Type", "text/plain; charset=ISO-8859-1"}}, "d\xe9j\xe0 vu", false,
       "Provider error: API error 400 Bad Request: d\xc3\xa9j\xc3\xa0 vu"},
      {"utf-8 by default", 400, {{"Content-Type", "text/plain"}}, "caf\xc3\xa9", false,
       "Provider error: API error 400 Bad Request: caf\xc3\xa9"},
      {"invalid utf-8 replaced", 400, {}, "a\xff" "b", false,
       "Provider error: API error 400 Bad Request: a\xef\xbf\xbd" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = check(reply(c.status, c.headers, c.body), c.native);
    if (c.error.empty()) {
      // The message after << is evaluated only when the assertion fails, so error() is not called
      // on a result that passed.
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->status(), c.status);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
    }
  }
}

TEST_F(CheckResponse, LogsTheRefusalAsEachRouteDoes) {
  platform::log::Capture capture(platform::log::Level::kWarn);
  (void)check(reply(404, {}, "gone"), true);
  (void)check(reply(404, {}, "gone"), false);
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "Native provider request refused");
  EXPECT_EQ(*records[0].field("status"), "404");
  // field gives null for a missing name: the native record carries the status but no trace of the
  // body "gone".
  EXPECT_EQ(records[0].field("error"), nullptr);
  EXPECT_EQ(records[1].message, "OpenAI-compatible API error");
  EXPECT_EQ(*records[1].field("status"), "404");
  EXPECT_EQ(*records[1].field("error"), "gone");
}

TEST_F(CheckResponse, NativeRouteNeverWaitsForTheBody) {
  // The body stalls after its first bytes: only a reader of the body would wait.
  Reply stalled = reply(500, {}, "partial");
  stalled.end = Reply::End::kStall;
  auto result = check(std::move(stalled), true);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "API error (500): HTTP 500");
  // Comes after the result is in hand, so the release can't be what let the check finish.
  server_->release_stalls();
}

TEST_F(CheckResponse, ErrorBodyIsReadUpTo64KiBCutAtACharacterBoundary) {
  // 100 000 two-byte characters after one ASCII byte: the 64 KiB cut falls
  // inside a character.
  std::string body = "x";
  for (int i = 0; i < 100'000; ++i) body += "\xc3\xa9";
  auto result = check(reply(400, {}, body), false);
  ASSERT_FALSE(result);
  const std::string prefix = "Provider error: API error 400 Bad Request: ";
  const std::string message = result.error().message();
  ASSERT_EQ(message.compare(0, prefix.size(), prefix), 0);
  std::string_view text = std::string_view(message).substr(prefix.size());
  // The body is "x" and then pairs at offsets 1-2, 3-4 and so on. With a limit of 65536 the last
  // byte inside, at offset 65535, is the first half of a pair; dropping it leaves 65535 bytes, or
  // 1 + 2 * 32767.
  EXPECT_EQ(text.size(), kMaxErrorBodyBytes - 1);
  EXPECT_EQ(text, std::string_view(body).substr(0, kMaxErrorBodyBytes - 1));
}

TEST_F(CheckResponse, AnUnreadableBodyCountsAsEmpty) {
  Reply cut = reply(404, {}, "half of it");
  cut.end = Reply::End::kCut;
  auto result = check(std::move(cut), false);
  ASSERT_FALSE(result);
  // The bytes that did arrive are dropped, not quoted in part, so the message ends right after the
  // colon and space.
  EXPECT_EQ(result.error().message(), "Provider error: API error 404 Not Found: ");
}

}  // namespace
}  // namespace brenvik_provider::chat_completion_wire
