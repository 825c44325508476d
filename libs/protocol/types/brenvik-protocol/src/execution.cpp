/*
 * Supplies the JSON tables for a request's authority and for tool evidence, and decides whether a
 * stored tool record is consistent. The check runs in two stages: state against evidence, then,
 * only when a lifecycle snapshot exists, state against phase and terminal status. Both stages must
 * pass, and the pairing of failed phases with their statuses is taken from the update functions.
 */
#include "brenvik_protocol/execution.hpp"

namespace brenvik_protocol::execution {

using update::ToolLifecyclePhase;
using update::ToolTerminalStatus;

namespace json = platform::json;

const json::Record<Authority>& describe(json::Tag<Authority>) {
  static const json::Record<Authority> record{
      "Authority",
      {
          json::field("provider", &Authority::provider),
          json::field("model", &Authority::model),
          json::field("route", &Authority::route),
          json::field("credential_source", &Authority::credential_source, json::null_when_absent),
          json::field("credential_identity", &Authority::credential_identity, json::null_when_absent),
      }};
  return record;
}

const json::Enum<ToolEvidence>& describe(json::Tag<ToolEvidence>) {
  static const json::Enum<ToolEvidence> table{"ToolEvidence",
                                              {{ToolEvidence::None, "none"},
                                               {ToolEvidence::ProvenUnexecuted, "proven_unexecuted"},
                                               {ToolEvidence::Confirmed, "confirmed"},
                                               {ToolEvidence::Uncertain, "uncertain"}}};
  return table;
}

std::string_view text(ToolEvidence evidence) { return describe(json::Tag<ToolEvidence>{}).text(evidence); }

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
  // Reached only by a value outside the enumerators, which the switch leaves uncovered.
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
      // Error accepts the other three values, so `None` agrees with no state at all.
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
      // An empty optional never equals a value, so a completed phase without a status is rejected.
      return phase == ToolLifecyclePhase::Completed && status == ToolTerminalStatus::Success;
    case ToolStateKind::Error:
      // Completed is terminal too and would pair with success, so it is excluded by name. The
      // terminal test keeps a phase such as executing from passing with no status. Failed with
      // error agrees; failed with interrupted does not.
      return phase != ToolLifecyclePhase::Completed && update::is_terminal(phase) &&
             status == update::terminal_status(phase);
  }
  return false;
}

}  // namespace

bool tool_record_agrees(ToolStateKind state, ToolEvidence evidence,
                        const std::optional<ToolLifecycleValues>& lifecycle) {
  if (!evidence_agrees(state, evidence)) return false;
  // The test for a missing snapshot must stay first, as it guards the dereference. A running
  // record with uncertain evidence and no snapshot agrees.
  return !lifecycle || lifecycle_agrees(state, *lifecycle);
}

}  // namespace brenvik_protocol::execution
