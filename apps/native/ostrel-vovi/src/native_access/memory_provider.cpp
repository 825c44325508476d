#include "ostrel_vovi/native_access/memory_provider.hpp"

#include <string>

#include "ostrel_vovi/native_access/bound_model.hpp"

namespace ostrel_vovi::native_access::memory_provider {

memory_provider_ostrel::resolver::ResolveResult MemoryResolver::resolve(
    const brenvik_message::attempt_record::Binding& binding, std::string_view model_id,
    const platform::async::CancellationToken& token, platform::async::Deadline) const {
  // The kind of error that also carries "Model is unavailable on this connection".
  auto failed = [](std::string text) { return tl::unexpected(memory_llm::LlmError::rejected(std::move(text))); };
  auto saved = profile_->connection(binding.account_ref, token);
  if (!saved) return failed(std::move(saved.error()));
  if (saved->kind != binding.provider) return failed(std::string(kProviderMismatch));
  auto bound = profile_->bound_model(binding.account_ref, model_id, token);
  if (!bound) return failed(std::move(bound.error()));
  return brenvik_provider::LanguageModelHandle(std::move(*bound));
}

}  // namespace ostrel_vovi::native_access::memory_provider
