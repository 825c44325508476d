#include <deque>
#include <utility>

#include "brenvik_provider/chat_completion_wire.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

using error::ProviderError;
using platform::async::CancellationToken;
using Item = stream::ChunkStream::Item;

// Lines through a decoder; how cancellation and read errors end the stream is
// the one difference between the two providers.
class DecodedStream : public stream::ChunkStream {
 public:
  enum class Route { kOpenAi, kHosted };

  DecodedStream(Route route, ResponseLines lines, std::optional<CancellationToken> cancel, bool strict)
      : route_(route), lines_(std::move(lines)), cancel_(std::move(cancel)), decoder_(strict) {}

  std::optional<Item> next() override {
    for (;;) {
      if (!pending_.empty()) {
        Item item(std::move(pending_.front()));
        pending_.pop_front();
        return item;
      }
      if (pending_error_) return fail(*std::exchange(pending_error_, std::nullopt));
      if (finished_) return std::nullopt;
      const CancellationToken& token = cancel_ ? *cancel_ : none_;
      std::optional<ResponseLines::Item> line = lines_.next(token);
      const bool cancelled = cancel_ && cancel_->is_cancelled();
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

  const Route route_;
  ResponseLines lines_;
  std::optional<CancellationToken> cancel_;
  CancellationToken none_ = CancellationToken::none();
  StreamDecoder decoder_;
  std::deque<brenvik_message::stream::StreamChunk> pending_;
  std::vector<brenvik_message::stream::StreamChunk> scratch_;
  std::optional<ProviderError> pending_error_;
  bool finished_ = false;
};

}  // namespace

std::unique_ptr<stream::ChunkStream> openai_answer_stream(ResponseLines lines, std::optional<CancellationToken> cancel,
                                                          bool strict) {
  return std::make_unique<DecodedStream>(DecodedStream::Route::kOpenAi, std::move(lines), std::move(cancel), strict);
}

std::unique_ptr<stream::ChunkStream> hosted_answer_stream(ostrel_http::Response response,
                                                          std::optional<CancellationToken> cancel, bool strict) {
  return std::make_unique<DecodedStream>(DecodedStream::Route::kHosted, response_lines(std::move(response), false),
                                         std::move(cancel), strict);
}

}  // namespace brenvik_provider::chat_completion_wire
