/*
 * Turns a response body into a sequence of text lines that the caller pulls one by one. A call
 * first asks the splitter for a line and reads more bytes only when it has none, feeding them in
 * until a line, the end or an error comes out. A read or decoding error is returned once as an
 * item; `done_` then makes later calls report the end.
 */
#include "brenvik_provider/chat_completion_wire.hpp"

#include "line_splitter.hpp"

namespace brenvik_provider::chat_completion_wire {

namespace native_watch = ostrel_http::native_watch;

ResponseLines::ResponseLines(ostrel_http::Body body, bool watch, native_watch::WatchOptions options)
    : body_(std::move(body)),
      watch_(watch),
      options_(std::move(options)),
      splitter_(std::make_unique<detail::LineSplitter>()) {}

// Defaulted here, where LineSplitter is a complete type, as the unique_ptr needs in order to
// destroy it.
ResponseLines::ResponseLines(ResponseLines&&) noexcept = default;
ResponseLines& ResponseLines::operator=(ResponseLines&&) noexcept = default;
ResponseLines::~ResponseLines() = default;

ResponseLines response_lines(ostrel_http::Response response, bool watch, const native_watch::WatchOptions& options) {
  return ResponseLines(response.take_body(), watch, options);
}

// `value()` counts on a deadline that never passes producing no WaitError.
std::optional<ResponseLines::Item> ResponseLines::next(const platform::async::CancellationToken& token) {
  return std::move(next_until(token, platform::async::Deadline::never())).value();
}

tl::expected<std::optional<ResponseLines::Item>, platform::async::WaitError> ResponseLines::next_until(
    const platform::async::CancellationToken& token, const platform::async::Deadline& deadline) {
  using Status = detail::LineSplitter::Status;
  if (done_) return std::nullopt;
  if (body_) {
    // The watch starts with the first read, not when the stream is made.
    bytes_.emplace(native_watch::bytes(std::move(*body_), watch_, options_));
    // Moving from the body leaves the optional engaged, so without the reset the next call would
    // wrap the emptied body again.
    body_.reset();
  }
  for (;;) {
    detail::LineSplitter::Next line = splitter_->next();
    switch (line.status) {
      case Status::kLine:
        return Item(std::move(line.line));
      case Status::kEnd:
        done_ = true;
        return std::nullopt;
      case Status::kInvalidUtf8:
        done_ = true;
        bytes_.reset();
        return Item(tl::unexpected(ostrel_http::IoError::invalid_data(std::string(detail::LineSplitter::kInvalidUtf8Text))));
      case Status::kTooLong:
        done_ = true;
        bytes_.reset();
        return Item(tl::unexpected(ostrel_http::IoError::invalid_data(std::string(detail::LineSplitter::kTooLongText))));
      case Status::kNeedMore:
        break;
    }
    // A WaitError leaves `done_` unset, so the caller can call again with a later deadline.
    auto waited = bytes_->next_until(token, deadline);
    if (!waited) return tl::unexpected(waited.error());  // the splitter keeps the partial line
    auto& chunk = *waited;
    if (!chunk) {
      // Goes round again rather than returning, so the splitter settles what it still holds before
      // the end is reported.
      splitter_->finish();
      continue;
    }
    if (!*chunk) {
      done_ = true;
      bytes_.reset();
      return Item(tl::unexpected(native_watch::io_error(chunk->error())));
    }
    splitter_->feed(std::move(**chunk));
  }
}

}  // namespace brenvik_provider::chat_completion_wire
