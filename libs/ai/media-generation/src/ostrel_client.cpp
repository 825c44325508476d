/*
 * Talks JSON over HTTP to the media service. `create` refuses a bad credential or endpoint before
 * a client exists, and `url` then builds each address from a copy of the endpoint. `images` goes
 * through `url` into `send`, which adds the credential, executes the request, reads the body under
 * the size limit and only then looks at the status. Refused statuses pass through `failure`, and
 * `retry_after_seconds` supplies the delay that goes with them.
 */
#include "media_generation/provider/ostrel_client.hpp"

#include <algorithm>
#include <limits>

#include <ostrel_services/services.hpp>

#include "ostrel_http/body_reader.hpp"
#include "platform/json/parse.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

namespace media_generation::provider::ostrel_client {

const std::string& maker_domain() { return ostrel_services::current().display_domain; }

namespace {

namespace json = platform::json;
using platform::async::CancellationToken;
using sv = std::string_view;

MediaError invalid_endpoint() { return MediaError(MediaCode::kInvalidEndpoint, "Invalid media endpoint"); }
// Keeps the constructor's default of no retry, unlike `cut_off` below, which marks the failure as
// worth another attempt.
MediaError too_large() { return MediaError(MediaCode::kFailed, "The reply from " + maker_domain() + " is too large"); }
MediaError cut_off() {
  return MediaError(MediaCode::kRequestFailed, "The reply from " + maker_domain() + " was cut off",
                    ostrel_http::Retry::kYes);
}

bool loopback_host(sv host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// Two kinds share `kUnauthorized`, so 401 and 403 look the same to the user. Kinds without a case
// of their own end as `kFailed`, for example those of 302 and 500.
MediaCode code_for(ostrel_http::StatusKind kind) {
  using ostrel_http::StatusKind;
  switch (kind) {
    case StatusKind::kInvalidRequest: return MediaCode::kRejected;
    case StatusKind::kUnauthenticated:
    case StatusKind::kPermissionDenied:
      return MediaCode::kUnauthorized;
    case StatusKind::kPaymentRequired: return MediaCode::kNoCredits;
    case StatusKind::kNotFound: return MediaCode::kNotFound;
    case StatusKind::kRateLimited: return MediaCode::kRateLimited;
    case StatusKind::kUnavailable: return MediaCode::kUnavailable;
    default: return MediaCode::kFailed;
  }
}

// The value at "/error/message", when that pointer resolves.
const json::Value* error_message(const json::Value& reply) {
  // Counts on `find` giving null for a value that is not an object: with {"error":"gone"} the
  // second lookup finds nothing and the caller moves on to the top-level "message".
  const json::Value* error = reply.find("error");
  if (error == nullptr) return nullptr;
  return error->find("message");
}

}  // namespace

// The switch has no default, so a compiler can warn when a new enumerator lacks its text. The
// return after it serves values outside the enumeration.
std::string_view as_str(MediaCode code) {
  switch (code) {
    case MediaCode::kCredentialMissing: return "MEDIA_CREDENTIAL_MISSING";
    case MediaCode::kInvalidEndpoint: return "INVALID_MEDIA_ENDPOINT";
    case MediaCode::kClient: return "MEDIA_CLIENT";
    case MediaCode::kRequestFailed: return "MEDIA_REQUEST_FAILED";
    case MediaCode::kFailed: return "MEDIA_FAILED";
    case MediaCode::kRejected: return "MEDIA_REJECTED";
    case MediaCode::kUnauthorized: return "MEDIA_UNAUTHORIZED";
    case MediaCode::kNoCredits: return "MEDIA_NO_CREDITS";
    case MediaCode::kNotFound: return "MEDIA_NOT_FOUND";
    case MediaCode::kRateLimited: return "MEDIA_RATE_LIMITED";
    case MediaCode::kUnavailable: return "MEDIA_UNAVAILABLE";
  }
  return "MEDIA_FAILED";
}

// Does no checking of its own; it is public because `make_shared` in `create` has to reach it. Use
// `create` to get a checked client.
OstrelMediaClient::OstrelMediaClient(ostrel_http::Url endpoint, std::string credential, ostrel_http::Client client)
    : endpoint_(std::move(endpoint)), credential_(std::move(credential)), client_(std::move(client)) {}

tl::expected<ClientHandle, MediaError> OstrelMediaClient::create(sv endpoint, std::string credential) {
  // Trimming serves only this test; the credential moves into the client with its blanks.
  if (platform::text::trim(credential).empty()) {
    return tl::unexpected(MediaError(MediaCode::kCredentialMissing, "The " + maker_domain() + " credential is missing"));
  }
  auto url = ostrel_http::Url::parse(endpoint);
  if (!url) return tl::unexpected(invalid_endpoint());
  const bool allowed = url->scheme() == "https" || (url->scheme() == "http" && loopback_host(url->host()));
  // Only the query is looked at here, so an endpoint with a fragment is accepted.
  if (!allowed || url->query()) return tl::unexpected(invalid_endpoint());

  ostrel_http::ClientOptions options;
  // With redirects off, a 3xx reply comes back as an ordinary response and `send` reports it as a
  // failure: a 302 saying "Moved" reads "Moved (HTTP 302)".
  options.redirects = ostrel_http::RedirectPolicy::none();
  options.connect_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kConnectLimit);
  auto client = ostrel_http::Client::create(std::move(options));
  if (!client) return tl::unexpected(MediaError(MediaCode::kClient, "Cannot initialize the media client"));
  return std::make_shared<const OstrelMediaClient>(std::move(*url), std::move(credential), std::move(*client));
}

tl::expected<ostrel_http::Url, MediaError> OstrelMediaClient::url(std::span<const sv> segments) const {
  if (endpoint_.host().empty()) return tl::unexpected(invalid_endpoint());
  ostrel_http::Url out = endpoint_;
  // Drops the empty last segment that a trailing "/" leaves, on the copy only. Without this,
  // "/v1/" plus "images" would give "/v1//images".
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
      return tl::unexpected(
          MediaError(MediaCode::kRequestFailed, maker_domain() + " did not answer in time", ostrel_http::Retry::kYes));
    }
    // A cancelled exchange is not worth repeating, because the caller gave it up; other transport
    // failures are. Both carry the same message, so only the retry value tells them apart.
    const auto retry = response.error().is_cancelled() ? ostrel_http::Retry::kNo : ostrel_http::Retry::kYes;
    return tl::unexpected(MediaError(MediaCode::kRequestFailed, "Could not reach " + maker_domain(), retry));
  }
  // Bounded before and while it streams.
  auto read = ostrel_http::read_body(*response, token, ostrel_http::BodyLimit::fail_above(kMaxReplyBytes));
  // Decided before the status is read, so an oversized 402 reply reports its size and not the
  // missing credits.
  if (!read) return tl::unexpected(read.error().is_over_limit() ? too_large() : cut_off());
  const std::string& body = read->bytes;
  // Text that does not parse becomes null rather than an error. A 2xx reply with such a body
  // therefore succeeds with null, which callers must expect.
  json::Value reply = json::parse(body).value_or(json::Value());
  const std::uint16_t status = response->status();
  if (status >= 200 && status <= 299) return reply;
  const auto retry_after = retry_after_seconds(response->headers().get("retry-after"));
  return tl::unexpected(failure(status, reply).with_reply(status, retry_after));
}

