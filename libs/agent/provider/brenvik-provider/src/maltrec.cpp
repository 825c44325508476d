/*
 * Sends chat requests to Maltrec and returns the answer as a stream. The public factories meet in
 * `build`, which checks the key and base URL before it makes a client that carries the credential.
 * `generate` turns messages and options into a JSON body, posts it and passes an accepted response
 * to `hosted_answer_stream`. The `native` flag, fixed at creation, goes into the client's setup
 * and selects how send failures and refused responses are reported.
 */
#include "brenvik_provider/maltrec.hpp"

#include "brenvik_message/chat_message_wire.hpp"
#include "brenvik_provider/chat_completion_wire.hpp"
#include "brenvik_provider/connectivity.hpp"
#include "brenvik_provider/maltrec/models.hpp"
#include "brenvik_provider/native_endpoint.hpp"
#include "error_body.hpp"
#include "platform/json/write.hpp"
#include "platform/log/log.hpp"
#include "platform/log/span.hpp"
#include "request_options.hpp"

namespace brenvik_provider::maltrec {
namespace {

const platform::log::Logger kLog{"brenvik_provider::maltrec"};

namespace json = platform::json;
namespace wire = chat_completion_wire;
using brenvik_message::model::ModelInfo;
using error::ProviderError;
using platform::async::CancellationToken;

constexpr std::string_view kProviderId = "maltrec";

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// How a failed send is reported: certainly unsent or not on the native
// route, a plain provider error elsewhere.
ProviderError send_failure(const ostrel_http::HttpError& failure, bool native) {
  kLog.warn("Maltrec request was not sent", {{"timeout", failure.is_timeout()},
                                             {"connect", failure.is_connect()},
                                             {"builder", failure.is_builder()},
                                             {"error", failure.message()}});
  if (!native) return ProviderError::internal(failure.message());
  // Only a request that certainly never left gets `RequestNotSent`. In any other case the server
  // may have received it, so the caller must be able to tell the two apart.
  if (ostrel_http::native_watch::definitely_unsent(failure, true)) return ProviderError::RequestNotSent{failure.to_error()};
  return ProviderError::RequestFailed{failure.to_error()};
}

}  // namespace

MaltrecProvider::MaltrecProvider(std::string base_url, ModelInfo model, ostrel_http::Client client, bool native)
    : base_url_(std::move(base_url)), model_(std::move(model)), client_(std::move(client)), native_(native) {}

ProviderResult MaltrecProvider::build(std::string_view api_key, ModelInfo model, std::string_view base_url,
                                      bool native) {
  // Tested before the "Bearer " prefix is added, because the credential is never empty after that.
  if (api_key.empty()) return tl::unexpected(ProviderError::InvalidApiKey{std::string(kProviderId)});
  ostrel_http::Headers headers;
  headers.set("content-type", "application/json");
  std::string credential = "Bearer " + std::string(api_key);
  // A key that cannot stand in a header is reported as an invalid key here, not as a client
  // failure later.
  if (!ostrel_http::valid_header_value(credential)) {
    return tl::unexpected(ProviderError::InvalidApiKey{std::string(kProviderId)});
  }
  headers.set("authorization", credential);
  // Slashes are removed before the check, so the text that is validated is the same text that is
  // stored and used.
  std::string base = without_trailing_slashes(base_url);
  // Every request carries the key: only https or an exact loopback host.
  if (auto allowed = registry::native_endpoint::validate_native_endpoint(base); !allowed) {
    return tl::unexpected(ProviderError::internal(allowed.error().message()));
  }
  // The headers move into the client, which is why `generate` sets no authorization of its own.
  auto client = connectivity::client(std::move(headers), native);
  if (!client) return tl::unexpected(std::move(client.error()));
  return std::make_shared<const MaltrecProvider>(std::move(base), std::move(model), std::move(*client), native);
}

ProviderResult MaltrecProvider::create(std::string_view api_key, ModelInfo model) {
  return build(api_key, std::move(model), kApiBaseUrl, false);
}

ProviderResult MaltrecProvider::with_base_url(std::string_view api_key, ModelInfo model, std::string_view base_url) {
  return build(api_key, std::move(model), base_url, false);
}

ProviderResult MaltrecProvider::native(std::string_view api_key, ModelInfo model,
                                       std::optional<std::string_view> base_url) {
  return build(api_key, std::move(model), base_url.value_or(kApiBaseUrl), true);
}

// Ids are matched exactly. An unknown id is a successful result with an empty optional, not an
// error.
WithModelResult MaltrecProvider::with_model(std::string_view model_id) const {
  std::optional<ModelInfo> hosted;
  if (model_id == "ostrel/tarvane") hosted = models::ostrel_tarvane();
  if (model_id == "ostrel/pennox") hosted = models::ostrel_pennox();
  if (!hosted) return std::optional<LanguageModelHandle>();
  // The new provider shares this one's base URL, client and route, so the key is not needed again.
  return std::optional<LanguageModelHandle>(
      std::make_shared<const MaltrecProvider>(base_url_, std::move(*hosted), client_, native_));
}

GenerateResult MaltrecProvider::generate(std::vector<brenvik_message::conversation::Message> messages,
                                         brenvik_message::inference::GenerateOptions options,
                                         const CancellationToken& token) const {
  // The whole request runs in the "generate" span; the count is of the
  // messages given, before any system message is added.
  const platform::log::Span span =
      platform::log::Span::open(platform::log::Level::kInfo, kLog.target(), "generate", {"model", "num_messages"},
                                {{"model", model_.id}, {"num_messages", static_cast<std::uint64_t>(messages.size())}});
  // Must stay a named local: a temporary would leave the span at once, and the log lines below
  // would fall outside it.
  const platform::log::Span::Entered entered = span.enter();
  // Has to be worked out before `messages` is moved from below.
  const std::optional<brenvik_message::inference::ToolChoice> choice = options.effective_tool_choice(messages);
  const std::string url = base_url_ + "/v1/chat/completions";
  kLog.debug("Sending request to Maltrec", {{"url", url}, {"model", model_.id}});

  auto wire_messages = brenvik_message::chat_message_wire::convert_messages(std::move(messages), options.system);
  const wire::ChatRequest request =
      wire::ChatRequest::streaming(model_.id, std::move(wire_messages), wire::tool_entries(options.tools), options);
  json::Value value = request.to_value();
  // Replaces whatever `to_value` stored under "tools". With no tools given, the value stays as
  // `to_value` made it.
  if (!options.tools.empty()) value.object().insert_or_assign("tools", json::Array(wire::tool_entries(options.tools)));
  if (choice) value.object().insert_or_assign("tool_choice", brenvik_message::inference::to_json(*choice));
  std::string body = json::to_text(value);
  // Logs the size only, which keeps the conversation text out of the log.
  if (kLog.enabled(platform::log::Level::kTrace)) kLog.trace("Request body", {{"body_bytes", body.size()}});

  auto response = client_.execute(ostrel_http::Request::post(url).json(std::move(body)), token);
  if (!response) {
    // Cancellation is sorted out first, so `send_failure` neither logs it as a warning nor reports
    // it as a provider error.
    if (response.error().is_cancelled()) return tl::unexpected(ProviderError::Cancelled{});
    return tl::unexpected(send_failure(response.error(), native_));
  }

  ostrel_http::Response answer = std::move(*response);
  if (native_) {
    // The response is moved in and comes back only when accepted, so `answer` must be assigned
    // again before it is streamed.
    auto accepted = wire::check_response(std::move(answer), true, "", "", token);
    if (!accepted) return tl::unexpected(std::move(accepted.error()));
    answer = std::move(*accepted);
  } else if (const std::uint16_t status = answer.status(); status < 200 || status > 299) {
    std::string text = detail::read_error_body(answer, token);
    // A cancelled read also yields empty text, so only the token shows the difference. Without
    // this test a cancelled call would be reported as an API error with no detail.
    if (token.is_cancelled()) return tl::unexpected(ProviderError::Cancelled{});
    kLog.warn("Maltrec API error", {{"status", static_cast<unsigned>(status)}, {"error", text}});
    return tl::unexpected(ProviderError::ApiError{status, "Maltrec API error: " + text});
  }
  return wire::hosted_answer_stream(std::move(answer), token, detail::requires_completion(options));
}

}  // namespace brenvik_provider::maltrec
