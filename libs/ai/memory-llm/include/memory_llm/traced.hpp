#pragma once
// The tracing layer: every completion call through a `TracedProvider` runs
// inside one "llm.call" span (level INFO, target "memory_llm::traced") that
// carries OpenTelemetry generative-AI attributes and the outcome of the call.
// `record_error` is the one way any span is marked failed.
//
// A `TracedProvider` is immutable and shared like the provider it wraps; each
// call has its own span and its own `TimedObserver`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <platform/async/clock.hpp>
#include <platform/log/span.hpp>

#include "memory_llm/memory_llm.hpp"
#include "memory_llm/stream_observer.hpp"

namespace memory_llm::traced {

inline constexpr std::string_view kTarget = "memory_llm::traced";
inline constexpr std::string_view kSpanName = "llm.call";

// Records otel.status_code "error", then otel.status_description = the text.
void record_error(const platform::log::Span& span, std::string_view display_text);
template <class E>
  requires requires(const E& e) { e.message(); }
void record_error(const platform::log::Span& span, const E& error) {
  record_error(span, std::string_view(error.message()));
}

// Wraps the caller's observer for one streamed call and times the first
// accepted text piece and counts accepted restart marks.
class TimedObserver final : public stream_observer::StreamObserver {
 public:
  TimedObserver(stream_observer::StreamObserver& inner, const platform::async::Clock& clock);

  std::optional<brenvik_message::attempt_record::CapturedAttempt> captured_attempt() const override {
    return inner_.captured_attempt();
  }
  std::shared_ptr<ostrel_request_phases::admission::Admission> request_admission() const override {
    return inner_.request_admission();
  }
  stream_observer::Checked checkpoint() override { return inner_.checkpoint(); }
  stream_observer::Checked observe(std::optional<std::string_view> delta) override;

  // 0 while no text was accepted, else milliseconds to the first one + 1.
  std::uint64_t first_token() const { return first_token_.load(std::memory_order_acquire); }
  std::uint64_t restarts() const { return restarts_.load(std::memory_order_acquire); }

 private:
  stream_observer::StreamObserver& inner_;
  const platform::async::Clock& clock_;
  platform::async::SteadyTime started_;
  std::atomic<std::uint64_t> first_token_{0};
  std::atomic<std::uint64_t> restarts_{0};
};

class TracedProvider final : public LlmProvider {
 public:
  // `clock` times the first token; it must outlive the provider.
  TracedProvider(std::string name, LlmProviderHandle inner,
                 const platform::async::Clock& clock = platform::async::Clock::real());

  // The "llm.call" span with its creation-time fields, not entered; disabled
  // when nothing wants INFO spans of this target.
  static platform::log::Span span(const LlmRequest& request, bool streamed, std::string_view provider_name);
  // Records the outcome fields.
  static void finish(const platform::log::Span& span, const LlmResult& outcome);

  const std::string& name() const { return name_; }

  std::shared_ptr<LlmProvider> for_memory(MemoryScope scope) const override;
  platform::json::Value status() const override { return inner_->status(); }
  std::vector<ModelInfo> models() const override { return inner_->models(); }

 protected:
  LlmResult do_complete(const LlmRequest& request, const platform::async::CancellationToken& token,
                        platform::async::Deadline deadline) const override;
  LlmResult do_complete_owned(LlmRequest request, const platform::async::CancellationToken& token,
                              platform::async::Deadline deadline) const override;
  LlmResult do_complete_streaming_checked(const LlmRequest& request, stream_observer::StreamObserver& observer,
                                          const platform::async::CancellationToken& token,
                                          platform::async::Deadline deadline) const override;

 private:
  // Constant after construction.
  std::string name_;
  LlmProviderHandle inner_;
  const platform::async::Clock& clock_;
};

}  // namespace memory_llm::traced
