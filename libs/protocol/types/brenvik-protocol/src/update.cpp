/*
 * Maps tool lifecycle phases and terminal statuses to their JSON texts and to each other. The two
 * describe overloads, chosen by the type in the tag, own the name tables, and the text functions
 * look names up through them. Two of the other functions compare phases with >=, so the order in
 * which the phases are declared is part of the logic.
 */
#include "brenvik_protocol/update.hpp"

namespace brenvik_protocol::update {

const platform::json::Enum<ToolLifecyclePhase>& describe(platform::json::Tag<ToolLifecyclePhase>) {
  using P = ToolLifecyclePhase;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid; C++ runs this initialisation once even when threads race to it.
  static const platform::json::Enum<P> table{"ToolLifecyclePhase",
                                             {{P::Detected, "detected"},
                                              {P::IdentityKnown, "identity_known"},
                                              {P::ReceivingInput, "receiving_input"},
                                              {P::ReadyToExecute, "ready_to_execute"},
                                              {P::Executing, "executing"},
                                              {P::StreamingOutput, "streaming_output"},
                                              {P::Completed, "completed"},
                                              {P::Failed, "failed"},
                                              {P::Interrupted, "interrupted"},
                                              {P::Cancelled, "cancelled"}}};
  return table;
}

const platform::json::Enum<ToolTerminalStatus>& describe(platform::json::Tag<ToolTerminalStatus>) {
  using S = ToolTerminalStatus;
  static const platform::json::Enum<S> table{"ToolTerminalStatus",
                                             {{S::Success, "success"},
                                              {S::Error, "error"},
                                              {S::Interrupted, "interrupted"},
                                              {S::Cancelled, "cancelled"}}};
  return table;
}

std::string_view text(ToolLifecyclePhase phase) { return describe(platform::json::Tag<ToolLifecyclePhase>{}).text(phase); }

std::string_view text(ToolTerminalStatus status) {
  return describe(platform::json::Tag<ToolTerminalStatus>{}).text(status);
}

// Relies on the four end phases being declared last; a new unfinished phase placed after Completed
// would count as terminal.
bool is_terminal(ToolLifecyclePhase phase) { return phase >= ToolLifecyclePhase::Completed; }

bool input_complete(ToolLifecyclePhase phase, bool input_present) {
  // End phases pass the comparison too, so a call cancelled with its input present counts as
  // complete.
  return input_present && phase >= ToolLifecyclePhase::ReadyToExecute;
}

ToolLifecyclePhase terminal_phase(ToolTerminalStatus status) {
  switch (status) {
    case ToolTerminalStatus::Success:
      return ToolLifecyclePhase::Completed;
    case ToolTerminalStatus::Error:
      return ToolLifecyclePhase::Failed;
    case ToolTerminalStatus::Interrupted:
      return ToolLifecyclePhase::Interrupted;
    case ToolTerminalStatus::Cancelled:
      return ToolLifecyclePhase::Cancelled;
  }
  // Reached only by a value outside the four enumerators, such as one from a cast; it is treated
  // as a failure.
  return ToolLifecyclePhase::Failed;
}

// Inverse of terminal_phase: Error gives Failed there and Failed gives Error here. Phases that are
// not terminal have no status.
std::optional<ToolTerminalStatus> terminal_status(ToolLifecyclePhase phase) {
  switch (phase) {
    case ToolLifecyclePhase::Completed:
      return ToolTerminalStatus::Success;
    case ToolLifecyclePhase::Failed:
      return ToolTerminalStatus::Error;
    case ToolLifecyclePhase::Interrupted:
      return ToolTerminalStatus::Interrupted;
    case ToolLifecyclePhase::Cancelled:
      return ToolTerminalStatus::Cancelled;
    default:
      return std::nullopt;
  }
}

}  // namespace brenvik_protocol::update
