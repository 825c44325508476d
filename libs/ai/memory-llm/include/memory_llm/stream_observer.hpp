#pragma once
// Observers of one streamed model call. The provider calls them from the
// call's own thread, one operation at a time, and ends the call with the
// first error any of them returns.

#include <memory>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "brenvik_message/attempt_record.hpp"
#include "memory_llm/memory_llm.hpp"

namespace ostrel_request_phases::admission {
class Admission;
}

namespace memory_llm::stream_observer {

using Checked = tl::expected<void, LlmError>;

class StreamObserver {
 public:
  virtual ~StreamObserver() = default;

  // The captured answer attempt that governs the call (a copy); none by default.
  virtual std::optional<brenvik_message::attempt_record::CapturedAttempt> captured_attempt() const {
    return std::nullopt;
  }
  // The gate the connection must pass before it sends; none by default.
  virtual std::shared_ptr<ostrel_request_phases::admission::Admission> request_admission() const {
    return nullptr;
  }
  // Asked at fixed points whether the call may go on; succeeds by default.
  virtual Checked checkpoint() { return {}; }
  // A text delta, or none for a restart mark.
  virtual Checked observe(std::optional<std::string_view> delta) = 0;
};

// Forwards every delta, exactly as given, to a borrowed text sink.
class SinkObserver final : public StreamObserver {
 public:
  explicit SinkObserver(const TextSink& sink) : sink_(sink) {}
  Checked observe(std::optional<std::string_view> delta) override {
    if (sink_) sink_(delta);
    return {};
  }

 private:
  const TextSink& sink_;
};

}  // namespace memory_llm::stream_observer
