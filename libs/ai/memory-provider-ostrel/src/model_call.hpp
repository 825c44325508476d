#pragma once
// The one place where the adapter starts a model's stream and reads it, with
// the caller's token and deadline. The call's token goes to `generate` and to
// every read; a deadline becomes a child token cancelled when it passes, so the
// call can tell a passed deadline from a cancelled caller.

#include <atomic>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <brenvik_provider/language_model.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>

namespace memory_provider_ostrel::detail {

class ModelCall {
 public:
  ModelCall(const platform::async::CancellationToken& token, platform::async::Deadline deadline)
      : token_(token.child()) {
    if (deadline.is_never()) return;
    watcher_ = std::thread([this, deadline] {
      if (!done_.cancelled(deadline)) {
        timed_out_.store(true, std::memory_order_release);
        token_.cancel();
      }
    });
  }
  ~ModelCall() {
    done_.cancel();
    if (watcher_.joinable()) watcher_.join();
  }
  ModelCall(const ModelCall&) = delete;
  ModelCall& operator=(const ModelCall&) = delete;

  brenvik_provider::GenerateResult generate(const brenvik_provider::LanguageModel& model,
                                            std::vector<brenvik_message::conversation::Message> messages,
                                            brenvik_message::inference::GenerateOptions options) const {
    return model.generate(std::move(messages), std::move(options), token_);
  }

  // The stream's read, as it answers: none at the end, an error when the read
  // ended on the call's token (the caller's checkpoint then reports the
  // cancellation or the deadline). Handed on whole, so no item is moved again.
  brenvik_provider::stream::ChunkStream::Next next(brenvik_provider::stream::ChunkStream& stream) const {
    return stream.next(token_);
  }

  bool cancelled() const { return token_.is_cancelled(); }
  bool timed_out() const { return timed_out_.load(std::memory_order_acquire); }

 private:
  platform::async::CancellationToken token_;
  platform::async::CancellationToken done_;
  std::atomic<bool> timed_out_{false};
  std::thread watcher_;
};

}  // namespace memory_provider_ostrel::detail
