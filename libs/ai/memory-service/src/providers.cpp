/*
 * Keeps LLM providers by name and hands them out wrapped for tracing. Adding wraps the provider,
 * so what get returns is the traced one.
 */
#include "memory_service/providers.hpp"

#include <memory_llm/traced.hpp>

namespace memory_service::providers {

ProviderRegistry ProviderRegistry::empty(std::string default_name) { return ProviderRegistry(std::move(default_name)); }

// Consumes the registry and returns it, so calls can be chained from empty().
ProviderRegistry ProviderRegistry::with(std::string name, memory_llm::LlmProviderHandle provider) && {
  add(std::move(name), std::move(provider));
  return std::move(*this);
}

ProviderRegistry& ProviderRegistry::add(std::string name, memory_llm::LlmProviderHandle provider) {
  // The name is copied here because the next line moves it into the map, where an existing entry
  // of that name is replaced.
  auto traced = std::make_shared<memory_llm::traced::TracedProvider>(name, std::move(provider));
  providers_.insert_or_assign(std::move(name), std::move(traced));
  return *this;
}

error::Result<memory_llm::LlmProviderHandle> ProviderRegistry::get(std::string_view name) const {
  if (auto found = providers_.find(name); found != providers_.end()) return found->second;
  // Lists the registered names for the error, as in "a, b".
  std::string known;
  for (const auto& [registered, provider] : providers_) {
    if (!known.empty()) known += ", ";
    known += registered;
  }
  return error::fail(error::ServiceError::bad_request("unknown LLM provider '" + std::string(name) +
                                                      "' (known: " + known + ")"));
}

}  // namespace memory_service::providers
