/*
 * Sorts an HTTP response by its status: a 2xx one goes back to the caller with its body unread,
 * and another status becomes a `ProviderError`. The native route builds that error from the status
 * and Retry-After alone, while the other route also reads the body and puts it into both the log
 * and the error.
 */
#include "brenvik_provider/chat_completion_wire.hpp"

#include "error_body.hpp"

#include "wire_log.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using detail::kLog;

using error::ProviderError;

// Retry-After counts only as visible ASCII, spaces and tabs.
std::optional<std::string_view> retry_after_text(const ostrel_http::Headers& headers) {
  std::optional<std::string_view> value = headers.get("retry-after");
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    // Without the cast, bytes from 128 up would be negative where char is signed. One bad byte
    // discards the whole value, so the error then carries no delay.
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  return value;
}

}  // namespace

tl::expected<ostrel_http::Response, error::ProviderError> check_response(
    ostrel_http::Response response, bool native, std::string_view error_label, std::string_view warning_message,
    const platform::async::CancellationToken& cancel) {
  const std::uint16_t status = response.status();
  if (status >= 200 && status <= 299) return response;
  std::optional<std::string_view> retry_after = retry_after_text(response.headers());
  if (native) {
    kLog.warn("Native provider request refused", {{"status", static_cast<unsigned>(status)}});
    // The header view still points into the live response here, so no copy is needed. With the
    // empty body a 503 reads "HTTP 503".
    return tl::unexpected(ProviderError::from_status(status, retry_after, "", ProviderError::NativeFallback{}));
  }
  // The header view dies with the response: keep a copy.
  std::optional<std::string> retry_copy = retry_after ? std::optional<std::string>(*retry_after) : std::nullopt;
  std::string body = brenvik_provider::detail::read_error_body(response, cancel);
  kLog.warn(warning_message, {{"status", static_cast<unsigned>(status)}, {"error", body}});
  return tl::unexpected(ProviderError::from_status(status, retry_copy, body,
                                                   ProviderError::LabelledFallback{error_label}));
}

}  // namespace brenvik_provider::chat_completion_wire
