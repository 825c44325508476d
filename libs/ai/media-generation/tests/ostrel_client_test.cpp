/*
 * Tests the media client in two ways. Tables drive `create`, `failure` and `retry_after_seconds`
 * directly, and exchanges run against a local `AccountService`. A test queues a reply for an
 * endpoint before it sends, then checks the result and, where it matters, the requests the service
 * recorded. With nothing queued the service answers by itself, which the plain image and video
 * tests use. The expected sentences contain "ostrel.ai", so they depend on the service settings
 * the test process runs with.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media_generation/provider/ostrel_client.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "testing_support/account_service/account_service.hpp"
#include "testing_support/raw_listener.hpp"

namespace media_generation::provider::ostrel_client {
namespace {

namespace json = platform::json;
namespace service = testing_support::account_service;
using platform::async::CancellationToken;
using service::AccountService;
using service::Endpoint;
using namespace std::chrono_literals;

// Folds both results into one string so that a table row needs a single expected value: the reply
// as JSON text, or "CODE: message". A successful null reply reads "null".
std::string outcome(const tl::expected<json::Value, MediaError>& result) {
  if (!result) return std::string(as_str(result.error().code())) + ": " + result.error().message();
  return json::to_text(*result);
}

TEST(MediaClientCreate, ChecksTheCredentialThenTheEndpoint) {
  const struct {
    std::string_view name;
    std::string endpoint;
    std::string credential;
    std::string_view code;  // empty when accepted
  } cases[] = {
      {"https", "https://media.example/v1", "c", ""},
      {"http to 127.0.0.1", "http://127.0.0.1:9/v1", "c", ""},
      {"http to localhost in any case", "http://LocalHost:9/v1", "c", ""},
      {"http to [::1]", "http://[::1]:9/v1", "c", ""},
      {"a fragment is not checked", "https://media.example/v1#part", "c", ""},
      {"credential with blanks around it", "https://media.example/v1", "  c  ", ""},
      {"blank credential", "https://media.example/v1", " \t\n", "MEDIA_CREDENTIAL_MISSING"},
      {"blank credential wins over a bad endpoint", "ftp://x", "", "MEDIA_CREDENTIAL_MISSING"},
      {"http to another host", "http://192.0.2.1/v1", "c", "INVALID_MEDIA_ENDPOINT"},
      {"http to another loopback address", "http://127.0.0.2/v1", "c", "INVALID_MEDIA_ENDPOINT"},
      {"another scheme", "ftp://media.example/v1", "c", "INVALID_MEDIA_ENDPOINT"},
      {"a query", "https://media.example/v1?k=1", "c", "INVALID_MEDIA_ENDPOINT"},
      {"not a URL", "media.example", "c", "INVALID_MEDIA_ENDPOINT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = OstrelMediaClient::create(c.endpoint, c.credential);
    // Acceptance maps to the empty string, so one comparison catches a wrong refusal, a wrong
    // acceptance and a wrong code.
    EXPECT_EQ(client ? std::string() : std::string(as_str(client.error().code())), c.code);
  }
  EXPECT_EQ(OstrelMediaClient::create("https://m.example", "").error().message(), "The ostrel.ai credential is missing");
  EXPECT_EQ(OstrelMediaClient::create("ftp://m.example", "c").error().message(), "Invalid media endpoint");
}

TEST(MediaClientUrl, SegmentsNeverAddOrClimbPathLevels) {
  // The same endpoint with and without its final "/" must lead to the same URLs, with neither a
  // doubled nor a missing slash.
  auto slash = *OstrelMediaClient::create("https://media.example/v1/", "c");
  auto bare = *OstrelMediaClient::create("https://media.example/v1", "c");
  EXPECT_EQ(slash->url({"images", "generations"})->str(), "https://media.example/v1/images/generations");
  EXPECT_EQ(bare->url({"images", "generations"})->str(), "https://media.example/v1/images/generations");
  // A slash inside a segment becomes %2F, so "a/b" stays one level below "generations".
  EXPECT_EQ(bare->url({"video", "generations", "a/b"})->str(), "https://media.example/v1/video/generations/a%2Fb");
  EXPECT_EQ(bare->url({"video", "generations", "job 1"})->str(), "https://media.example/v1/video/generations/job%201");
  // The percent sign itself is encoded: "%2E%2E" turns into "%252E%252E", which decodes once to
  // the literal text and not to "..".
  EXPECT_EQ(bare->url({"video", "generations", "%2E%2E"})->str(),
            "https://media.example/v1/video/generations/%252E%252E");
  // These would name the parent, the collection itself or an empty level, so the whole URL is
  // refused rather than the segment dropped.
  for (std::string_view bad : {"..", ".", ""}) {
    SCOPED_TRACE(bad);
    auto refused = bare->url({"video", "generations", bad});
    ASSERT_FALSE(refused);
    EXPECT_EQ(as_str(refused.error().code()), "INVALID_MEDIA_ENDPOINT");
  }
}

TEST(MediaFailure, MessageCodeAndRetryFromStatusAndReply) {
  const struct {
    std::uint16_t status;
    std::string_view reply;
    std::string_view code;
    std::string_view message;
    // Rows leave this out when no retry is expected; 429, 500, 502 and 503 state it.
    ostrel_http::Retry retry = ostrel_http::Retry::kNo;
  } cases[] = {
      {402, R"({"error":{"message":"Out of credits"}})", "MEDIA_NO_CREDITS", "Out of credits (HTTP 402)"},
      {400, R"({"message":"Bad prompt"})", "MEDIA_REJECTED", "Bad prompt (HTTP 400)"},
      {422, R"({"error":{"message":"Too long"},"message":"other"})", "MEDIA_REJECTED", "Too long (HTTP 422)"},
      {401, R"({"error":{"message":7},"message":"ignored"})", "MEDIA_UNAUTHORIZED",
       "ostrel.ai could not generate this (HTTP 401)"},
      {403, R"({"message":12})", "MEDIA_UNAUTHORIZED", "ostrel.ai could not generate this (HTTP 403)"},
      {404, R"({"error":"gone","message":"Not here"})", "MEDIA_NOT_FOUND", "Not here (HTTP 404)"},
      {429, R"(null)", "MEDIA_RATE_LIMITED", "ostrel.ai could not generate this (HTTP 429)", ostrel_http::Retry::kYes},
      {503, R"({"error":{"message":"Busy"}})", "MEDIA_UNAVAILABLE", "Busy (HTTP 503)", ostrel_http::Retry::kYes},
      {500, R"({})", "MEDIA_FAILED", "ostrel.ai could not generate this (HTTP 500)", ostrel_http::Retry::kYes},
      {302, R"({"message":"Moved"})", "MEDIA_FAILED", "Moved (HTTP 302)"},
      {502, R"(["message"])", "MEDIA_FAILED", "ostrel.ai could not generate this (HTTP 502)", ostrel_http::Retry::kYes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + std::string(c.reply));
    // The parse result is used unchecked, so each reply in the table has to be valid JSON. Bodies
    // that do not parse are covered by the exchange tests.
    const MediaError error = failure(c.status, *json::parse(c.reply));
    EXPECT_EQ(as_str(error.code()), c.code);
    EXPECT_EQ(error.message(), c.message);
    EXPECT_EQ(error.retry(), c.retry);
  }
}

// GoogleTest builds a new fixture for each test, so queued replies and recorded requests never
// carry over from one test to the next. The request counts below depend on that.
class MediaExchange : public ::testing::Test {
 protected:
  // An empty `base` means the fixture's own service; a test passes another one to add a trailing
  // slash or to aim at a closed port.
  ClientHandle client(std::string credential = "media-cred-77", std::string base = {}) {
    auto made = OstrelMediaClient::create(base.empty() ? service_.api_base() : base, std::move(credential));
    EXPECT_TRUE(made) << made.error().message();
    return *made;
  }
  const json::Value prompt_ = *json::parse(R"({"model":"ostrel/image","prompt":"a lighthouse"})");
  AccountService service_;
};

TEST_F(MediaExchange, GeneratesImagesWithTheCredentialUntrimmed) {
  // Set up before the client is made, so that records from its creation and from the request are
  // both captured.
  platform::log::Capture capture;
  // Covers two things in one exchange: blanks around the credential, and an endpoint that ends in
  // "/".
  auto result = client("  media-cred-77 ", service_.api_base() + "/")->images(prompt_);
  EXPECT_EQ(outcome(result), R"({"data":[{"url":")" + service_.origin() + R"(/media/image-1.png"}]})");
  const auto requests = service_.requests_to(Endpoint::kImageGenerations);
  // Has to stop the test on failure, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  // Sent with its blanks; a receiver drops the trailing ones as the space around a header value.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer   media-cred-77");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"model":"ostrel/image","prompt":"a lighthouse"})");
  // Searches for the credential without its blanks, which finds it in a log record whether or not
  // they were written too.
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.formatted().find("media-cred-77"), std::string::npos) << record.formatted();
  }
}

// Runs each reply through a real exchange, so the order of checks in `send` counts. The limit is
// inclusive: 67108864 bytes is exactly 64 MiB and gets past the size check, failing only as cut
// off, while one byte more is too large. The size also wins over a 402 status.
TEST_F(MediaExchange, RepliesAndTheirFailures) {
  const struct {
    std::string_view name;
    testing_support::Response reply;
    std::string expected;
  } cases[] = {
      {"402", service::error_reply(402, "Out of credits"), "MEDIA_NO_CREDITS: Out of credits (HTTP 402)"},
      {"2xx that is not JSON", service::not_json(200), "null"},
      {"error that is not JSON", service::not_json(502), "MEDIA_FAILED: ostrel.ai could not generate this (HTTP 502)"},
      {"declared 64 MiB is read", service::declared_length(200, 67108864), "MEDIA_REQUEST_FAILED: The reply from ostrel.ai was cut off"},
      {"declared 64 MiB and a byte", service::declared_length(200, 67108865), "MEDIA_FAILED: The reply from ostrel.ai is too large"},
      {"an oversized error reply is too large, not its status", service::declared_length(402, 67108865),
       "MEDIA_FAILED: The reply from ostrel.ai is too large"},
      {"undeclared past 64 MiB", service::undeclared_body(67108865), "MEDIA_FAILED: The reply from ostrel.ai is too large"},
      {"a redirect is not followed", [] {
         // Built in a lambda run on the spot because the Location header has to be added after the
         // reply is made. The target path lets a followed redirect show up as an extra request.
         auto reply = testing_support::Reply::json(R"({"message":"Moved"})", 302);
         reply.headers.emplace("Location", "/v1/elsewhere");
         return testing_support::Response(reply);
       }(), "MEDIA_FAILED: Moved (HTTP 302)"},
      {"cut mid-body", testing_support::StreamedReply{200, {}, {{.data = R"({"data":)", .cut = true}}},
       "MEDIA_REQUEST_FAILED: The reply from ostrel.ai was cut off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued just before its own request, so each row meets the reply it describes.
    service_.enqueue(Endpoint::kImageGenerations, c.reply);
    EXPECT_EQ(outcome(client()->images(prompt_)), c.expected);
  }
  // One request per row also shows that the client does not repeat a failed request by itself,
  // even when the error says a retry can help.
  EXPECT_EQ(service_.requests_to(Endpoint::kImageGenerations).size(), std::size(cases));
  // Counts requests to every endpoint, so one sent to the redirect's target would raise the total
  // above the number of rows.
  EXPECT_EQ(service_.requests().size(), std::size(cases)) << "nothing followed the redirect";
}

TEST_F(MediaExchange, UnreachableAndSlowServices) {
  testing_support::ClosedPort closed;
  EXPECT_EQ(outcome(client("c", closed.url("/v1"))->images(prompt_)), "MEDIA_REQUEST_FAILED: Could not reach ostrel.ai");

  // The reply waits on this event, which stays unset until the outcome is checked, so only the
  // time limit can end the request.
  testing_support::Event never;
  auto held = testing_support::Reply::json("{}");
  held.hold = never;
  service_.enqueue(Endpoint::kImageGenerations, held);
  auto media = client();
  // Goes through `send` because `images` fixes its own limit of 240 seconds; 200 ms keeps the test
  // short.
  auto request = ostrel_http::Request::post(media->url({"images", "generations"})->str()).json("{}").timeout(200ms);
  EXPECT_EQ(outcome(media->send(std::move(request))), "MEDIA_REQUEST_FAILED: ostrel.ai did not answer in time");
  // Released after the check, so the held reply cannot end the wait early.
  never.set();
}

TEST_F(MediaExchange, CancellingDropsTheRequest) {
  testing_support::Event never;
  auto held = testing_support::Reply::json("{}");
  held.hold = never;
  service_.enqueue(Endpoint::kImageGenerations, held);
  CancellationToken cancel;
  std::thread canceller([&] {
    // Waits until one reply is being held, which means the request has reached the service.
    // Cancelling sooner could end the call before anything was sent, and the test would then miss
    // the case it is about.
    ASSERT_TRUE(never.wait_for_waiting(1));
    cancel.cancel();
  });
  auto result = client()->images(prompt_, cancel);
  // Joined before the assertions: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process. The thread also uses `never` and `cancel` by
  // reference.
  canceller.join();
  never.set();
  ASSERT_FALSE(result);
  // Cancelling shares its code with an unreachable service; there is no separate code for it.
  EXPECT_EQ(as_str(result.error().code()), "MEDIA_REQUEST_FAILED");
}

TEST_F(MediaExchange, AVideoJobIsStartedAndPolled) {
  auto media = client();
  auto started = media->send(ostrel_http::Request::post(media->url({"video", "generations"})->str())
                                 .json(R"({"model":"ostrel/video","prompt":"waves"})")
                                 .timeout(kVideoTimeLimit));
  ASSERT_TRUE(started) << started.error().message();
  // Kept as a string of its own because `url` takes views, and `poll` uses the id again for each
  // request.
  const std::string id = started->find("id")->string();
  // Builds a new request on each call, since `send` takes the request by value and moves it into
  // the HTTP client.
  auto poll = [&] {
    return media->send(ostrel_http::Request::get(media->url({"video", "generations", id})->str()).timeout(kVideoTimeLimit));
  };
  // The order matters: the service reports the job as pending on the first poll and complete on
  // the second.
  EXPECT_EQ(outcome(poll()), R"({"status":"pending"})");
  auto done = poll();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->find("status")->string(), "complete");
  // Reads the first recorded poll, to show that the id went into the path as the last segment and
  // that the credential goes with polls as well as with the start.
  EXPECT_EQ(service_.requests_to(Endpoint::kVideoJob).at(0).path, "/v1/video/generations/" + id);
  EXPECT_EQ(service_.requests_to(Endpoint::kVideoJob).at(0).header("authorization"), "Bearer media-cred-77");
  EXPECT_FALSE(media->url({"video", "generations", ".."})) << "a job id cannot reach the collection's parent";
}

TEST_F(MediaExchange, ManyRequestsAtOnceShareOneClient) {
  auto media = client();
  constexpr int kRequests = 6;
  // Atomic because the threads count their successes without a lock.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    // Captures by reference, which holds because the threads are joined before `media`, `ok` or
    // the fixture goes away.
    threads.emplace_back([&] {
      if (media->images(prompt_)) ++ok;
    });
  }
  for (auto& thread : threads) thread.join();
  // Six successes are needed, so a single request disturbed by the others fails the test.
  EXPECT_EQ(ok, kRequests);
}

}  // namespace
}  // namespace media_generation::provider::ostrel_client

namespace media_generation::provider::ostrel_client {
namespace {

// Traces the parser's exits. " +20\t" is trimmed, loses its sign and gives 20. "2.5", "-3" and the
// date stop at a character that is not a digit, "2\x01" fails the character check before that, and
// the row of nines does not fit 64 bits.
TEST(MediaRetryAfter, DelaySecondsOnly) {
  const struct {
    std::optional<std::string_view> header;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"20", 20},       {" +20\t", 20},  {"0", 0},        {std::nullopt, std::nullopt},
      {"", std::nullopt}, {"2.5", std::nullopt}, {"-3", std::nullopt}, {"++3", std::nullopt},
      {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt}, {"2\x01", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header.value_or("(none)")));
    const auto got = retry_after_seconds(c.header);
    // Turned into an optional count so that "no delay" and a delay of 0 stay different in the
    // comparison.
    EXPECT_EQ(got ? std::optional<std::int64_t>(got->count()) : std::nullopt, c.seconds);
  }
}

TEST(MediaRetryAfter, RefusedRepliesKeepTheirStatusAndDelay) {
  AccountService service;
  auto client = *OstrelMediaClient::create(service.api_base(), "k");
  auto limited = service::error_reply(429, "Slow down");
  limited.headers.emplace("Retry-After", "20");
  // The three replies are taken in the order they are queued, so the calls below must stay in
  // step: 429 with a delay, 503 without one, then a 200 whose declared 100 bytes do not all
  // arrive.
  service.enqueue(Endpoint::kImageGenerations, limited);
  service.enqueue(Endpoint::kImageGenerations, service::error_reply(503, "Busy"));
  service.enqueue(Endpoint::kImageGenerations, service::declared_length(200, 100));
  const json::Value body = *json::parse(R"({"model":"m","prompt":"p"})");

  auto first = client->images(body);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "Slow down (HTTP 429)");
  EXPECT_EQ(first.error().status(), std::optional<std::uint16_t>(429));
  EXPECT_EQ(first.error().retry_after(), std::optional<std::chrono::seconds>(20s));
  auto second = client->images(body);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().status(), std::optional<std::uint16_t>(503));
  // A refused reply without the header keeps its status and has no delay, rather than a delay of
  // zero.
  EXPECT_EQ(second.error().retry_after(), std::nullopt);
  auto cut = client->images(body);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().code(), MediaCode::kRequestFailed);
  // The service did answer 200 here, but status and delay are attached only on the refused-status
  // path, which a broken body never reaches.
  EXPECT_EQ(cut.error().status(), std::nullopt) << "no reply status for a cut reply";
}

}  // namespace
}  // namespace media_generation::provider::ostrel_client
