// Request mapping, the error table and catalogue entries.
#include <gtest/gtest.h>

#include <memory_provider_ostrel/mapping.hpp>
#include <ostrel_http/error.hpp>
#include <platform/json/write.hpp>
#include <platform/log/log.hpp>

#include "adapter_support.hpp"

namespace memory_provider_ostrel {
namespace {

namespace json = platform::json;
using brenvik_message::inference::ReasoningEffort;
using brenvik_provider::error::ProviderError;
using memory_llm::LlmError;
using testing_adapter::hello_request;

// Expected JSON in this file is compared as text, so member order and spacing count as well as
// content.
std::string compact(const json::Value& value) { return json::to_text(value); }

// The effort travels two ways: as the caller's own string inside request_options, and as a typed
// value only when the spelling is recognised. "low" gives both, "Low" gives the string alone, and
// "" gives neither.
TEST(Mapping, ProviderOptionsAndTypedEffort) {
  const struct {
    std::string_view name;
    std::string effort;
    // Separate from the schema flag so that a name without a schema and a schema without a name
    // can each be tried.
    std::optional<std::string> schema_name;
    bool schema;
    std::string_view options;
    // Empty when the effort string has no typed counterpart, even if the string itself is still
    // sent.
    std::optional<ReasoningEffort> typed;
  } cases[] = {
      {"low", "low", std::nullopt, false, R"({"require_completion":true,"reasoning_effort":"low"})",
       ReasoningEffort::Low},
      {"capitalised is sent as given, untyped", "Low", std::nullopt, false,
       R"({"require_completion":true,"reasoning_effort":"Low"})", std::nullopt},
      {"empty sends neither", "", std::nullopt, false, R"({"require_completion":true})", std::nullopt},
      {"high", "high", std::nullopt, false, R"({"require_completion":true,"reasoning_effort":"high"})",
       ReasoningEffort::High},
      {"schema without a name is called response", "medium", std::nullopt, true,
       R"({"require_completion":true,"reasoning_effort":"medium","response_format":{"type":"json_schema",)"
       R"("json_schema":{"name":"response","strict":true,"schema":{"type":"object"}}}})",
       ReasoningEffort::Medium},
      {"a name without a schema sends no format", "", std::string("turn_summaries"), false,
       R"({"require_completion":true})", std::nullopt},
      {"named schema", "", std::string("turn_summaries"), true,
       R"({"require_completion":true,"response_format":{"type":"json_schema",)"
       R"("json_schema":{"name":"turn_summaries","strict":true,"schema":{"type":"object"}}}})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = hello_request("m", c.effort);
    request.schema_name = c.schema_name;
    // Without this the schema stays unset, and then no response_format is expected whatever the
    // name says.
    if (c.schema) request.json_schema = json::parse(R"({"type":"object"})").value();
    auto mapped = mapping::request(request);
    // Fatal on purpose, because the next lines dereference mapped. A failing row therefore also
    // ends the rows after it.
    ASSERT_TRUE(mapped);
    // The order is fixed as require_completion, then reasoning_effort, then response_format. An
    // effort or format that is not wanted is left out entirely rather than written as null or "".
    EXPECT_EQ(compact(*mapped->options.request_options), c.options);
    EXPECT_EQ(mapped->options.reasoning_effort, c.typed);
  }
}

TEST(Mapping, MessagesToolsSystemAndDefaults) {
  auto request = hello_request();
  // Set to an empty string rather than left unset, since the mapping has to keep the two apart.
  request.system = "";
  request.tools = {{"search", "finds things", json::parse(R"({"type":"object"})").value()}};
  auto mapped = mapping::request(request);
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->options.system, std::optional<std::string>("")) << "an empty system prompt is still passed";
  ASSERT_EQ(mapped->options.tools.size(), 1u);
  EXPECT_EQ(mapped->options.tools[0].name, "search");
  EXPECT_EQ(mapped->options.tools[0].description, "finds things");
  // Offering a tool does not by itself force or forbid its use, so the choice stays unset.
  EXPECT_FALSE(mapped->options.tool_choice);
  // The f suffix matters here and below: 0.6f and the double 0.6 are different values, and the
  // comparison is exact.
  EXPECT_EQ(mapped->options.temperature, 0.6f);
  EXPECT_EQ(mapped->options.top_p, 0.95f);
  EXPECT_EQ(mapped->options.presence_penalty, 0.0f);
  EXPECT_EQ(mapped->options.max_tokens, 8192u);
  // Still one message although a system prompt was set: the prompt travels in the options and is
  // not added to the list.
  ASSERT_EQ(mapped->messages.size(), 1u);
  EXPECT_EQ(mapped->messages[0].text(), "hello");

  // The request that just mapped well gains one tool result without a call ID, so that message is
  // the only possible cause of the refusal. The mapping fails as a whole instead of dropping the
  // message.
  request.messages.push_back({memory_llm::Role::Tool, "result", {}, std::nullopt, std::nullopt});
  auto refused = mapping::request(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), LlmError::rejected("Tool result is missing its call ID"));
}

// Builds the transport failures for the table below. The kind and the time-out flag go into the
// HTTP error, while sent picks the provider error wrapped around it, so a row can vary each on its
// own.
ProviderError http(ostrel_http::HttpError::Kind kind, bool timed_out, bool sent) {
  ostrel_http::HttpError error;
  error.kind = kind;
  error.timed_out = timed_out;
  // Every row carries this same wording. The "connect" row has timed_out false and must still map
  // to the unreachable text, which a search for "timed out" would get wrong.
  error.detail = "Could not connect: timed out";  // the text never decides
  // The HTTP error is now inside a general platform error, and the mapping has to find it there.
  // The row built from Error::text has none to find and gets the general failure text.
  auto carried = platform::Error::from(error);
  if (sent) return ProviderError::RequestFailed{carried};
  return ProviderError::RequestNotSent{carried};
}

// Transport errors are decided by the time-out flag first and the HTTP kind second. API errors go
// by status: 401 and 403 are auth, 402 and 429 have their own texts, other 4xx such as 404 and 499
// are rejected, 503 names its number, and 302 falls through to the general text.
TEST(Mapping, ErrorTable) {
  using Kind = LlmError::Kind;
  using H = ostrel_http::HttpError::Kind;
  const std::string timeout = "The ostrel service did not answer in time. Try again.";
  const std::string unreachable = "Could not reach the ostrel service. Check your connection and try again.";
  const std::string dropped = "The connection to the ostrel service dropped mid-reply. Try again.";
  const std::string failed = "The request to the ostrel service failed. Try again.";
  // Shared by the RateLimited error and a plain 429, so the user reads the same advice whichever
  // form the provider reports.
  const std::string busy = "The ostrel service is busy (rate limited). Try again in a minute.";
  // The same words for a missing model, an overlong context and filtered content; the details held
  // in those errors do not reach the user.
  const std::string rejected = "Provider rejected the request";
  const std::string incomplete = "Provider request could not complete";
  const std::string auth = "Provider authentication is required";
  const struct {
    std::string_view name;
    ProviderError error;
    // Checked apart from the text because many rows share kUnavailable and differ only in wording.
    Kind kind;
    std::string text;
  } cases[] = {
      {"time-out wins over the phase", http(H::kConnect, true, true), Kind::kUnavailable, timeout},
      {"connect", http(H::kConnect, false, false), Kind::kUnavailable, unreachable},
      {"body", http(H::kBody, false, true), Kind::kUnavailable, dropped},
      {"decode", http(H::kDecode, false, true), Kind::kUnavailable, dropped},
      {"other phase", http(H::kRequest, false, true), Kind::kUnavailable, failed},
      {"no HTTP error inside", ProviderError::RequestFailed{platform::Error::text("x")}, Kind::kUnavailable, failed},
      {"invalid response", ProviderError::InvalidResponse{"x"}, Kind::kInvalidOutput,
       "Provider returned an invalid response"},
      {"json", ProviderError::Json{platform::Error::text("x")}, Kind::kInvalidOutput,
       "Provider returned an invalid response"},
      {"model not found", ProviderError::ModelNotFound{"p", "m"}, Kind::kRejected, rejected},
      {"context", ProviderError::ContextLengthExceeded{1, 2}, Kind::kRejected, rejected},
      {"filtered", ProviderError::ContentFiltered{"x"}, Kind::kRejected, rejected},
      {"missing key", ProviderError::MissingApiKey{"p"}, Kind::kAuth, auth},
      {"invalid key", ProviderError::InvalidApiKey{"p"}, Kind::kAuth, auth},
      {"rate limited", ProviderError::RateLimited{}, Kind::kUnavailable, busy},
      {"interrupted", ProviderError::StreamInterrupted{}, Kind::kUnavailable, "The reply was cut off part-way. Try again."},
      {"cut", ProviderError::StreamCut{"x"}, Kind::kUnavailable, "The reply was cut off part-way. Try again."},
      {"cancelled", ProviderError::Cancelled{}, Kind::kUnavailable, "The request was cancelled"},
      {"io", ProviderError::Io{platform::Error::text("x")}, Kind::kUnavailable,
       "The connection to the ostrel service dropped. Try again."},
      {"invalid url", ProviderError::InvalidUrl{platform::Error::text("x")}, Kind::kUnavailable, incomplete},
      {"internal", ProviderError::internal("x"), Kind::kUnavailable, incomplete},
      {"401", ProviderError::ApiError{401, "x"}, Kind::kAuth, auth},
      {"403", ProviderError::ApiError{403, "x"}, Kind::kAuth, auth},
      {"402", ProviderError::ApiError{402, "x"}, Kind::kRejected,
       "You're out of credits. Top up your ostrel account to keep chatting."},
      {"429", ProviderError::ApiError{429, "x"}, Kind::kUnavailable, busy},
      {"404", ProviderError::ApiError{404, "x"}, Kind::kRejected, rejected},
      {"499", ProviderError::ApiError{499, "x"}, Kind::kRejected, rejected},
      {"503", ProviderError::ApiError{503, "x"}, Kind::kUnavailable,
       "The ostrel service had a server error (HTTP 503). Try again shortly."},
      {"302", ProviderError::ApiError{302, "x"}, Kind::kUnavailable, incomplete},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapped = mapping::error(c.error);
    EXPECT_EQ(mapped.kind(), c.kind);
    EXPECT_EQ(mapped.message(), c.text);
  }
}

// The logging variant returns the same mapped error and also writes one warning per call.
TEST(Mapping, LoggedNamesTheKindAndTheStatusOnlyForApiErrors) {
  // Has to exist before the calls below, as it is what collects their records.
  platform::log::Capture capture;
  // The body text must stay out of both the returned message and the log line; the exact
  // comparisons below would fail if it leaked into either.
  auto first = mapping::logged("observer", "m1", "provider request failed", ProviderError::ApiError{503, "secret body"});
  auto second = mapping::logged("observer", "m1", "provider stream error", ProviderError::RateLimited{});
  EXPECT_EQ(first.message(), "The ostrel service had a server error (HTTP 503). Try again shortly.");
  EXPECT_EQ(second.kind(), LlmError::Kind::kUnavailable);
  auto records = capture.records();
  // Fatal, since the lines below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, platform::log::Level::kWarn);
  EXPECT_EQ(records[0].target, "memory_provider_ostrel::mapping");
  EXPECT_EQ(records[0].formatted(), "provider request failed stage=observer model=m1 kind=api_error status=503");
  // No status field at all here, although a 429 given as ApiError maps to the same user message.
  EXPECT_EQ(records[1].formatted(), "provider stream error stage=observer model=m1 kind=rate_limited");
}

TEST(Mapping, CatalogueEntry) {
  models_api::openai_compat::OpenAIModel entry;
  entry.id = "m1";
  entry.context_window = 128000;
  // "none" sits in the middle so that the expected last value, "none", cannot come from simply
  // taking the first or last effort.
  entry.inference_options.reasoning_efforts = {"low", "none", "high"};
  auto info = mapping::catalog(entry);
  // The ID fills both of the first two values, and the effort list keeps the order it came in.
  EXPECT_EQ(info, (memory_llm::ModelInfo{"m1", "m1", "", 128000, {"low", "none", "high"}, "none"}));

  models_api::openai_compat::OpenAIModel bare;
  bare.id = "m2";
  // With nothing but an ID, the context window stays unset rather than 0, and the last value is
  // empty because there is no effort to pick.
  EXPECT_EQ(mapping::catalog(bare), (memory_llm::ModelInfo{"m2", "m2", "", std::nullopt, {}, ""}));
}

}  // namespace
}  // namespace memory_provider_ostrel