tl::expected<json::Value, MediaError> OstrelMediaClient::images(const json::Value& body,
                                                                const CancellationToken& token) const {
  auto target = url({"images", "generations"});
  if (!target) return tl::unexpected(std::move(target.error()));
  // The overall limit is set here because `send` adds none; callers that use `send` directly set
  // their own on the request.
  return send(ostrel_http::Request::post(target->str())
                  .json(json::to_text(body))
                  .timeout(std::chrono::duration_cast<std::chrono::milliseconds>(kImageTimeLimit)),
              token);
}

MediaError failure(std::uint16_t status, const json::Value& reply) {
  // A value found here wins even when it is not a string: {"error":{"message":7},"message":"x"}
  // gives the general sentence, not "x". The top-level member is tried only when this one is
  // absent.
  const json::Value* chosen = error_message(reply);
  if (chosen == nullptr) chosen = reply.find("message");
  std::string text =
      chosen != nullptr && chosen->is_string() ? chosen->string() : maker_domain() + " could not generate this";
  const ostrel_http::StatusKind kind = ostrel_http::status_kind(status);
  return MediaError(code_for(kind), text + " (HTTP " + std::to_string(status) + ")", ostrel_http::retry_for(kind));
}

std::optional<std::chrono::seconds> retry_after_seconds(std::optional<sv> header) {
  if (!header) return std::nullopt;
  for (char c : *header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  sv text = platform::text::trim(*header);
  // Takes off one sign only: "++3" still starts with "+" and fails in the digit loop, and a lone
  // "+" leaves nothing and gives none.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. With `value` at 1844674407370955161,
    // a next digit of 5 reaches the 64-bit maximum exactly and passes, while 6 is refused.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Kept within what a nanosecond wait can hold; that far is "much later" all the same.
  constexpr std::uint64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  // The cap works out at 9223372036 seconds, so a header of "10000000000" is shortened to that
  // instead of being refused.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(value, kMaxSeconds)));
}

}  // namespace media_generation::provider::ostrel_client
