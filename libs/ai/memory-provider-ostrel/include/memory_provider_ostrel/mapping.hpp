#pragma once
// Translations between the memory model interface and the conversation core:
// requests into messages and generation options, provider errors into the
// texts users see, and catalogue entries into model descriptions.

#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>
#include <brenvik_message/inference.hpp>
#include <brenvik_provider/error.hpp>
#include <memory_llm/memory_llm.hpp>
#include <models_api/openai_compat.hpp>

namespace memory_provider_ostrel::mapping {

struct Mapped {
  std::vector<brenvik_message::conversation::Message> messages;
  brenvik_message::inference::GenerateOptions options;
};

// Messages projected in order (the first failure ends it), the provider
// options {"require_completion","reasoning_effort","response_format"}, the
// typed effort from exactly "low"/"medium"/"high", tools and system prompt.
tl::expected<Mapped, memory_llm::LlmError> request(const memory_llm::LlmRequest& request);
// The same, moving the messages, system text, schema and tools out of
// `request`; its stage, model, effort and schema name stay.
tl::expected<Mapped, memory_llm::LlmError> take_request(memory_llm::LlmRequest& request);

// The `ProviderError` kind as logged ("request_failed", "api_error", ...).
std::string_view kind_name(const brenvik_provider::error::ProviderError& error);

// The error the user sees; decided by kind, HTTP phase and status, never by text.
memory_llm::LlmError error(brenvik_provider::error::ProviderError error);

// Logs one warning (target memory_provider_ostrel::mapping) with stage, model,
// kind and, for api_error, status; then `error`.
memory_llm::LlmError logged(std::string_view stage, std::string_view model, std::string_view message,
                            brenvik_provider::error::ProviderError error);

memory_llm::ModelInfo catalog(models_api::openai_compat::OpenAIModel entry);

}  // namespace memory_provider_ostrel::mapping
