#include "ostrel_http/body_reader.hpp"

#include <algorithm>

#include "platform/async/cancellation.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"

namespace ostrel_http {
namespace {

HttpError over_limit(std::size_t max_bytes) {
  HttpError error;
  error.kind = HttpError::Kind::kBody;
  error.over_limit = true;
  error.detail = "the body exceeds " + std::to_string(max_bytes) + " bytes";
  return error;
}

// Room made up front for a declared length: a body of many chunks is then
// copied once, not again at each doubling. A declared length is the peer's
// word, so no more than this is set aside on it.
constexpr std::uint64_t kMostReservedOnDeclaredLength = std::uint64_t{16} << 20;

tl::expected<BodyBytes, HttpError> read_into(Body& body, const platform::async::CancellationToken& token,
                                             BodyLimit limit, std::size_t reserve) {
  BodyBytes out;
  out.bytes.reserve(reserve);
  for (;;) {
    auto chunk = body.next(token);
    if (!chunk) return tl::unexpected(std::move(chunk.error()));
    if (!*chunk) return out;
    const std::string& piece = **chunk;
    if (piece.size() > limit.max_bytes - out.bytes.size()) {
      // Dropping the rest closes the connection: nothing more is read.
      body = Body();
      if (limit.beyond == BodyLimit::Beyond::kFail) return tl::unexpected(over_limit(limit.max_bytes));
      out.bytes.append(piece, 0, limit.max_bytes - out.bytes.size());
      out.truncated = true;
      return out;
    }
    out.bytes += piece;
  }
}

}  // namespace

tl::expected<BodyBytes, HttpError> read_body(Body& body, const platform::async::CancellationToken& token,
                                             BodyLimit limit) {
  return read_into(body, token, limit, 0);
}

tl::expected<BodyBytes, HttpError> read_body(Response& response, const platform::async::CancellationToken& token,
                                             BodyLimit limit) {
  const auto declared = response.content_length();
  if (limit.beyond == BodyLimit::Beyond::kFail && declared && *declared > limit.max_bytes) {
    response.take_body();  // dropped unread
    return tl::unexpected(over_limit(limit.max_bytes));
  }
  const std::uint64_t reserve =
      declared ? std::min<std::uint64_t>({*declared, limit.max_bytes, kMostReservedOnDeclaredLength}) : 0;
  return read_into(response.body(), token, limit, static_cast<std::size_t>(reserve));
}

tl::expected<std::string, HttpError> read_body_text(Response& response,
                                                    const platform::async::CancellationToken& token, BodyLimit limit) {
  auto read = read_body(response, token, limit);
  if (!read) return tl::unexpected(std::move(read.error()));
  std::string charset;
  if (auto content_type = response.headers().get("content-type")) {
    charset = platform::text::charset_parameter(*content_type).value_or("");
  }
  std::string text = platform::text::decode(
      read->bytes, charset, read->truncated ? platform::text::Ending::kTruncated : platform::text::Ending::kComplete);
  // Decoding may grow the text (one byte of windows-1252 can take three).
  text.resize(platform::text::prefix_within(text, limit.max_bytes).size());
  return text;
}

}  // namespace ostrel_http
