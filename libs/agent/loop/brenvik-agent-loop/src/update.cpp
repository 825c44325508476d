/*
 * Names a loop update by using its active alternative's index into a fixed table.
 */
#include "brenvik_agent_loop/context/update.hpp"

#include <array>

namespace brenvik_agent_loop::context::update {

std::string_view name(const LoopUpdate& update) {
  // Entries must follow the order of LoopUpdate's alternatives. A missing one still compiles and
  // leaves an empty name at the end.
  static constexpr std::array<std::string_view, std::variant_size_v<LoopUpdate>> kNames{
      "ServedBy",      "RecoveryStatus", "RecoveryStatusChanged", "GuidanceApplied",     "TextDelta",
      "ReasoningDelta", "ToolCallStarted", "ToolResult",           "ToolLifecycle",       "FinalResponse",
      "TokenUsage",    "Notice",         "StatusText",            "ErrorNotice",         "ObservationalMemory",
      "PersistMessages", "TranscriptDetail", "StepSummary",
  };
  return kNames[update.index()];
}

}  // namespace brenvik_agent_loop::context::update
