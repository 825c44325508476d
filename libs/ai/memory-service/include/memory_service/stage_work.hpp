#pragma once
// The stage-work journal's door: the provider a memory's stages call. Until
// stage model requests are journalled, that is the given provider itself.

#include <optional>
#include <string>

#include <brenvik_message/attempt_record.hpp>
#include <memory_domain/config.hpp>
#include <memory_llm/memory_llm.hpp>

#include "memory_service/memory.hpp"

namespace memory_service::memory::stage_work {

memory_llm::LlmProviderHandle journal(const Memory& memory, memory_llm::LlmProviderHandle provider,
                                      const memory_domain::config::MemoryConfig& config, const std::string& memory_id,
                                      const std::optional<brenvik_message::attempt_record::Binding>& binding);

}  // namespace memory_service::memory::stage_work
