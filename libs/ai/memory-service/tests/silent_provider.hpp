#pragma once
// The memory service's core calls no model, so its tests and their child
// process only need one to hold.

#include <testing_support/memory/silent_model.hpp>

namespace memory_service::fixture {

using SilentProvider = testing_support::memory::SilentModel;
inline memory_llm::LlmProviderHandle silent() { return testing_support::memory::silent_model(); }

}  // namespace memory_service::fixture
