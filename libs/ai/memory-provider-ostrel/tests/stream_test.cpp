// The adapter over the real OpenAI-compatible provider and the scripted model
// server: streamed replies, their accounting, real failures and the bodies
// that go out.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <memory_provider_ostrel/provider.hpp>
#include <memory_llm/traced.hpp>
#include <platform/async/clock.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <testing_support/http_server.hpp>
#include <testing_support/model_server/answers.hpp>
#include <testing_support/raw_listener.hpp>

#include "adapter_support.hpp"

namespace memory_provider_ostrel {
namespace {

namespace answers = testing_support::model_server::answers;
namespace json = platform::json;
using memory_llm::LlmError;
using namespace testing_adapter;

// Gives each test its own scripted server and a model handle pointed at it. Tests queue replies on
// the server first, then call through bound().
class AdapterStream : public ::testing::Test {
 protected:
  // A fatal failure here makes the framework skip the test body, so tests can use both members
  // without checking them.
  void SetUp() override {
    server_ = testing_support::model_server::ModelServer::start();
    ASSERT_TRUE(server_);
    // The hosted service is a native route: refused statuses are not read.
    model_ = real_provider(server_->base_url(), true);
    ASSERT_TRUE(model_);
  }
  // Makes a new adapter on every call, all over the same model handle, so nothing kept in one
  // adapter carries over to the next call.
  OstrelProvider bound() const { return OstrelProvider({"ostrel", "acct-1"}, model_); }

