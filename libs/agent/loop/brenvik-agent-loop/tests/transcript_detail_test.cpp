/*
 * Checks the Network records the loop publishes for model requests, both failed and completed.
 * Failure rows start from errors that a real provider reports against a local model server, or
 * from errors built by hand, and failed must map each to a short failure word, a retry delay and a
 * status. The records travel over the context's update channel, so a test calls failed, completed
 * or publish, drains updates_ and compares key and JSON text. Draining in each round keeps one
 * row's record out of the next.
 */
#include <gtest/gtest.h>

#include <brenvik_provider/openai_compatible.hpp>
#include <ostrel_http/error.hpp>
#include <platform/async/clock.hpp>
#include <testing_support/model_server/model_server.hpp>
#include <testing_support/raw_listener.hpp>

#include "brenvik_agent_loop/standard/transcript_detail.hpp"
#include "loop_test_support.hpp"

namespace brenvik_agent_loop::standard::transcript_detail {
namespace {

namespace json = platform::json;
using brenvik_provider::error::ProviderError;
using brenvik_provider::openai_compatible::OpenAICompatibleProvider;
using testing_support::model_server::ModelServer;
using testing_support::model_server::Reply;

// The id goes into the records as model; the provider field in them reads openai-compatible, not
// this provider_id.
brenvik_message::model::ModelInfo model() {
  brenvik_message::model::ModelInfo info;
  info.id = "m-1";
  info.provider_id = "custom";
  info.name = "Model One";
  return info;
}

// The error a real provider reports for one request to `base_url`.
ProviderError request_error(const std::string& base_url) {
  auto provider = OpenAICompatibleProvider::custom(base_url, std::nullopt, model());
  EXPECT_TRUE(provider.has_value());
  auto answer = (*provider)->generate({brenvik_message::conversation::Message::user("hi")}, {});
  EXPECT_FALSE(answer.has_value());
  // Gives the caller an error value even if the request succeeds; the expectation above has
  // already marked the test as failed then.
  return answer ? ProviderError::internal("the request succeeded") : answer.error();
}

class TranscriptDetail : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = ModelServer::start();
    ASSERT_NE(server_, nullptr);
    context_.provider = *OpenAICompatibleProvider::custom(server_->base_url(), std::nullopt, model());
  }

  std::unique_ptr<ModelServer> server_;
  context::LoopContext context_;
  // Connects context_ in its initialiser, so it has to stay declared after it.
  loop_test::Updates updates_ = loop_test::connect(context_);
};

