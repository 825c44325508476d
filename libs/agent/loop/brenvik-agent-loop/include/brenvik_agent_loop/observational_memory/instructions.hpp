#pragma once
// The fixed system messages of the observer (1,702 bytes, 45 lines) and of
// the reflector (2,606 bytes, 93 lines), each line ended by a line feed.

#include <string_view>

namespace brenvik_agent_loop::observational_memory {

extern const std::string_view kObserverInstructions;
extern const std::string_view kReflectorInstructions;

}  // namespace brenvik_agent_loop::observational_memory
