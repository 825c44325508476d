#include "brenvik_protocol/update.hpp"

namespace brenvik_protocol::update {

std::string_view text(ToolLifecyclePhase phase) {
  switch (phase) {
    case ToolLifecyclePhase::Detected:
      return "detected";
    case ToolLifecyclePhase::IdentityKnown:
      return "identity_known";
    case ToolLifecyclePhase::ReceivingInput:
      return "receiving_input";
    case ToolLifecyclePhase::ReadyToExecute:
      return "ready_to_execute";
    case ToolLifecyclePhase::Executing:
      return "executing";
    case ToolLifecyclePhase::StreamingOutput:
      return "streaming_output";
    case ToolLifecyclePhase::Completed:
      return "completed";
    case ToolLifecyclePhase::Failed:
      return "failed";
    case ToolLifecyclePhase::Interrupted:
      return "interrupted";
    case ToolLifecyclePhase::Cancelled:
      return "cancelled";
  }
  return "";
}

std::string_view text(ToolTerminalStatus status) {
  switch (status) {
    case ToolTerminalStatus::Success:
      return "success";
    case ToolTerminalStatus::Error:
      return "error";
    case ToolTerminalStatus::Interrupted:
      return "interrupted";
    case ToolTerminalStatus::Cancelled:
      return "cancelled";
  }
  return "";
}

bool is_terminal(ToolLifecyclePhase phase) { return phase >= ToolLifecyclePhase::Completed; }

bool input_complete(ToolLifecyclePhase phase, bool input_present) {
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
  return ToolLifecyclePhase::Failed;
}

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