  // Declared before the model handle so that it is destroyed after it; the handle holds this
  // server's address.
  std::unique_ptr<testing_support::model_server::ModelServer> server_;
  brenvik_provider::LanguageModelHandle model_;
};

// Joins whole copies of the bytes, so characters of several bytes stay intact. Zero times gives an
// empty string.
std::string repeated(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Each row scripts one streamed reply and checks the result together with the account logged for
// it. Filtered output, the token limit and bad tool arguments fail without an account, while a
// reply of reasoning alone fails but still logs one.
TEST_F(AdapterStream, ScriptedStreams) {
  struct Case {
    std::string_view name;
    std::vector<std::string> pieces;
    // When set, the whole error is compared, and text and tool_calls in the row are not looked at.
    std::optional<LlmError> error;
    std::string text;
    std::vector<memory_llm::ToolCall> tool_calls;
    // The reply account: message, and fields that must match; empty when none is logged.
    std::string_view account;
    // A subset: fields the row does not list are not checked. A value of "" means the field is
    // present and empty, not absent.
    std::map<std::string, std::string> fields;
  };
  // The character counts are code points, not bytes. "Héllo" is 5 characters in 6 bytes, and the
  // ten Japanese characters plus three clefs are 13 in 42 bytes. The long text repeats a piece of
  // 15 characters 40 times and adds "!", giving 601.
  const Case cases[] = {
      {"text with usage",
       {answers::text("Hél"), answers::text("lo"), answers::finish("stop"), answers::usage(3, 2, 1)},
       std::nullopt,
       "Héllo",
       {},
       "model reply streamed",
       {{"stage", "responder"}, {"model", "test-model"}, {"schema", ""}, {"finish", "EndTurn"},
        {"text_chars", "5"}, {"reasoning_chars", "0"}, {"tool_calls", "0"}}},
      {"characters of several bytes across words of eight",
       {answers::text("Grüße aus Köln, schön €"), answers::text("!"), answers::finish("stop")},
       std::nullopt,
       "Grüße aus Köln, schön €!",
       {},
       "model reply streamed",
       {{"finish", "EndTurn"}, {"text_chars", "24"}}},
      {"words of continuation bytes only",
       {answers::text("日本語のテキストです"), answers::text("𝄞𝄞𝄞"), answers::finish("stop")},
       std::nullopt,
       "日本語のテキストです𝄞𝄞𝄞",
       {},
       "model reply streamed",
       {{"finish", "EndTurn"}, {"text_chars", "13"}}},
      {"a long text of mixed widths",
       {answers::text(repeated("Grüße 日本 𝄞 abc ", 40)), answers::text("!"), answers::finish("stop")},
       std::nullopt,
       repeated("Grüße 日本 𝄞 abc ", 40) + "!",
       {},
       "model reply streamed",
       {{"finish", "EndTurn"}, {"text_chars", "601"}}},
      {"reasoning only",
       {answers::reasoning("hmm…"), answers::finish("stop")},
       LlmError::invalid_output("The model spent its whole reply thinking and wrote no answer"),
       "",
       {},
       "model reply has no text and no tool calls",
       {{"effort", ""}, {"finish", "EndTurn"}, {"reasoning_chars", "4"}, {"output_tokens", "0"}}},
      {"no deltas succeeds with empty text",
       {answers::finish("stop")},
       std::nullopt,
       "",
       {},
       "model reply has no text and no tool calls",
       {{"finish", "EndTurn"}, {"reasoning_chars", "0"}}},
      {"filtered", {answers::text("x"), answers::finish("content_filter")},
       LlmError::rejected("Model output was filtered"), "", {}, "", {}},
      {"length", {answers::text("x"), answers::finish("length")},
       LlmError::invalid_output("Model output exceeded its token limit"), "", {}, "", {}},
      {"arguments empty", {answers::tool_call(0, "c1", "f", ""), answers::finish("tool_calls")},
       LlmError::invalid_output("Tool arguments must be a JSON object"), "", {}, "", {}},
      {"arguments array", {answers::tool_call(0, "c1", "f", "[]"), answers::finish("tool_calls")},
       LlmError::invalid_output("Tool arguments must be a JSON object"), "", {}, "", {}},
      {"arguments number", {answers::tool_call(0, "c1", "f", "42"), answers::finish("tool_calls")},
       LlmError::invalid_output("Tool arguments must be a JSON object"), "", {}, "", {}},
      {"arguments object",
       {answers::tool_call(0, "c1", "f", "{}"), answers::finish("tool_calls")},
       std::nullopt,
       "",
       {memory_llm::ToolCall{"c1", "f", json::Object{}}},
       "model reply streamed",
       {{"finish", "ToolUse"}, {"tool_calls", "1"}, {"text_chars", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Queued before the call because the server can only answer with what has been scripted. One
    // reply per row keeps rows from using each other's.
    server_->enqueue_chat(answers::stream(c.pieces));
    // Created inside the loop so that a row sees only its own records and cannot match an account
    // from an earlier one.
    platform::log::Capture capture;
    RecordingObserver observer;
    auto result = bound().complete_streaming_checked(hello_request(), observer);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->text, c.text);
      EXPECT_EQ(result->tool_calls, c.tool_calls);
      EXPECT_EQ(result->model, "test-model");
      ASSERT_TRUE(result->completion);
      // Names the provider underneath, not the "ostrel" given in the binding.
      EXPECT_EQ(result->completion->provider, "openai-compatible");
    }
    const auto records = capture.records();
    const auto* account = find_record(records, "model reply streamed");
    // The account has two possible messages, so both are tried before deciding that none was
    // logged. The message itself is compared further down.
    if (!account) account = find_record(records, "model reply has no text and no tool calls");
    if (c.account.empty()) {
      EXPECT_EQ(account, nullptr) << "an end that fails at once reports no account";
      // There is no record whose fields could be checked, so the rest of the row is skipped.
      continue;
    }
    ASSERT_NE(account, nullptr);
    EXPECT_EQ(account->message, c.account);
    EXPECT_EQ(account->target, "memory_provider_ostrel");
    for (const auto& [key, value] : c.fields) {
      SCOPED_TRACE(key);
      // Guards the dereference below and tells a missing field apart from one with the wrong
      // value.
      ASSERT_NE(account->field(key), nullptr);
      EXPECT_EQ(*account->field(key), value);
    }
  }
}

TEST_F(AdapterStream, UsageAndEvidenceOfACompleteReply) {
  server_->enqueue_chat(answers::stream({answers::text("ok"), answers::finish("stop"), answers::usage(7, 5, 2)}));
  RecordingObserver observer;
  auto result = bound().complete_streaming_checked(hello_request(""), observer);
  ASSERT_TRUE(result) << result.error().message();
  // The three scripted numbers must come through in the same order. They arrive in a piece after
  // the finish, so the adapter has to keep reading past the finish reason.
  EXPECT_EQ(result->usage, (memory_llm::Usage{7, 5, 2}));
  EXPECT_EQ(result->completion->finish, brenvik_message::stream::FinishReason::EndTurn);
  // Round trip of what a journal stores.
  auto back = json::read_text<memory_llm::LlmResponse>(json::write_text(*result));
  ASSERT_TRUE(back);
  // Compares the whole response, so usage or completion evidence lost in writing or reading would
  // show up here.
  EXPECT_EQ(*back, *result);
}

// The tracing wrapper provides the "llm.call" span around the adapter's work. The test checks that
// the adapter's figures end up on that span and that its log record belongs to it.
TEST_F(AdapterStream, TheAccountLandsOnTheModelCallSpan) {
  server_->enqueue_chat(answers::stream({answers::reasoning("ab"), answers::text("c"), answers::finish("stop")}));
  platform::log::Capture capture;
  auto traced = std::make_shared<memory_llm::traced::TracedProvider>(
      "ostrel", std::make_shared<OstrelProvider>(brenvik_message::attempt_record::Binding{"ostrel", "a"}, model_));
  RecordingObserver observer;
  ASSERT_TRUE(traced->complete_streaming_checked(hello_request(), observer));
  auto span = capture.span("llm.call");
  ASSERT_TRUE(span);
  // Two characters of reasoning, "ab"; the answer text "c" is not counted in.
  EXPECT_EQ(*span->field("llm.reasoning_chars"), "2");
  EXPECT_EQ(*span->field("llm.finish"), "EndTurn");
  // Only its presence is checked, as the measured time differs from run to run.
  EXPECT_NE(span->field("llm.ttft_ms"), nullptr);
  const auto records = capture.records();
  const auto* account = find_record(records, "model reply streamed");
  ASSERT_NE(account, nullptr);
  // Equal IDs prove the record was written while the span was current, not before it opened or
  // after it closed.
  EXPECT_EQ(account->span, span->id);
}

// Follows the mapped options through the provider to the JSON the server receives, once with a
// typed effort and a schema, once with an effort that has no typed form.
TEST_F(AdapterStream, RecordedBodiesCarryEffortSchemaAndCompletion) {
  auto request = hello_request("test-model", "low");
  request.schema_name = "turn_summaries";
  request.json_schema = json::parse(R"({"type":"object"})").value();
  server_->enqueue_chat(answers::text_reply("{}"));
  ASSERT_TRUE(bound().complete(request));

  auto plain = hello_request("test-model", "Low");
  server_->enqueue_chat(answers::text_reply("x"));
  ASSERT_TRUE(bound().complete(plain));

  auto requests = server_->requests();
  // Requests are kept in the order they were made, so index 0 is the schema call and index 1 the
  // plain one.
  ASSERT_EQ(requests.size(), 2u);
  auto first = json::parse(requests[0].body).value();
  ASSERT_NE(first.find("reasoning_effort"), nullptr);
  EXPECT_EQ(first.find("reasoning_effort")->string(), "low");
  ASSERT_NE(first.find("response_format"), nullptr);
  EXPECT_EQ(json::to_text(*first.find("response_format")),
            R"({"type":"json_schema","json_schema":{"name":"turn_summaries","strict":true,"schema":{"type":"object"}}})");
  auto second = json::parse(requests[1].body).value();
  ASSERT_NE(second.find("reasoning_effort"), nullptr) << requests[1].body;
  // "Low" has no typed value, so it can reach the body only through the request options.
  EXPECT_EQ(second.find("reasoning_effort")->string(), "Low") << "sent as given";
  EXPECT_EQ(second.find("response_format"), nullptr);
  EXPECT_EQ(second.find("require_completion"), nullptr) << "an option for the provider, not the wire";
}

// Refusals that arrive before any stream starts. Each must become the right user error and leave
// one warning that can be found, and the server's own message "no" appears in none of the expected
// texts.
TEST_F(AdapterStream, RefusedStatuses) {
  const struct {
    int status;
    LlmError error;
    // False for 429 alone: that status is reported as a rate limit, whose warning carries no
    // status field, while the other rows keep their number.
    bool logs_status;
  } cases[] = {
      {401, LlmError::auth("Provider authentication is required"), true},
      {402, LlmError::rejected("You're out of credits. Top up your ostrel account to keep chatting."), true},
      {404, LlmError::rejected("Provider rejected the request"), true},
      {302, LlmError::unavailable("Provider request could not complete"), true},
      {429, LlmError::unavailable("The ostrel service is busy (rate limited). Try again in a minute."), false},
      {503, LlmError::unavailable("The ostrel service had a server error (HTTP 503). Try again shortly."), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    server_->enqueue_chat(testing_support::model_server::Reply::json(c.status, R"({"error":{"message":"no"}})"));
    platform::log::Capture capture;
    RecordingObserver observer;
    auto result = bound().complete_streaming_checked(hello_request(), observer);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    const auto records = capture.records();
    const auto* warning = find_record(records, "provider request failed");
    ASSERT_NE(warning, nullptr);
    EXPECT_EQ(warning->target, "memory_provider_ostrel::mapping");
    // Tests only whether the field exists, so the row's flag must match in both directions.
    EXPECT_EQ(warning->field("status") != nullptr, c.logs_status) << warning->formatted();
  }
}

TEST(AdapterFailures, ClosedPortAndCutBody) {
  // Kept as a local so that it lives through the call made to its port.
  testing_support::ClosedPort closed;
  OstrelProvider unreachable({"ostrel", "a"}, real_provider("http://127.0.0.1:" + std::to_string(closed.port())));
  auto refused = unreachable.complete(hello_request());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            LlmError::unavailable("Could not reach the ostrel service. Check your connection and try again."));

  auto server = testing_support::model_server::ModelServer::start();
  ASSERT_TRUE(server);
  // One piece of text and no finish reason, so the reply is incomplete even before the connection
  // is cut.
  auto cut = answers::stream({answers::text("partial")});
  cut.chunks.pop_back();  // no [DONE]
  // The connection breaks instead of ending normally, which is what makes this a dropped
  // connection rather than a short reply.
  cut.end = testing_support::model_server::Reply::End::kCut;
  server->enqueue_chat(std::move(cut));
  platform::log::Capture capture;
  OstrelProvider bound({"ostrel", "a"}, real_provider(server->base_url()));
  std::vector<std::string> seen;
  auto result = bound.complete_streaming(hello_request(), [&](std::optional<std::string_view> d) {
    // The sink can also be called without text, and that is skipped. Each piece is copied into a
    // string because the view need not outlive the callback.
    if (d) seen.emplace_back(*d);
  });
  ASSERT_FALSE(result);
  // This is the wording of the I/O row in the error table, not the "dropped mid-reply" text used
  // for HTTP body errors.
  EXPECT_EQ(result.error(), LlmError::unavailable("The connection to the ostrel service dropped. Try again."));
  EXPECT_EQ(seen, std::vector<std::string>{"partial"}) << "text before the cut reached the sink";
  const auto records = capture.records();
  EXPECT_NE(find_record(records, "provider stream error"), nullptr) << result.error().message();
}

// The server takes the request but holds its reply, so each call can end only through its deadline
// or its token. A hand-driven clock makes the 30 seconds pass at once.
TEST(AdapterFailures, HeldReplyEndsAtTheDeadlineOrOnCancel) {
  testing_support::HttpServer server;
  testing_support::Event release;
  testing_support::Reply held = testing_support::Reply::json("{}");
  held.hold = release;
  server.route("POST", "/chat/completions", held);
  // Drops the final slash from the base address, so that adding "/chat/completions" gives the
  // routed path and not one with a double slash.
  OstrelProvider bound({"ostrel", "a"}, real_provider(server.url("/").substr(0, server.url("/").size() - 1)));

  platform::async::ManualClock clock;
  // The outer optional shows whether the thread stored anything; the inner result shows whether
  // the call succeeded.
  std::optional<memory_llm::LlmResult> result;
  // The call blocks until the deadline, so it needs its own thread while this one moves the clock.
  std::thread caller([&] {
    result = bound.complete(hello_request(), platform::async::CancellationToken::none(),
                            platform::async::Deadline::after(clock, std::chrono::seconds(30)));
  });
  ASSERT_TRUE(server.wait_for_requests(1));
  // The clock may move only once the call is waiting on it. If it moved before the deadline was
  // made, the deadline would land at 60 seconds, which nothing here reaches, and the join would
  // hang.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(std::chrono::seconds(30));
  caller.join();
  ASSERT_TRUE(result && !*result);
  EXPECT_EQ(result->error(), LlmError::unavailable("The ostrel service did not answer in time. Try again."));

  platform::async::CancellationToken token;
  // Reuses result, which is fine because the first thread has been joined. No deadline is passed,
  // so the token is what ends this call.
  std::thread cancelled([&] { result = bound.complete(hello_request(), token); });
  // The count runs over the server's whole life, so 2 means that this second request has arrived
  // and the cancel meets a call already in flight.
  ASSERT_TRUE(server.wait_for_requests(2));
  token.cancel();
  cancelled.join();
  ASSERT_TRUE(result && !*result);
  // The old result also held an error, so the exact text is what proves that the second call
  // replaced it.
  EXPECT_EQ(result->error(), LlmError::unavailable("The request was cancelled"));
  // Lets the held replies go before the server is torn down at the end of the scope.
  release.set();
}

}  // namespace
}  // namespace memory_provider_ostrel
