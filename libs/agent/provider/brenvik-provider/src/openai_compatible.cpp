/*
 * Talks to an endpoint that speaks the OpenAI chat-completions form: it posts one streaming
 * request and returns the answer as a stream. `custom` and `native` share `custom_policy`, which
 * settles the URL and key, and `build`, which checks the headers and makes the client. The native
 * flag chosen there stays with the provider and decides whether requests pass admission, whether
 * the answer's bytes are watched and whether models can be listed. The const methods change no
 * member, so this state is fixed at construction.
 */
#include "brenvik_provider/openai_compatible.hpp"

#include "brenvik_message/chat_message_wire.hpp"
#include "brenvik_provider/chat_completion_wire.hpp"
#include "brenvik_provider/connectivity.hpp"
#include "brenvik_provider/native_endpoint.hpp"
#include "brenvik_provider/registry.hpp"
#include "platform/log/log.hpp"
#include "platform/log/span.hpp"
#include "platform/text/utf8.hpp"
#include "request_options.hpp"

namespace brenvik_provider::openai_compatible {
namespace {

const platform::log::Logger kLog{"brenvik_provider::openai_compatible"};

using brenvik_message::model::ModelInfo;
using error::ProviderError;
using platform::async::CancellationToken;
namespace admission = ostrel_request_phases::admission;
namespace wire = chat_completion_wire;

constexpr std::string_view kProviderId = "openai-compatible";

// Lets `generate` append "/chat/completions" without doubling the slash: "host/v1//" is kept as
// "host/v1".
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A failed wait for the headers as the provider reports it.
ProviderError send_failure(const ostrel_http::native_watch::WatchError& failure, bool native) {
  // Handled first because `transport()` is dereferenced unchecked below.
  if (failure.is_interrupted()) return ProviderError::Io{ostrel_http::native_watch::io_error(failure).to_error()};
  const ostrel_http::HttpError& transport = *failure.transport();
  if (transport.is_cancelled()) return ProviderError::Cancelled{};
  // Only a request known not to have left is reported as unsent; other failures that are not
  // cancellations become RequestFailed, since the server may have received the request.
  if (ostrel_http::native_watch::definitely_unsent(transport, native)) {
    return ProviderError::RequestNotSent{transport.to_error()};
  }
  return ProviderError::RequestFailed{transport.to_error()};
}

}  // namespace

OpenAICompatibleProvider::OpenAICompatibleProvider(Parts parts)
    : base_url_(std::move(parts.base_url)),
      model_(std::move(parts.model)),
      authority_(std::move(parts.authority)),
      client_(std::move(parts.client)),
      native_(parts.native),
      settings_(std::move(parts.settings)) {}

// The headers are settled once here and handed to the client; `generate` adds no key of its own.
ProviderResult OpenAICompatibleProvider::build(OpenAICompatibleConfig config, bool native, RouteSettings settings) {
  ostrel_http::Headers headers;
  headers.set("content-type", "application/json");
  if (config.api_key) {
    std::string value = "Bearer " + *config.api_key;
    if (!ostrel_http::valid_header_value(value)) {
      return tl::unexpected(ProviderError::InvalidApiKey{std::string(kProviderId)});
    }
    headers.set("authorization", value);
  }
  for (const auto& [name, value] : config.extra_headers) {
    if (!ostrel_http::valid_header_name(name)) {
      return tl::unexpected(ProviderError::internal("Invalid header name: invalid HTTP header name"));
    }
    if (!ostrel_http::valid_header_value(value)) {
      return tl::unexpected(ProviderError::internal("Invalid header value: failed to parse header value"));
    }
    headers.set(name, value);
  }
  // Trimmed before the endpoint check, so the URL that is checked is the one stored and used
  // later.
  std::string base_url = without_trailing_slashes(std::move(config.base_url));

  std::optional<admission::CredentialAuthority> authority;
  // Looks at the header rather than at `config.api_key`, so an authorization value from
  // `extra_headers` is held to the same endpoint rules. Without one, `authority_` stays empty and
  // `generate` asks for unidentified admission.
  if (native && headers.contains("authorization")) {
    // A native route sends its key only where the native endpoint rules allow.
    if (auto allowed = registry::native_endpoint::validate_native_endpoint(base_url); !allowed) {
      return tl::unexpected(ProviderError::internal(allowed.error().message()));
    }
    authority = admission::derive("configured", std::nullopt);
  }
  auto client = connectivity::client(std::move(headers), native);
  if (!client) return tl::unexpected(std::move(client.error()));
  return std::make_shared<const OpenAICompatibleProvider>(Parts{std::move(base_url), std::move(config.model),
                                                                std::move(authority), std::move(*client), native,
                                                                std::move(settings)});
}

ProviderResult OpenAICompatibleProvider::custom(std::optional<std::string_view> base_url,
                                                std::optional<std::string> api_key, ModelInfo model) {
  return custom_policy(base_url, std::move(api_key), std::move(model), false);
}

ProviderResult OpenAICompatibleProvider::native(std::optional<std::string_view> base_url,
                                                std::optional<std::string> api_key, ModelInfo model) {
  return custom_policy(base_url, std::move(api_key), std::move(model), true);
}

ProviderResult OpenAICompatibleProvider::custom_policy(std::optional<std::string_view> base_url,
                                                       std::optional<std::string> api_key, ModelInfo model,
                                                       bool native) {
  std::optional<std::string> url = registry::resolve_base_url("custom", base_url);
  if (!url) return tl::unexpected(ProviderError::internal("the custom provider has no endpoint configured"));
  if (!url->starts_with("http://") && !url->starts_with("https://")) {
    return tl::unexpected(ProviderError::internal("the endpoint must start with http:// or https:// - got " + *url));
  }
  // A blank key counts as no key. Otherwise a few spaces would go into a bearer value and, on a
  // native route, bring in the endpoint check and authority meant for requests with a key.
  if (api_key && platform::text::trim(*api_key).empty()) api_key.reset();
  return build(OpenAICompatibleConfig{std::move(*url), std::move(model), std::move(api_key), {}}, native);
}

// Only native routes have an identity; it is worked out from the stored URL, whose trailing
// slashes are already gone.
std::optional<std::string> OpenAICompatibleProvider::native_route_identity() const {
  if (!native_) return std::nullopt;
  return registry::native_endpoint::native_endpoint_identity(base_url_);
}

DiscoverResult OpenAICompatibleProvider::discover_models(const CancellationToken& token) const {
  // Success holding nullopt means that this route has no catalog to ask, which differs from a
  // failed fetch and from an empty list.
  if (!native_) return std::optional<std::vector<models_api::openai_compat::OpenAIModel>>();
  auto models = native_catalog::fetch_within(base_url_, client_, settings_.catalog_time_limit, token, settings_.watch);
  if (!models) return tl::unexpected(std::move(models.error()));
  return std::optional(std::move(*models));
}

GenerateResult OpenAICompatibleProvider::generate(std::vector<brenvik_message::conversation::Message> messages,
                                                  brenvik_message::inference::GenerateOptions options,
                                                  const CancellationToken& token) const {
  // The whole request runs in the "generate" span; the count is of the
  // messages given, before any system message is added.
  const platform::log::Span span =
      platform::log::Span::open(platform::log::Level::kInfo, kLog.target(), "generate", {"model", "num_messages"},
                                {{"model", model_.id}, {"num_messages", static_cast<std::uint64_t>(messages.size())}});
  const platform::log::Span::Entered entered = span.enter();
  auto wire_messages = brenvik_message::chat_message_wire::convert_messages(std::move(messages), options.system);
  auto tools = wire::tool_entries(options.tools);
  // Read now, since `options` is moved into the request just below.
  const bool complete = detail::requires_completion(options);
  wire::ChatRequest request =
      wire::ChatRequest::streaming(model_.id, std::move(wire_messages), std::move(tools), std::move(options));
  std::string body = std::move(request).to_json();

  kLog.debug("Sending OpenAI-compatible request", {{"model", model_.id}, {"base_url", base_url_}});
  // Only the size is logged, which keeps message text out of the trace.
  if (kLog.enabled(platform::log::Level::kTrace)) kLog.trace("Full request", {{"request_bytes", body.size()}});

  if (native_) {
    const admission::Outcome admitted =
        authority_ ? admission::admit(*authority_, token) : admission::admit_unidentified(token);
    // Cancellation is tested before the outcome, so a wait ended by the token is reported as
    // Cancelled rather than as an internal error.
    if (token.is_cancelled()) return tl::unexpected(ProviderError::Cancelled{});
    if (!admitted) return tl::unexpected(ProviderError::internal(admitted.error()));
  }

  auto response = connectivity::send(client_, ostrel_http::Request::post(base_url_ + "/chat/completions").json(std::move(body)),
                                     native_, token, settings_.watch);
  if (!response) return tl::unexpected(send_failure(response.error(), native_));

  auto accepted = wire::check_response(std::move(*response), native_, "API error", "OpenAI-compatible API error", token);
  // A cancelled token wins here too, even over an accepted response, which is then dropped.
  if (token.is_cancelled()) return tl::unexpected(ProviderError::Cancelled{});
  if (!accepted) return tl::unexpected(std::move(accepted.error()));

  // Wrapping the body reads nothing yet; `ResponseLines` takes its first bytes when a line is
  // asked for.
  return wire::openai_answer_stream(wire::response_lines(std::move(*accepted), native_, settings_.watch), token,
                                    complete);
}

}  // namespace brenvik_provider::openai_compatible
