/*
 * Turns a memory request into what the model connection takes, and turns what comes back, errors
 * and catalogue entries, into the memory engine's own types. Both request entry points run one
 * template, where the constness of the argument decides between copying and moving the large
 * fields. Errors go through one switch on their kind: transport failures branch further on the
 * HTTP cause, API errors on the status code. The logging variant writes its warning first and then
 * hands the error to that same switch. The functions keep no state between calls.
 */
#include "memory_provider_ostrel/mapping.hpp"

#include <string>
#include <type_traits>
#include <utility>

#include <memory_llm/message_projection.hpp>
#include <ostrel_http/error.hpp>
#include <platform/log/log.hpp>

namespace memory_provider_ostrel::mapping {

namespace json = platform::json;
using brenvik_provider::error::ProviderError;
using memory_llm::LlmError;

namespace {

const platform::log::Logger kLog{"memory_provider_ostrel::mapping"};

// The match is exact, so "High" or an empty effort gives no typed value. That isn't an error: a
// non-empty effort still travels as text in the provider options.
std::optional<brenvik_message::inference::ReasoningEffort> typed_effort(std::string_view effort) {
  using brenvik_message::inference::ReasoningEffort;
  if (effort == "low") return ReasoningEffort::Low;
  if (effort == "medium") return ReasoningEffort::Medium;
  if (effort == "high") return ReasoningEffort::High;
  return std::nullopt;
}

// The HTTP client's failure, by its phase and time-out flag.
LlmError http_failure(const platform::Error& carried) {
  // Null when the error carries no HttpError among its causes; each test below checks for that,
  // and such an error ends at the general text.
  const auto* http = carried.find_cause<ostrel_http::HttpError>();
  // Tested first, so a failure flagged both as a time-out and as a connect failure gets the
  // time-out text.
  if (http != nullptr && http->is_timeout()) {
    return LlmError::unavailable("The ostrel service did not answer in time. Try again.");
  }
  if (http != nullptr && http->is_connect()) {
    return LlmError::unavailable("Could not reach the ostrel service. Check your connection and try again.");
  }
  if (http != nullptr && (http->is_body() || http->kind == ostrel_http::HttpError::Kind::kDecode)) {
    return LlmError::unavailable("The connection to the ostrel service dropped mid-reply. Try again.");
  }
  return LlmError::unavailable("The request to the ostrel service failed. Try again.");
}

}  // namespace

namespace {

using memory_llm::message_projection::take;

// With a non-const request its messages, system text, schema and tools are
// moved out; the fields read after the mapping stay.
template <class Request>
tl::expected<Mapped, LlmError> map_request(Request& request) {
  // The branch is chosen at compile time. In the moving case the messages are handed over even if
  // projection then fails, while system text, schema and tools are still untouched at that point.
  auto messages = [&] {
    if constexpr (std::is_const_v<Request>) return memory_llm::message_projection::project_all(request.messages);
    else return memory_llm::message_projection::project_all(std::move(request.messages));
  }();
  if (!messages) return tl::unexpected(std::move(messages.error()));

  json::Object provider_options;
  provider_options.reserve(3);
  provider_options.insert_or_assign("require_completion", true);
  // Copied rather than taken, because the typed effort is read from the same field further down.
  // An empty effort leaves the key out altogether.
  if (!request.effort.empty()) provider_options.insert_or_assign("reasoning_effort", request.effort);
  if (request.json_schema) {
    json::Object schema;
    schema.reserve(3);
    // The name is copied, so it stays in the request in both variants. Without one, the format
    // reads {"type":"json_schema","json_schema":{"name":"response","strict":true,"schema":...}}.
    schema.insert_or_assign("name", request.schema_name ? *request.schema_name : std::string("response"));
    schema.insert_or_assign("strict", true);
    schema.insert_or_assign("schema", take(*request.json_schema));
    json::Object format;
    format.reserve(2);
    format.insert_or_assign("type", "json_schema");
    format.insert_or_assign("json_schema", std::move(schema));
    provider_options.insert_or_assign("response_format", std::move(format));
  }

  Mapped out;
  out.messages = std::move(*messages);
  auto& options = out.options;
  // `auto&` carries the request's constness to each tool, which lets `take` move from a mutable
  // request. The request's tool list keeps its length even then; only the contents of its entries
  // go.
  for (auto& tool : request.tools) {
    options.tools.push_back({take(tool.name), take(tool.description), take(tool.parameters)});
  }
  options.system = take(request.system);
  options.request_options = json::Value(std::move(provider_options));
  // With "medium" the effort is sent both as text and as the typed value; with a word outside the
  // three known ones, only as text.
  options.reasoning_effort = typed_effort(request.effort);
  // The conversation core's defaults for a generation, stated here because
  // the options record leaves them unset.
  options.temperature = 0.6f;
  options.top_p = 0.95f;
  options.presence_penalty = 0.0f;
  options.max_tokens = 8192;
  return out;
}

}  // namespace

tl::expected<Mapped, LlmError> request(const memory_llm::LlmRequest& request) { return map_request(request); }

tl::expected<Mapped, LlmError> take_request(memory_llm::LlmRequest& request) { return map_request(request); }

std::string_view kind_name(const ProviderError& error) {
  using Kind = ProviderError::Kind;
  // There is no default label, so a compiler that warns about unhandled enumerators can point out
  // a new kind. The return after the switch covers a value matching no case.
  switch (error.kind()) {
    case Kind::kRequestFailed: return "request_failed";
    case Kind::kRequestNotSent: return "request_not_sent";
    case Kind::kInvalidResponse: return "invalid_response";
    case Kind::kModelNotFound: return "model_not_found";
    case Kind::kMissingApiKey: return "missing_api_key";
    case Kind::kInvalidApiKey: return "invalid_api_key";
    case Kind::kRateLimited: return "rate_limited";
    case Kind::kContextLengthExceeded: return "context_length_exceeded";
    case Kind::kContentFiltered: return "content_filtered";
    case Kind::kStreamInterrupted: return "stream_interrupted";
    case Kind::kStreamCut: return "stream_cut";
    case Kind::kCancelled: return "cancelled";
    case Kind::kJson: return "json";
    case Kind::kInvalidUrl: return "invalid_url";
    case Kind::kIo: return "io";
    case Kind::kInternal: return "internal";
    case Kind::kApiError: return "api_error";
  }
  return "internal";
}

LlmError error(ProviderError error) {
  using Kind = ProviderError::Kind;
  switch (error.kind()) {
    // The payload is dereferenced without a null check, relying on `kind()` and `get` agreeing
    // about which alternative is held.
    case Kind::kRequestFailed: return http_failure(error.get<ProviderError::RequestFailed>()->error);
    case Kind::kRequestNotSent: return http_failure(error.get<ProviderError::RequestNotSent>()->error);
    case Kind::kInvalidResponse:
    case Kind::kJson: return LlmError::invalid_output("Provider returned an invalid response");
    case Kind::kModelNotFound:
    case Kind::kContextLengthExceeded:
    case Kind::kContentFiltered: return LlmError::rejected("Provider rejected the request");
    case Kind::kMissingApiKey:
    case Kind::kInvalidApiKey: return LlmError::auth("Provider authentication is required");
    case Kind::kRateLimited:
      return LlmError::unavailable("The ostrel service is busy (rate limited). Try again in a minute.");
    case Kind::kStreamInterrupted:
    case Kind::kStreamCut: return LlmError::unavailable("The reply was cut off part-way. Try again.");
    case Kind::kCancelled: return LlmError::unavailable("The request was cancelled");
    case Kind::kIo: return LlmError::unavailable("The connection to the ostrel service dropped. Try again.");
    case Kind::kInvalidUrl:
    case Kind::kInternal: return LlmError::unavailable("Provider request could not complete");
    case Kind::kApiError: {
      std::uint16_t status = error.get<ProviderError::ApiError>()->status;
      // The single codes 401, 403, 402 and 429 must come before the 4xx range, which would
      // otherwise turn them into a plain rejection. A 404 passes them all and is rejected by the
      // range.
      if (status == 401 || status == 403) return LlmError::auth("Provider authentication is required");
      if (status == 402) {
        return LlmError::rejected("You're out of credits. Top up your ostrel account to keep chatting.");
      }
      if (status == 429) {
        return LlmError::unavailable("The ostrel service is busy (rate limited). Try again in a minute.");
      }
      if (status >= 400 && status <= 499) return LlmError::rejected("Provider rejected the request");
      // No upper bound: 503 gives "(HTTP 503)" in the text, and so would 600.
      if (status >= 500) {
        return LlmError::unavailable("The ostrel service had a server error (HTTP " + std::to_string(status) +
                                     "). Try again shortly.");
      }
      // Reached only by statuses below 400, such as 302.
      return LlmError::unavailable("Provider request could not complete");
    }
  }
  return LlmError::unavailable("Provider request could not complete");
}

LlmError logged(std::string_view stage, std::string_view model, std::string_view message, ProviderError provider) {
  // `api` points into `provider`, so it is used only before the move at the end.
  if (const auto* api = provider.get<ProviderError::ApiError>()) {
    kLog.warn(message, {{"stage", stage}, {"model", model}, {"kind", kind_name(provider)}, {"status", api->status}});
  } else {
    kLog.warn(message, {{"stage", stage}, {"model", model}, {"kind", kind_name(provider)}});
  }
  // `message` goes to the log alone; the returned error's text comes from the mapping.
  return error(std::move(provider));
}

memory_llm::ModelInfo catalog(models_api::openai_compat::OpenAIModel entry) {
  memory_llm::ModelInfo info;
  // Copied before the next line moves the same string into the name; in the opposite order the id
  // would be lost.
  info.id = entry.id;
  info.name = std::move(entry.id);
  if (entry.context_window) info.context_window = *entry.context_window;
  // Read before the next line moves the effort list out of the same options. An empty string
  // stands for no lowest effort.
  info.lowest_reasoning_effort = entry.inference_options.lowest_reasoning_effort().value_or("");
  info.reasoning_efforts = std::move(entry.inference_options.reasoning_efforts);
  return info;
}

}  // namespace memory_provider_ostrel::mapping
