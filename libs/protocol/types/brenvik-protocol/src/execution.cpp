#include "brenvik_protocol/execution.hpp"

namespace brenvik_protocol::execution {

using update::ToolLifecyclePhase;
using update::ToolTerminalStatus;

std::string_view text(ToolEvidence evidence) {
  switch (evidence) {
    case ToolEvidence::None:
      return "none";
    case ToolEvidence::ProvenUnexecuted:
      return "proven_unexecuted";
    case ToolEvidence::Confirmed:
      return "confirmed";
    case ToolEvidence::Uncertain:
      return "uncertain";
  }
  return "";
}

std::string_view display_name(ToolEvidence evidence) {
  switch (evidence) {
    case ToolEvidence::None:
      return "None";
    case ToolEvidence::ProvenUnexecuted:
      return "ProvenUnexecuted";
    case ToolEvidence::Confirmed:
      return "Confirmed";
    case ToolEvidence::Uncertain:
      return "Uncertain";
  }
  return "";
}

namespace {

bool evidence_agrees(ToolStateKind state, ToolEvidence evidence) {
  switch (state) {
    case ToolStateKind::Pending:
      return evidence == ToolEvidence::ProvenUnexecuted;
    case ToolStateKind::Running:
      return evidence == ToolEvidence::Uncertain;
    case ToolStateKind::Completed:
      return evidence == ToolEvidence::Confirmed;
    case ToolStateKind::Error:
      return evidence != ToolEvidence::None;
  }
  return false;
}

bool lifecycle_agrees(ToolStateKind state, const ToolLifecycleValues& lifecycle) {
  const ToolLifecyclePhase phase = lifecycle.phase;
  const auto& status = lifecycle.terminal_status;
  switch (state) {
    case ToolStateKind::Pending:
      return phase == ToolLifecyclePhase::ReadyToExecute && !status;
    case ToolStateKind::Running:
      return (phase == ToolLifecyclePhase::Executing || phase == ToolLifecyclePhase::StreamingOutput) && !status;
    case ToolStateKind::Completed:
      return phase == ToolLifecyclePhase::Completed && status == ToolTerminalStatus::Success;
    case ToolStateKind::Error:
      return phase != ToolLifecyclePhase::Completed && update::is_terminal(phase) &&
             status == update::terminal_status(phase);
  }
  return false;
}

}  // namespace

bool tool_record_agrees(ToolStateKind state, ToolEvidence evidence,
                        const std::optional<ToolLifecycleValues>& lifecycle) {
  if (!evidence_agrees(state, evidence)) return false;
  return !lifecycle || lifecycle_agrees(state, *lifecycle);
}

}  // namespace brenvik_protocol::execution
