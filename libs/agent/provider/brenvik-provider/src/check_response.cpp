#include "brenvik_provider/chat_completion_wire.hpp"

#include "platform/log/log.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

const platform::log::Logger kLog{"brenvik_provider::chat_completion_wire"};

using error::ProviderError;

// Retry-After counts only as visible ASCII, spaces and tabs.
std::optional<std::string_view> retry_after_text(const ostrel_http::Headers& headers) {
  std::optional<std::string_view> value = headers.get("retry-after");
  if (!value) return std::nullopt;
  for (char c : *value) {
    auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 32 || byte > 126)) return std::nullopt;
  }
  return value;
}

// At most kMaxErrorBodyBytes of the body as text in its declared charset; a
// body that cannot be read is empty.
std::string read_error_body(ostrel_http::Response& response, const platform::async::CancellationToken& cancel) {
  std::string bytes;
  bool truncated = false;
  ostrel_http::Body& body = response.body();
  for (;;) {
    auto chunk = body.next(cancel);
    if (!chunk) return {};
    if (!*chunk) break;
    bytes += **chunk;
    if (bytes.size() > kMaxErrorBodyBytes) {
      bytes.resize(kMaxErrorBodyBytes);
      truncated = true;
      break;  // the rest stays unread; dropping the body closes the connection
    }
  }
  std::string charset;
  if (auto content_type = response.headers().get("content-type")) {
    charset = platform::text::charset_parameter(*content_type).value_or("");
  }
  std::string text = platform::text::decode(
      bytes, charset, truncated ? platform::text::Ending::kTruncated : platform::text::Ending::kComplete);
  text.resize(platform::text::prefix_within(text, kMaxErrorBodyBytes).size());
  return text;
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
    return tl::unexpected(ProviderError::from_status(status, retry_after, "", ProviderError::NativeFallback{}));
  }
  // The header view dies with the response: keep a copy.
  std::optional<std::string> retry_copy = retry_after ? std::optional<std::string>(*retry_after) : std::nullopt;
  std::string body = read_error_body(response, cancel);
  kLog.warn(warning_message, {{"status", static_cast<unsigned>(status)}, {"error", body}});
  return tl::unexpected(ProviderError::from_status(status, retry_copy, body,
                                                   ProviderError::LabelledFallback{error_label}));
}

}  // namespace brenvik_provider::chat_completion_wire
