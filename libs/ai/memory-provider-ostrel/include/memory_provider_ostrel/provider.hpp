#pragma once
// `OstrelProvider`: the memory engine's provider over the application's own
// model connection. It refuses requests that are not tied to a memory and its
// account binding, checks a captured answer attempt against the connection
// that will serve it, and turns the connection's stream into a response.
//
// Three shapes: the application provider (a resolver only), a memory provider
// (`for_memory`: the resolver and the memory's scope) and the bound provider
// (a binding and a resolved model, built for one call; tests build it
// directly). Immutable; any number of calls at once from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <brenvik_message/attempt_record.hpp>
#include <brenvik_provider/language_model.hpp>
#include <memory_llm/memory_llm.hpp>
#include <memory_llm/stream_observer.hpp>

#include "memory_provider_ostrel/mapping.hpp"
#include "memory_provider_ostrel/resolver.hpp"

namespace memory_provider_ostrel {

inline constexpr std::string_view kTarget = "memory_provider_ostrel";

// How one streamed reply ended.
struct Tally {
  std::optional<std::string> finish;  // "EndTurn", "Stop", ...
  std::uint64_t text_chars = 0;
  std::uint64_t reasoning_chars = 0;
  std::uint64_t chunks = 0;

  // Records llm.reasoning_chars and llm.finish on the current span and logs
  // the reply's account (DEBUG with text or tool calls, WARN without).
  void report(const memory_llm::LlmRequest& request, const memory_llm::LlmResponse& response) const;
};

class OstrelProvider final : public memory_llm::LlmProvider {
 public:
  // The application provider.
  explicit OstrelProvider(std::shared_ptr<const resolver::ModelResolver> resolver);
  // A bound provider: requests go straight to `model`.
  OstrelProvider(brenvik_message::attempt_record::Binding binding, brenvik_provider::LanguageModelHandle model);

  // The model that serves `model_id`: the bound one for an empty or equal
  // id, else the bound model's `with_model`.
  tl::expected<brenvik_provider::LanguageModelHandle, memory_llm::LlmError> model(std::string_view model_id) const;

  std::shared_ptr<memory_llm::LlmProvider> for_memory(memory_llm::MemoryScope scope) const override;
  platform::json::Value status() const override;
  std::vector<memory_llm::ModelInfo> models() const override;

 protected:
  memory_llm::LlmResult do_complete(const memory_llm::LlmRequest& request,
                                    const platform::async::CancellationToken& token,
                                    platform::async::Deadline deadline) const override;
  memory_llm::LlmResult do_complete_owned(memory_llm::LlmRequest request,
                                          const platform::async::CancellationToken& token,
                                          platform::async::Deadline deadline) const override;
  memory_llm::LlmResult do_complete_streaming_checked(const memory_llm::LlmRequest& request,
                                                      memory_llm::stream_observer::StreamObserver& observer,
                                                      const platform::async::CancellationToken& token,
                                                      platform::async::Deadline deadline) const override;

 private:
  OstrelProvider(std::shared_ptr<const resolver::ModelResolver> resolver, memory_llm::MemoryScope scope);
  // The bound provider of a memory without a binding: no captured answer
  // ever reaches it, since an answer binds the memory first.
  explicit OstrelProvider(brenvik_provider::LanguageModelHandle model);

  memory_llm::LlmResult resolver_path(const memory_llm::LlmRequest& request,
                                      memory_llm::stream_observer::StreamObserver& observer,
                                      const platform::async::CancellationToken& token,
                                      platform::async::Deadline deadline) const;
  // `mapped` is the request's mapping (which may have taken its texts; the
  // fields the call reads afterwards stay).
  memory_llm::LlmResult direct_path(const memory_llm::LlmRequest& request,
                                    tl::expected<mapping::Mapped, memory_llm::LlmError> mapped,
                                    memory_llm::stream_observer::StreamObserver& observer,
                                    const platform::async::CancellationToken& token,
                                    platform::async::Deadline deadline) const;

  // Constant after construction.
  std::optional<brenvik_message::attempt_record::Binding> binding_;
  std::optional<memory_llm::MemoryScope> scope_;
  brenvik_provider::LanguageModelHandle model_;
  std::shared_ptr<const resolver::ModelResolver> resolver_;
};

}  // namespace memory_provider_ostrel
