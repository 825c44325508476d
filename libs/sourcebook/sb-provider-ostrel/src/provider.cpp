/*
 * Serves each request by mapping it, running it on the inner memory provider and mapping the
 * outcome back. The stage's model and effort go into every request, and a request that fails to
 * map returns its error before the inner provider is called.
 */
#include "sb_provider_ostrel/provider.hpp"

#include <memory_llm/memory_llm.hpp>

#include "sb_provider_ostrel/mapping.hpp"

namespace sb_provider_ostrel {

std::shared_ptr<OstrelSourcebookProvider> OstrelSourcebookProvider::bound(
    const memory_llm::LlmProvider& memory, const std::string& scope,
    const brenvik_message::attempt_record::Binding& binding, const StageModel& stage) {
  auto scoped = memory.for_memory(memory_llm::MemoryScope{scope, binding});
  // Without this check the new provider would hold a null inner pointer, which status and complete
  // dereference unchecked.
  if (!scoped) return nullptr;
  return std::make_shared<OstrelSourcebookProvider>(stage, std::move(scoped));
}

OstrelSourcebookProvider::OstrelSourcebookProvider(StageModel stage, std::shared_ptr<memory_llm::LlmProvider> inner)
    : stage_(std::move(stage)), inner_(std::move(inner)) {}

std::string OstrelSourcebookProvider::name() const { return "ostrel:" + stage_.model; }

sb_llm::ProviderStatus OstrelSourcebookProvider::status(const platform::async::CancellationToken&,
                                                        platform::async::Deadline) const {
  const auto state = inner_->status();
  // Starts as ready, so a missing or non-boolean "ok" leaves it ready. The detail is filled
  // independently, so a ready status can still carry an error text.
  sb_llm::ProviderStatus out{"ostrel", stage_.model, std::nullopt, true};
  if (const auto* error = state.find("error"); error && error->is_string()) out.detail = error->string();
  if (const auto* ok = state.find("ok"); ok && ok->is_bool() && !ok->boolean()) out.ready = false;
  return out;
}

sb_llm::ReplyResult OstrelSourcebookProvider::complete(sb_llm::Request request,
                                                       std::shared_ptr<const sb_llm::TextCallback> on_text,
                                                       const platform::async::CancellationToken& token,
                                                       platform::async::Deadline deadline) const {
  auto mapped = mapping::request(request, stage_.model, stage_.effort);
  if (!mapped) return tl::unexpected(std::move(mapped.error()));
  // Restart marks are the memory engine's own; only text pieces go on.
  memory_llm::TextSink sink = [on_text](std::optional<std::string_view> piece) {
    // Calling an empty std::function throws, so the pointer and the function it holds are both
    // tested. An empty piece still has a value and is passed on.
    if (on_text && *on_text && piece) (*on_text)(*piece);
  };
  auto response = inner_->complete_streaming(*mapped, sink, token, deadline);
  if (!response) return tl::unexpected(mapping::error(response.error()));
  return mapping::reply(std::move(*response));
}

}  // namespace sb_provider_ostrel
