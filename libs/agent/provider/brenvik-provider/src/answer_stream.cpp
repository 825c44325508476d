#include <deque>
#include <utility>

#include "brenvik_provider/chat_completion_wire.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using error::ProviderError;
using platform::async::CancellationToken;
using Item = stream::ChunkStream::Item;
using Next = stream::ChunkStream::Next;

// Lines through a decoder; how cancellation and read errors end the stream is
// the one difference between the two providers.
class DecodedStream : public stream::ChunkStream {
 public:
  enum class Route { kOpenAi, kHosted };

  DecodedStream(Route route, ResponseLines lines, CancellationToken cancel, bool strict)
      : route_(route), lines_(std::move(lines)), cancel_(std::move(cancel)), decoder_(strict) {}

  Next next(const CancellationToken& read_token, platform::async::Deadline deadline) override {
    const CancellationToken& token = watching(read_token);
    for (;;) {
      if (!pending_.empty()) {
        Item item(std::move(pending_.front()));
        pending_.pop_front();
        return item;
      }
      if (pending_error_) return fail(*std::exchange(pending_error_, std::nullopt));
      if (finished_) return std::nullopt;
      auto waited = lines_.next_until(token, deadline);
      if (!waited) return tl::unexpected(waited.error());
      std::optional<ResponseLines::Item>& line = *waited;
      const bool cancelled = token.is_cancelled();
      if (line && *line) {
        if (cancelled && route_ == Route::kOpenAi) return fail(ProviderError::Cancelled{});
        decoder_.line(**line, scratch_);
        for (auto& chunk : scratch_) pending_.push_back(std::move(chunk));
        scratch_.clear();
        if (decoder_.stream_error()) {
          // The items before the server's error still go out, then the error.
          finished_ = true;
          pending_error_ = decoder_.stream_error();
        }
        continue;
      }
      if (line && route_ == Route::kOpenAi) {
        // The token also ends a wait for the next line.
        if (cancelled) return fail(ProviderError::Cancelled{});
        return fail(ProviderError::Io{line->error().to_error()});
      }
      if (line && !cancelled) return fail(ProviderError::StreamInterrupted{});
      // The end of the body (or, on the hosted route, a cancellation).
      finished_ = true;
      auto last = decoder_.end();
      if (!last) return Item(tl::unexpected(std::move(last.error())));
      for (auto& chunk : *last) pending_.push_back(std::move(chunk));
    }
  }

 private:
  std::optional<Item> fail(ProviderError error) {
    finished_ = true;
    pending_.clear();
    return Item(tl::unexpected(std::move(error)));
  }

  // The token that ends this read: the stream's own, the read's, or one
  // cancelled by either (kept while the reader passes the same token).
  const CancellationToken& watching(const CancellationToken& read_token) {
    static const CancellationToken kNone = CancellationToken::none();
    if (read_token == kNone || read_token == cancel_) return cancel_;
    if (cancel_ == kNone) return read_token;
    if (!combined_ || !(combined_for_ == read_token)) {
      combined_for_ = read_token;
      combined_ = platform::async::child_of_both(cancel_, read_token);
    }
    return *combined_;
  }

  const Route route_;
  ResponseLines lines_;
  CancellationToken cancel_;
  CancellationToken combined_for_ = CancellationToken::none();
  std::optional<CancellationToken> combined_;
  StreamDecoder decoder_;
  std::deque<brenvik_message::stream::StreamChunk> pending_;
  std::vector<brenvik_message::stream::StreamChunk> scratch_;
  std::optional<ProviderError> pending_error_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<stream::ChunkStream> openai_answer_stream(ResponseLines lines, CancellationToken cancel, bool strict) {
  return std::make_unique<DecodedStream>(DecodedStream::Route::kOpenAi, std::move(lines), std::move(cancel), strict);
}

std::unique_ptr<stream::ChunkStream> hosted_answer_stream(ostrel_http::Response response,
                                                          CancellationToken cancel, bool strict) {
  return std::make_unique<DecodedStream>(DecodedStream::Route::kHosted, response_lines(std::move(response), false),
                                         std::move(cancel), strict);
}

}  // namespace brenvik_provider::chat_completion_wire
