/*
 * Builds the JSON records that describe a single model request and sends them through the loop
 * context as transcript updates. A finished or failed request enters by completed or failed, which
 * build a record on a shared provider and model header and hand it to publish. On the failing path
 * the provider error is first reduced to a short kind, with an HTTP status and retry delay where
 * the error carries them. Nothing is stored between calls, so the caller must supply the same
 * request id, and for failures the start time, that belong to the request.
 */
#include "brenvik_agent_loop/standard/transcript_detail.hpp"

#include <brenvik_provider/language_model.hpp>
#include <ostrel_http/error.hpp>

namespace brenvik_agent_loop::standard::transcript_detail {

namespace {

namespace json = platform::json;
using brenvik_provider::error::ProviderError;

// The kind views point at string literals chosen in classify and transport_failure, so they stay
// valid after the struct is gone. A kind built at run time would break that.
struct Failure {
  std::string_view kind;
  json::Value status;               // null or the HTTP status
  json::Value retry_after_seconds;  // null or whole seconds
};

// "timeout" when the transport error under a send failure was a time-out.
std::string_view transport_failure(const platform::Error& error) {
  // Without an HttpError among the causes the answer is "connection", so a failure of another type
  // is not reported as a time-out.
  const auto* http = error.find_cause<ostrel_http::HttpError>();
  return http != nullptr && http->timed_out ? "timeout" : "connection";
}

// Several provider kinds share one transcript kind, and the default turns any unlisted kind into
// "provider_error". A new provider kind therefore still gives a record, but needs its own case
// here to be told apart.
Failure classify(const ProviderError& error) {
  using K = ProviderError::Kind;
  switch (error.kind()) {
    case K::kRequestFailed:
      return {transport_failure(error.get<ProviderError::RequestFailed>()->error), nullptr, nullptr};
    case K::kRequestNotSent:
      return {transport_failure(error.get<ProviderError::RequestNotSent>()->error), nullptr, nullptr};
    case K::kMissingApiKey:
    case K::kInvalidApiKey:
      return {"authentication", nullptr, nullptr};
    case K::kRateLimited: {
      const auto& retry = error.get<ProviderError::RateLimited>()->retry_after;
      // A retry delay of 30 seconds gives status 429 with 30; a limit without a delay gives 429
      // with null.
      return {"rate_limited", 429, retry ? json::Value(retry->count()) : json::Value(nullptr)};
    }
    case K::kContextLengthExceeded:
      return {"context_length", nullptr, nullptr};
    case K::kContentFiltered:
      return {"content_filtered", nullptr, nullptr};
    case K::kStreamInterrupted:
    case K::kStreamCut:
      return {"stream_interrupted", nullptr, nullptr};
    case K::kCancelled:
      return {"cancelled", nullptr, nullptr};
    case K::kApiError:
      // Here the status comes from the error itself, unlike the fixed 429 above.
      return {"http_error", error.get<ProviderError::ApiError>()->status, nullptr};
    default:
      return {"provider_error", nullptr, nullptr};
  }
}

json::Object header(const context::LoopContext& context) {
  json::Object out;
  out.insert_or_assign("provider", std::string(context.provider->provider_id()));
  out.insert_or_assign("model", context.provider->model_info().id);
  return out;
}

}  // namespace

// The key joins category and id, so "Session assembly" and "r1" give "Session assembly/r1".
// Records of one request in different categories thus keep separate keys.
void publish(const context::LoopContext& context, std::string_view id, std::string_view category,
             json::Value detail) {
  std::string key(category);
  key += '/';
  key += id;
  context.send_update(context::update::TranscriptDetail{std::move(key), std::string(category), std::move(detail)});
}

json::Value completed_record(const context::LoopContext& context, std::uint64_t elapsed_ms, std::string_view finish,
                             const StepUsage& usage, std::optional<std::string_view> served_by) {
  json::Object out = header(context);
  out.insert_or_assign("elapsed_ms", elapsed_ms);
  out.insert_or_assign("finish", finish);
  json::Object tokens;
  // The per-direction flag wins, and the general one decides when it is unset. With reported true
  // and no input flag, an input of 0 is written as 0; with an input flag of false the entry is
  // left out.
  if (usage.input_reported.value_or(usage.reported)) tokens.insert_or_assign("input_tokens", usage.input);
  if (usage.output_reported.value_or(usage.reported)) tokens.insert_or_assign("output_tokens", usage.output);
  // Cache and reasoning counts have no such test here, so a zero is simply left out.
  if (usage.cache_read != 0) tokens.insert_or_assign("cache_read_tokens", usage.cache_read);
  if (usage.cache_write != 0) tokens.insert_or_assign("cache_write_tokens", usage.cache_write);
  if (usage.reasoning != 0) tokens.insert_or_assign("reasoning_tokens", usage.reasoning);
  out.insert_or_assign("tokens", std::move(tokens));
  out.insert_or_assign("served_by", served_by ? json::Value(*served_by) : json::Value(nullptr));
  return out;
}

json::Value failed_record(const context::LoopContext& context, platform::async::SteadyTime start,
                          const ProviderError& error, const platform::async::Clock& clock) {
  const auto elapsed = clock.now() - start;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto sub_second = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  // Whole seconds and the rest are converted apart, and parts of a millisecond are dropped:
  // 2.345678901 s gives 2 * 1000 + 345 = 2345. A zero or negative span gives 0, since a negative
  // count would wrap when cast to unsigned.
  const std::uint64_t elapsed_ms = elapsed.count() <= 0 ? 0
                                       : static_cast<std::uint64_t>(seconds.count()) * 1000 +
                                             static_cast<std::uint64_t>(sub_second.count()) / 1'000'000;
  Failure failure = classify(error);
  json::Object out = header(context);
  out.insert_or_assign("elapsed_ms", elapsed_ms);
  out.insert_or_assign("failure", failure.kind);
  // Both this key and the status are written even when null, so the fields of a failure record do
  // not depend on its kind.
  out.insert_or_assign("retry_after_seconds", std::move(failure.retry_after_seconds));
  out.insert_or_assign("status", std::move(failure.status));
  return out;
}

void completed(const context::LoopContext& context, std::string_view request_id, std::uint64_t elapsed_ms,
               std::string_view finish, const StepUsage& usage, std::optional<std::string_view> served_by) {
  publish(context, request_id, kNetwork, completed_record(context, elapsed_ms, finish, usage, served_by));
}

void failed(const context::LoopContext& context, std::string_view request_id, platform::async::SteadyTime start,
            const ProviderError& error, const platform::async::Clock& clock) {
  publish(context, request_id, kNetwork, failed_record(context, start, error, clock));
}

}  // namespace brenvik_agent_loop::standard::transcript_detail
