#pragma once
// `OstrelSourcebookProvider`: SourceBooks requests served through the memory
// engine's model interface, scoped to one memory, with a fixed model and
// reasoning effort. Immutable; any number of calls at once from any thread.

#include <memory>
#include <optional>
#include <string>

#include <brenvik_message/attempt_record.hpp>
#include <sb_llm/llm.hpp>

namespace memory_llm {
class LlmProvider;
}

namespace sb_provider_ostrel {

// The model and reasoning effort a SourceBooks stage runs with.
struct StageModel {
  std::string model;
  std::string effort;
};

class OstrelSourcebookProvider final : public sb_llm::LlmProvider {
 public:
  // The provider over `memory`'s copy scoped to the memory named `scope`
  // with `binding`; nothing when the memory provider has no scoped form.
  static std::shared_ptr<OstrelSourcebookProvider> bound(const memory_llm::LlmProvider& memory, const std::string& scope,
                                                         const brenvik_message::attempt_record::Binding& binding,
                                                         const StageModel& stage);

  OstrelSourcebookProvider(StageModel stage, std::shared_ptr<memory_llm::LlmProvider> inner);

  // "ostrel:" + model.
  std::string name() const override;
  // Ready unless the memory status says "ok": false; its "error" text is the detail.
  sb_llm::ProviderStatus status(const platform::async::CancellationToken& token,
                                platform::async::Deadline deadline) const override;
  sb_llm::ReplyResult complete(sb_llm::Request request, std::shared_ptr<const sb_llm::TextCallback> on_text,
                               const platform::async::CancellationToken& token,
                               platform::async::Deadline deadline) const override;

  const std::string& model() const { return stage_.model; }
  const std::string& effort() const { return stage_.effort; }

 private:
  // Constant after construction.
  StageModel stage_;
  std::shared_ptr<memory_llm::LlmProvider> inner_;
};

}  // namespace sb_provider_ostrel