TEST_F(TranscriptDetail, FailedRequestsFromRealProviderErrors) {
  server_->enqueue_chat(Reply::json(429, R"({"error":{"message":"slow down"}})"));
  server_->enqueue_chat(Reply::json(503, R"({"error":{"message":"busy"}})"));
  Reply limited_later = Reply::json(429, "{}");
  limited_later.headers.emplace_back("Retry-After", "30");
  server_->enqueue_chat(limited_later);
  // The server hands out its queued replies in order, so these three calls must follow the order
  // in which the replies were queued.
  const ProviderError rate_limited = request_error(server_->base_url());
  const ProviderError unavailable = request_error(server_->base_url());
  const ProviderError limited_30 = request_error(server_->base_url());
  testing_support::ClosedPort closed;
  const ProviderError refused = request_error(closed.url(""));
  // An HttpError put together by hand gives a time-out without any waiting; its row below expects
  // it to be reported as timeout, not as connection.
  ostrel_http::HttpError slow;
  slow.kind = ostrel_http::HttpError::Kind::kRequest;
  slow.timed_out = true;
  slow.detail = "Operation timed out";
  const ProviderError timed_out = ProviderError::RequestFailed{platform::Error::from(slow)};

  const struct {
    std::string_view name;
    // Binds to the named errors above or to temporaries in the table; brace initialisation of the
    // aggregate keeps those temporaries alive as long as cases.
    const ProviderError& error;
    std::string failure;
    std::string retry_after;
    std::string status;
  } cases[] = {
      {"429 without Retry-After", rate_limited, "rate_limited", "null", "429"},
      {"429 with Retry-After", limited_30, "rate_limited", "30", "429"},
      {"503", unavailable, "http_error", "null", "503"},
      {"closed port", refused, "connection", "null", "null"},
      {"transport time-out", timed_out, "timeout", "null", "null"},
      {"stream interrupted", ProviderError::StreamInterrupted{}, "stream_interrupted", "null", "null"},
      {"reply cut off", ProviderError::StreamCut{"length"}, "stream_interrupted", "null", "null"},
      {"context length", ProviderError::ContextLengthExceeded{2, 1}, "context_length", "null", "null"},
      {"content filtered", ProviderError::ContentFiltered{"x"}, "content_filtered", "null", "null"},
      {"missing key", ProviderError::MissingApiKey{"p"}, "authentication", "null", "null"},
      {"cancelled", ProviderError::Cancelled{}, "cancelled", "null", "null"},
      {"model not found", ProviderError::ModelNotFound{"p", "m"}, "provider_error", "null", "null"},
  };
  platform::async::ManualClock clock;
  const auto start = clock.now();
  // The elapsed time is cut to whole milliseconds, not rounded: 1,999,900 µs is 1999.9 ms and is
  // reported as 1999.
  clock.advance(std::chrono::microseconds(1'999'900));  // 1.9999 s
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    failed(context_, "r1", start, c.error, clock);
    const auto got = updates_.drain();
    ASSERT_EQ(got.size(), 1u);
    const auto& detail = std::get<context::update::TranscriptDetail>(got[0]);
    EXPECT_EQ(detail.key, "Network/r1");
    EXPECT_EQ(detail.category, "Network");
    EXPECT_EQ(json::to_text(detail.detail),
              R"({"provider":"openai-compatible","model":"m-1","elapsed_ms":1999,"failure":")" + c.failure +
                  R"(","retry_after_seconds":)" + c.retry_after + R"(,"status":)" + c.status + "}");
  }
}

TEST_F(TranscriptDetail, CompletedRecords) {
  // The usage numbers are input, output, cache read, cache write and reasoning tokens, then the
  // flags for input reported, output reported and the general one. A specific flag decides when it
  // is set; otherwise the general one does. In the third row input is false and output unset with
  // the general flag true, so just output_tokens 5 appears.
  const struct {
    std::string_view name;
    StepUsage usage;
    std::optional<std::string_view> served_by;
    std::string tokens;
    std::string served;
  } cases[] = {
      {"input and output reported, nothing else", {10, 5, 0, 0, 0, true, true, false}, std::nullopt,
       R"({"input_tokens":10,"output_tokens":5})", "null"},
      {"the general flag stands in", {10, 5, 0, 0, 0, std::nullopt, std::nullopt, true}, "openrouter/x",
       R"({"input_tokens":10,"output_tokens":5})", R"("openrouter/x")"},
      {"an explicit false wins over the general flag", {10, 5, 0, 0, 0, false, std::nullopt, true}, std::nullopt,
       R"({"output_tokens":5})", "null"},
      {"nothing reported, other counts present", {0, 0, 3, 4, 2, std::nullopt, std::nullopt, false}, std::nullopt,
       R"({"cache_read_tokens":3,"cache_write_tokens":4,"reasoning_tokens":2})", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    completed(context_, "r2", 1234, "EndTurn", c.usage, c.served_by);
    const auto got = updates_.drain();
    ASSERT_EQ(got.size(), 1u);
    const auto& detail = std::get<context::update::TranscriptDetail>(got[0]);
    EXPECT_EQ(detail.key, "Network/r2");
    EXPECT_EQ(json::to_text(detail.detail),
              R"({"provider":"openai-compatible","model":"m-1","elapsed_ms":1234,"finish":"EndTurn","tokens":)" +
                  c.tokens + R"(,"served_by":)" + c.served + "}");
  }
  // The key is built as category/id for other categories too, the same form the Network records
  // have.
  publish(context_, "t1", "Session assembly", loop_test::json(R"({"a":1})"));
  const auto got = updates_.drain();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<context::update::TranscriptDetail>(got[0]).key, "Session assembly/t1");
}

}  // namespace
}  // namespace brenvik_agent_loop::standard::transcript_detail
