/*
 * Pins the rules that tie a tool call's phase, terminal status, recorded state and evidence
 * together, and the equality of Authority. The first two tests exercise the lifecycle helpers of
 * the update namespace, the second by a round trip from status to phase and back. The table test
 * then passes whole combinations to tool_record_agrees, including some whose parts are valid alone
 * but contradict each other.
 */
#include "brenvik_protocol/execution.hpp"

#include <gtest/gtest.h>

namespace brenvik_protocol::execution {
namespace {

using update::ToolLifecyclePhase;
using update::ToolTerminalStatus;
using Phase = ToolLifecyclePhase;
using Status = ToolTerminalStatus;

// Both conditions count: completed without input is false, while cancelled with input is true
// because that phase is ordered after ReadyToExecute.
TEST(ToolLifecycleTest, InputIsCompleteFromReadyToExecuteWhenPresent) {
  const struct {
    std::string_view name;
    Phase phase;
    bool input_present;
    bool complete;
  } cases[] = {
      {"receiving_input with input", Phase::ReceivingInput, true, false},
      {"ready_to_execute with input", Phase::ReadyToExecute, true, true},
      {"ready_to_execute without input", Phase::ReadyToExecute, false, false},
      {"completed without input", Phase::Completed, false, false},
      {"cancelled with input", Phase::Cancelled, true, true},
      {"detected with input", Phase::Detected, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(update::input_complete(c.phase, c.input_present), c.complete);
  }
}

TEST(ToolLifecycleTest, EachTerminalStatusPairsWithOnePhase) {
  // The statuses are listed by hand, so a new enumerator has to be added here to be covered.
  for (Status status : {Status::Success, Status::Error, Status::Interrupted, Status::Cancelled}) {
    const Phase phase = update::terminal_phase(status);
    EXPECT_TRUE(update::is_terminal(phase));
    // Getting the starting status back also proves that no two statuses share a phase.
    EXPECT_EQ(update::terminal_status(phase), status);
  }
  EXPECT_FALSE(update::terminal_status(Phase::StreamingOutput));
}

TEST(ToolRecordAgreementTest, FollowsTheAgreementTable) {
  // The rows accept pending with ProvenUnexecuted and phase ReadyToExecute; running with
  // Uncertain, Executing or StreamingOutput and no status; completed with Confirmed, phase
  // Completed and status Success. Error takes Failed, Interrupted or Cancelled with the matching
  // status, so Failed with Cancelled is refused, and so is evidence None. Without a snapshot the
  // evidence is still judged: pending with Uncertain fails, completed with Confirmed passes.
  const struct {
    std::string_view name;
    ToolStateKind state;
    ToolEvidence evidence;
    // Absence has two levels: nullopt here means no snapshot at all, while {} inside
    // ToolLifecycleValues means a snapshot without a terminal status.
    std::optional<ToolLifecycleValues> lifecycle;
    bool agrees;
  } cases[] = {
      {"pending ready", ToolStateKind::Pending, ToolEvidence::ProvenUnexecuted,
       ToolLifecycleValues{Phase::ReadyToExecute, {}}, true},
      {"pending receiving input", ToolStateKind::Pending, ToolEvidence::ProvenUnexecuted,
       ToolLifecycleValues{Phase::ReceivingInput, {}}, false},
      {"pending uncertain", ToolStateKind::Pending, ToolEvidence::Uncertain, std::nullopt, false},
      {"running executing", ToolStateKind::Running, ToolEvidence::Uncertain,
       ToolLifecycleValues{Phase::Executing, {}}, true},
      {"running streaming", ToolStateKind::Running, ToolEvidence::Uncertain,
       ToolLifecycleValues{Phase::StreamingOutput, {}}, true},
      {"running confirmed", ToolStateKind::Running, ToolEvidence::Confirmed,
       ToolLifecycleValues{Phase::Executing, {}}, false},
      {"running with a status", ToolStateKind::Running, ToolEvidence::Uncertain,
       ToolLifecycleValues{Phase::Executing, Status::Success}, false},
      {"completed success", ToolStateKind::Completed, ToolEvidence::Confirmed,
       ToolLifecycleValues{Phase::Completed, Status::Success}, true},
      {"completed without status", ToolStateKind::Completed, ToolEvidence::Confirmed,
       ToolLifecycleValues{Phase::Completed, {}}, false},
      {"completed in phase failed", ToolStateKind::Completed, ToolEvidence::Confirmed,
       ToolLifecycleValues{Phase::Failed, Status::Error}, false},
      {"error failed", ToolStateKind::Error, ToolEvidence::Confirmed, ToolLifecycleValues{Phase::Failed, Status::Error},
       true},
      {"error interrupted", ToolStateKind::Error, ToolEvidence::Uncertain,
       ToolLifecycleValues{Phase::Interrupted, Status::Interrupted}, true},
      {"error cancelled unexecuted", ToolStateKind::Error, ToolEvidence::ProvenUnexecuted,
       ToolLifecycleValues{Phase::Cancelled, Status::Cancelled}, true},
      {"error failed but cancelled", ToolStateKind::Error, ToolEvidence::Confirmed,
       ToolLifecycleValues{Phase::Failed, Status::Cancelled}, false},
      {"error in phase completed", ToolStateKind::Error, ToolEvidence::Confirmed,
       ToolLifecycleValues{Phase::Completed, Status::Success}, false},
      {"error with evidence none", ToolStateKind::Error, ToolEvidence::None, std::nullopt, false},
      {"error without snapshot", ToolStateKind::Error, ToolEvidence::Uncertain, std::nullopt, true},
      {"completed without snapshot", ToolStateKind::Completed, ToolEvidence::Confirmed, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_record_agrees(c.state, c.evidence, c.lifecycle), c.agrees);
  }
}

TEST(AuthorityTest, EqualityIsExact) {
  // The values are provider, model, route, credential_source and credential_identity, in that
  // order. Each copy below changes one member, so a failing check points at it.
  const Authority base{"p", "m", std::nullopt, "s", "i"};
  Authority empty_route = base;
  // An empty route is a value and differs from an absent one; likewise a trailing space or a
  // capital letter below makes a different authority.
  empty_route.route = "";
  Authority trailing_space = base;
  trailing_space.credential_identity = "i ";
  Authority upper_provider = base;
  upper_provider.provider = "P";
  EXPECT_EQ(base, Authority(base));
  EXPECT_NE(base, empty_route);
  EXPECT_NE(base, trailing_space);
  EXPECT_NE(base, upper_provider);
}

}  // namespace
}  // namespace brenvik_protocol::execution
