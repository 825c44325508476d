/*
 * Supplies a model provider whose status is an empty object and whose completions, plain or
 * streamed, fail at once with an "unavailable" error.
 */
#pragma once
// A model provider that never answers, for tests whose code under test calls
// no model but needs one to hold.

#include <memory>

#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>

namespace testing_support::memory {

class SilentModel final : public memory_llm::LlmProvider {
 public:
  platform::json::Value status() const override { return platform::json::Object{}; }

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest&, const platform::async::CancellationToken&,
                                    platform::async::Deadline) const override {
    // Returns without looking at the request, token or deadline, so a stray call neither blocks a
    // test nor depends on timing.
    return tl::unexpected(memory_llm::LlmError::unavailable("no model in tests"));
  }
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest&,
                                                      memory_llm::stream_observer::StreamObserver&,
                                                      const platform::async::CancellationToken&,
                                                      platform::async::Deadline) const override {
    return tl::unexpected(memory_llm::LlmError::unavailable("no model in tests"));
  }
};

// Makes a new provider on each call; the class holds no state, so sharing one handle or making
// several comes to the same.
inline memory_llm::LlmProviderHandle silent_model() { return std::make_shared<SilentModel>(); }

}  // namespace testing_support::memory
