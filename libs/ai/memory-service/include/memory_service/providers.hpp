#pragma once
// The named model providers a memory's configuration can choose from (its
// `llm` field). Every provider is stored wrapped in a `TracedProvider`, so
// every model call of the memory engine is a trace span. Built once, then only
// read: any thread, no lock.

#include <map>
#include <string>
#include <string_view>

#include <memory_llm/memory_llm.hpp>

#include "memory_service/error.hpp"

namespace memory_service::providers {

class ProviderRegistry {
 public:
  // No providers yet; `default_name` is kept, lookups do not use it.
  static ProviderRegistry empty(std::string default_name);

  // Stores `provider` under `name`, wrapped for tracing; a provider stored
  // under the same name before is released.
  ProviderRegistry with(std::string name, memory_llm::LlmProviderHandle provider) &&;
  ProviderRegistry& add(std::string name, memory_llm::LlmProviderHandle provider);

  // The traced provider of exactly `name`, or `BadRequest` "unknown LLM
  // provider '<name>' (known: a, b)" listing the names in byte order.
  error::Result<memory_llm::LlmProviderHandle> get(std::string_view name) const;

  const std::string& default_name() const { return default_name_; }

 private:
  explicit ProviderRegistry(std::string default_name) : default_name_(std::move(default_name)) {}

  std::string default_name_;
  std::map<std::string, memory_llm::LlmProviderHandle, std::less<>> providers_;
};

}  // namespace memory_service::providers
