#include "media_generation/provider/ostrel_client.hpp"

#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace media_generation::provider::ostrel_client {
namespace {

namespace json = platform::json;
using platform::async::CancellationToken;
using sv = std::string_view;

const std::string kDomain(kMakerDomain);

MediaError invalid_endpoint() { return MediaError("INVALID_MEDIA_ENDPOINT", "Invalid media endpoint"); }
MediaError too_large() { return MediaError("MEDIA_FAILED", "The reply from " + kDomain + " is too large"); }
MediaError cut_off() { return MediaError("MEDIA_REQUEST_FAILED", "The reply from " + kDomain + " was cut off"); }

bool loopback_host(sv host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

sv code_for(std::uint16_t status) {
  switch (status) {
    case 400:
    case 422:
      return "MEDIA_REJECTED";
    case 401:
    case 403:
      return "MEDIA_UNAUTHORIZED";
    case 402:
      return "MEDIA_NO_CREDITS";
    case 404:
      return "MEDIA_NOT_FOUND";
    case 429:
      return "MEDIA_RATE_LIMITED";
    case 503:
      return "MEDIA_UNAVAILABLE";
    default:
      return "MEDIA_FAILED";
  }
}

// The value at "/error/message", when that pointer resolves.
const json::Value* error_message(const json::Value& reply) {
  const json::Value* error = reply.find("error");
  if (error == nullptr) return nullptr;
  return error->find("message");
}

}  // namespace

OstrelMediaClient::OstrelMediaClient(ostrel_http::Url endpoint, std::string credential, ostrel_http::Client client)
    : endpoint_(std::move(endpoint)), credential_(std::move(credential)), client_(std::move(client)) {}

tl::expected<ClientHandle, MediaError> OstrelMediaClient::create(sv endpoint, std::string credential) {
  if (platform::text::trim(credential).empty()) {
    return tl::unexpected(MediaError("MEDIA_CREDENTIAL_MISSING", "The " + kDomain + " credential is missing"));
  }
  auto url = ostrel_http::Url::parse(endpoint);
  if (!url) return tl::unexpected(invalid_endpoint());
  const bool allowed = url->scheme() == "https" || (url->scheme() == "http" && loopback_host(url->host()));
  if (!allowed || url->query()) return tl::unexpected(invalid_endpoint());

  ostrel_http::ClientOptions options;
  options.redirects = ostrel_http::RedirectPolicy::none();
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit);
  auto client = ostrel_http::Client::create(std::move(options));
  if (!client) return tl::unexpected(MediaError("MEDIA_CLIENT", "Cannot initialize the media client"));
  return std::make_shared<const OstrelMediaClient>(std::move(*url), std::move(credential), std::move(*client));
}

tl::expected<ostrel_http::Url, MediaError> OstrelMediaClient::url(std::span<const sv> segments) const {
  if (endpoint_.host().empty()) return tl::unexpected(invalid_endpoint());
  ostrel_http::Url out = endpoint_;
  out.pop_empty_segment();
  for (sv segment : segments) {
    // A server-given job id of "", "." or ".." would name another resource.
    if (segment.empty() || !out.push_segment(segment)) return tl::unexpected(invalid_endpoint());
  }
  return out;
}

tl::expected<json::Value, MediaError> OstrelMediaClient::send(ostrel_http::Request request,
                                                              const CancellationToken& token) const {
  request.header("authorization", "Bearer " + credential_);
  auto response = client_.execute(std::move(request), token);
  if (!response) {
    if (response.error().is_timeout()) {
      return tl::unexpected(MediaError("MEDIA_REQUEST_FAILED", kDomain + " did not answer in time"));
    }
    return tl::unexpected(MediaError("MEDIA_REQUEST_FAILED", "Could not reach " + kDomain));
  }
  if (auto declared = response->content_length(); declared && *declared > kMaxReplyBytes) {
    return tl::unexpected(too_large());
  }
  // An undeclared length is bounded too, while it streams.
  std::string body;
  for (;;) {
    auto chunk = response->body().next(token);
    if (!chunk) return tl::unexpected(cut_off());
    if (!*chunk) break;
    if (body.size() + (*chunk)->size() > kMaxReplyBytes) return tl::unexpected(too_large());
    body += **chunk;
  }
  json::Value reply = json::parse(body).value_or(json::Value());
  const std::uint16_t status = response->status();
  if (status >= 200 && status <= 299) return reply;
  return tl::unexpected(failure(status, reply));
}

tl::expected<json::Value, MediaError> OstrelMediaClient::images(const json::Value& body,
                                                                const CancellationToken& token) const {
  auto target = url({"images", "generations"});
  if (!target) return tl::unexpected(std::move(target.error()));
  return send(ostrel_http::Request::post(target->str())
                  .json(json::to_text(body))
                  .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kImageTimeLimit)),
              token);
}

MediaError failure(std::uint16_t status, const json::Value& reply) {
  const json::Value* chosen = error_message(reply);
  if (chosen == nullptr) chosen = reply.find("message");
  std::string text = chosen != nullptr && chosen->is_string() ? chosen->string() : kDomain + " could not generate this";
  return MediaError(std::string(code_for(status)), text + " (HTTP " + std::to_string(status) + ")");
}

}  // namespace media_generation::provider::ostrel_client
