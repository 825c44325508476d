#include "ostrel_vovi/native_access/memory_provider.hpp"

#include <string>

#include "ostrel_vovi/native_access/bound_model.hpp"

namespace ostrel_vovi::native_access::memory_provider {

namespace {

// The kind of error that also carries "Model is unavailable on this connection".
tl::unexpected<memory_llm::LlmError> failed(std::string text) {
  return tl::unexpected(memory_llm::LlmError::rejected(std::move(text)));
}

}  // namespace

memory_provider_ostrel::resolver::ResolveResult MemoryResolver::resolve(
    const brenvik_message::attempt_record::Binding& binding, std::string_view model_id,
    const platform::async::CancellationToken& token, platform::async::Deadline) const {
  // A memory of the signed-in account is served by the account's connection
  // of today, whichever sign-in or device bound it.
  auto account = profile_->account_connection(binding, token);
  if (!account) return failed(std::move(account.error()));
  std::string connection_id = *account ? (**account).id : binding.account_ref;
  if (!*account) {
    // Signed out: only a saved connection of that id can serve.
    auto saved = profile_->connection(binding.account_ref, token);
    if (!saved) return failed(std::move(saved.error()));
    if (saved->kind != binding.provider) return failed(std::string(kProviderMismatch));
  }
  auto bound = profile_->bound_model(connection_id, model_id, token);
  if (!bound) return failed(std::move(bound.error()));
  return brenvik_provider::LanguageModelHandle(std::move(*bound));
}

memory_provider_ostrel::resolver::ResolveResult MemoryResolver::resolve_unbound(
    std::string_view model_id, const platform::async::CancellationToken& token, platform::async::Deadline) const {
  auto account = profile_->account_connection(std::nullopt, token);
  if (!account) return failed(std::move(account.error()));
  if (!*account) return failed(std::string(text::kNoActive));
  auto bound = profile_->bound_model((**account).id, model_id, token);
  if (!bound) return failed(std::move(bound.error()));
  return brenvik_provider::LanguageModelHandle(std::move(*bound));
}

}  // namespace ostrel_vovi::native_access::memory_provider
