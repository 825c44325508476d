#pragma once
// The client of the maker's hosted image and video generation service. It
// holds the service endpoint and the user's credential, forms request URLs
// under the endpoint, sends JSON requests with the credential as a bearer
// token, reads the JSON reply within 64 MiB, and turns every failure into a
// `MediaError` with a fixed code and a sentence for the user (the HTTP
// client's own texts never reach it).
//
// The client follows no redirects, allows 15 seconds to set up a connection,
// and sends the credential only in each request's header, never to a log.
// Immutable after `create`; shared by the media tools of a conversation; any
// number of requests may run at once from any threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel_http/client.hpp"
#include "ostrel_http/status_kind.hpp"
#include "ostrel_http/url.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/json/value.hpp"

namespace media_generation::provider::ostrel_client {

// The public domain name of the maker's service, as user-facing texts write
// it (the process's service settings).
const std::string& maker_domain();

inline constexpr std::uint64_t kMaxReplyBytes = std::uint64_t{64} << 20;
inline constexpr std::chrono::seconds kConnectLimit{15};
inline constexpr std::chrono::seconds kImageTimeLimit{240};
// The overall limit of the video requests, which their tool sends through `send`.
inline constexpr std::chrono::seconds kVideoTimeLimit{60};

enum class MediaCode {
  kCredentialMissing,  // "MEDIA_CREDENTIAL_MISSING"
  kInvalidEndpoint,    // "INVALID_MEDIA_ENDPOINT"
  kClient,             // "MEDIA_CLIENT"
  kRequestFailed,      // "MEDIA_REQUEST_FAILED"
  kFailed,             // "MEDIA_FAILED"
  kRejected,           // "MEDIA_REJECTED"
  kUnauthorized,       // "MEDIA_UNAUTHORIZED"
  kNoCredits,          // "MEDIA_NO_CREDITS"
  kNotFound,           // "MEDIA_NOT_FOUND"
  kRateLimited,        // "MEDIA_RATE_LIMITED"
  kUnavailable,        // "MEDIA_UNAVAILABLE"
};

// The code's fixed text, as the tools report it.
std::string_view as_str(MediaCode code);

class MediaError {
 public:
  // `retry` says whether sending the same request again can help.
  MediaError(MediaCode code, std::string message, ostrel_http::Retry retry = ostrel_http::Retry::kNo)
      : code_(code), retry_(retry), message_(std::move(message)) {}

  MediaCode code() const { return code_; }
  ostrel_http::Retry retry() const { return retry_; }
  // The sentence shown to the user; also the display form.
  const std::string& message() const { return message_; }
  // For a refused reply: its HTTP status, and its Retry-After delay when it
  // gave one in seconds. Both none for every other failure.
  std::optional<std::uint16_t> status() const { return status_; }
  std::optional<std::chrono::seconds> retry_after() const { return retry_after_; }

  MediaError with_reply(std::uint16_t status, std::optional<std::chrono::seconds> retry_after) && {
    status_ = status;
    retry_after_ = retry_after;
    return std::move(*this);
  }

 private:
  MediaCode code_;
  ostrel_http::Retry retry_;
  std::string message_;
  std::optional<std::uint16_t> status_;
  std::optional<std::chrono::seconds> retry_after_;
};

class OstrelMediaClient;
using ClientHandle = std::shared_ptr<const OstrelMediaClient>;

class OstrelMediaClient {
 public:
  // Checks, in this order: a credential that is not blank (kept untrimmed),
  // an endpoint that parses, is https (or http to localhost, 127.0.0.1 or
  // [::1]) and has no query; then builds the HTTP client.
  static tl::expected<ClientHandle, MediaError> create(std::string_view endpoint, std::string credential);

  // The endpoint without one trailing "/", followed by `segments`, each
  // percent-encoded as one segment ("/" included). Empty, "." and ".."
  // segments are refused, so a segment never climbs or adds a path level.
  tl::expected<ostrel_http::Url, MediaError> url(std::span<const std::string_view> segments) const;
  tl::expected<ostrel_http::Url, MediaError> url(std::initializer_list<std::string_view> segments) const {
    return url(std::span<const std::string_view>(segments.begin(), segments.size()));
  }

  // Sends `request` with the credential and reads the reply: a declared or
  // streamed length above 64 MiB fails as too large, a body that is not JSON
  // reads as null, a status outside 200-299 fails as `failure` says. `token`
  // abandons the exchange.
  tl::expected<platform::json::Value, MediaError> send(
      ostrel_http::Request request,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;

  // POST images/generations with `body`, within 240 seconds.
  tl::expected<platform::json::Value, MediaError> images(
      const platform::json::Value& body,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none()) const;

  const ostrel_http::Url& endpoint() const { return endpoint_; }

  OstrelMediaClient(ostrel_http::Url endpoint, std::string credential, ostrel_http::Client client);

 private:
  // Constant after construction.
  ostrel_http::Url endpoint_;
  std::string credential_;
  ostrel_http::Client client_;
};

// The error of a refused reply: the text at "/error/message", else the
// member "message", when it is a string (else "<domain> could not generate
// this"), then " (HTTP <status>)"; the code and the retry follow the status.
MediaError failure(std::uint16_t status, const platform::json::Value& reply);

// A Retry-After header's delay in whole seconds: visible ASCII, spaces and
// tabs only; white space trimmed, an optional single "+", then decimal digits
// fitting 64 bits. Anything else (a date included) gives none.
std::optional<std::chrono::seconds> retry_after_seconds(std::optional<std::string_view> header);

}  // namespace media_generation::provider::ostrel_client
