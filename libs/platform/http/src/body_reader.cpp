#include "ostrel_http/body_reader.hpp"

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

}  // namespace

tl::expected<BodyBytes, HttpError> read_body(Body& body, const platform::async::CancellationToken& token,
                                             BodyLimit limit) {
  BodyBytes out;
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

tl::expected<BodyBytes, HttpError> read_body(Response& response, const platform::async::CancellationToken& token,
                                             BodyLimit limit) {
  if (limit.beyond == BodyLimit::Beyond::kFail) {
    if (auto declared = response.content_length(); declared && *declared > limit.max_bytes) {
      response.take_body();  // dropped unread
      return tl::unexpected(over_limit(limit.max_bytes));
    }
  }
  return read_body(response.body(), token, limit);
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
