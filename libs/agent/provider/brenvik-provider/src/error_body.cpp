#include "error_body.hpp"

#include "brenvik_provider/chat_completion_wire.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"

namespace brenvik_provider::detail {

std::string read_error_body(ostrel_http::Response& response, const platform::async::CancellationToken& token) {
  constexpr std::size_t kLimit = chat_completion_wire::kMaxErrorBodyBytes;
  std::string bytes;
  bool truncated = false;
  for (;;) {
    auto chunk = response.body().next(token);
    if (!chunk) return {};
    if (!*chunk) break;
    bytes += **chunk;
    if (bytes.size() > kLimit) {
      bytes.resize(kLimit);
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
  text.resize(platform::text::prefix_within(text, kLimit).size());
  return text;
}

}  // namespace brenvik_provider::detail
