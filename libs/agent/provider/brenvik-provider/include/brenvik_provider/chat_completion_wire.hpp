#pragma once
// The chat-completions wire: the streaming request body, the check of the HTTP
// response, the response's lines and the decoder that turns them into stream
// items.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "brenvik_provider/error.hpp"
#include "ostrel_http/client.hpp"
#include "ostrel_http/native_watch.hpp"
#include "platform/async/cancellation.hpp"

namespace brenvik_provider::chat_completion_wire {

// The data payload of one line of a chat-completions stream (server-sent
// events, or bare JSON lines), or none for a line that carries no data: blank
// lines, comments, bare and valued event fields, empty data and "[DONE]".
// The payload is trimmed of Unicode whitespace and points into `line`.
std::optional<std::string_view> line_payload(std::string_view line);

// The most of a refused response's body that is read, logged and put into the
// error (cut at a character boundary).
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// Passes a response whose status is 200-299 on unchanged. Any other status
// becomes the error of `ProviderError::from_status`: on the native route from
// the status and Retry-After alone (the body is never read), elsewhere also
// from the body, read as text in the charset its content type names and
// logged as `warning_message`, with `error_label` for statuses no rule covers.
// `cancel` ends the body read (the body then counts as empty).
tl::expected<ostrel_http::Response, error::ProviderError> check_response(
    ostrel_http::Response response, bool native, std::string_view error_label, std::string_view warning_message,
    const platform::async::CancellationToken& cancel);

namespace detail {
class LineSplitter;
}

// The body of an accepted response as text lines (see `response_lines`).
// Move-only; one reader at a time. Dropping it closes the response body.
class ResponseLines {
 public:
  using Item = tl::expected<std::string, ostrel_http::IoError>;

  ResponseLines(ResponseLines&&) noexcept;
  ResponseLines& operator=(ResponseLines&&) noexcept;
  ~ResponseLines();

  // The next line; an I/O error, after which the stream ends; or none at the
  // end. A cancelled `token` ends the wait with the client's cancelled error,
  // as an I/O error.
  std::optional<Item> next(const platform::async::CancellationToken& token);

 private:
  friend ResponseLines response_lines(ostrel_http::Response, bool, const ostrel_http::native_watch::WatchOptions&);
  ResponseLines(ostrel_http::Body body, bool watch, ostrel_http::native_watch::WatchOptions options);

  std::optional<ostrel_http::Body> body_;  // until the first read opens the stream
  bool watch_;
  ostrel_http::native_watch::WatchOptions options_;
  std::optional<ostrel_http::native_watch::WatchedBytes> bytes_;
  std::unique_ptr<detail::LineSplitter> splitter_;
  bool done_ = false;
};

// The response body split into lines ending in "\n" (which is removed, with one
// "\r" before it; a last line without "\n" is still a line). With `watch` (the
// native route) the body is read through the response-stream watch. A read
// error, a line that is not valid UTF-8 and a line longer than 16 MiB are each
// one I/O error item, after which the stream ends.
ResponseLines response_lines(ostrel_http::Response response, bool watch,
                             const ostrel_http::native_watch::WatchOptions& options = {});

}  // namespace brenvik_provider::chat_completion_wire
