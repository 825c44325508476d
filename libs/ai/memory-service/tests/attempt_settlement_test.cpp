// Late settlement: a tool fact or review decision written after its attempt
// ended goes in only over the exact saved revision of a terminal attempt.
#include <gtest/gtest.h>

#include <brenvik_protocol/identity.hpp>

#include "attempt_fixture.hpp"

namespace memory_service {
namespace {

using namespace attempt_fixture;
using brenvik_protocol::execution::ToolEvidence;
using memory_domain::dag::tool_record::ToolRecord;

// Holds what a late write needs. The view gives the attempt id and the revision it stopped at. The
// part and approval are the values recorded before the stop, which the tests copy and change into
// settled ones.
struct Stopped {
  AttemptView view;
  sr::ToolPart part;
  brenvik_protocol::approval::ToolApproval approval;
};

// A running attempt with one pending call under review, then stopped.
Stopped stopped_mid_review(World& world) {
  World::Turn turn = world.turn();
  turn.captured.attempt.tools.web_search = true;
  AttemptView running = world.running(turn);
  // The observer writes the tool and approval facts and follows the attempt as it does so.
  // `running` is a copy taken earlier and keeps its old revision.
  auto observer = world.memory().observe_attempt(running.id());
  EXPECT_TRUE(observer.has_value());
  const auto& scope = running.state.captured.scope;
  sr::ToolPart part = sr::ToolPart::create(scope.conversation_id, scope.assistant_message_id, "call_1", "bash",
                                           platform::json::Object{}, "{}");
  EXPECT_TRUE(observer->record_tool({part, ToolEvidence::ProvenUnexecuted}).has_value());
  brenvik_protocol::approval::ToolApproval approval = bash_approval(part);
  // The revision is read from the observer's view after the tool write, not from `running`, so the
  // approval update names the state it is written over.
  EXPECT_TRUE(observer->persist_fact(payload::AttemptApprovalUpdated{running.id(), observer->view().state.revision,
                                                                     approval},
                                     ar::Phase::AwaitingApproval)
                  .has_value());
  // The approval is still undecided here, so the attempt ends with both the call and its review
  // open. The returned view carries the revision that a settlement must name.
  auto stopped = world.memory().stop_attempt(running.id());
  EXPECT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->phase(), ar::Phase::Stopped);
  return {*stopped, part, approval};
}

TEST(AttemptSettlement, WritesOverTheExactTerminalRevision) {
  World world;
  Stopped s = stopped_mid_review(world);
  auto decided = s.approval;
  decided.decision = brenvik_protocol::approval::ApprovalDecision::Cancelled;
  auto settled = world.memory().settle_attempt_approval(s.view.id(), s.view.state.revision, decided);
  ASSERT_TRUE(settled.has_value()) << settled.error().message();
  // A settlement is itself a write and moves the revision by one. The next one must therefore name
  // `settled->state.revision`, as the tool write below does. The stopped view's number is already
  // out of date.
  EXPECT_EQ(settled->state.revision, s.view.state.revision + 1);
  EXPECT_EQ(settled->state.approvals.find(decided.id)->second, decided);
  // Settling the review adds a fact to the ended attempt without reopening it.
  EXPECT_EQ(settled->phase(), ar::Phase::Stopped);

  sr::ToolPart failed = s.part;
  // The call never ran, so it is closed as an error while its evidence stays ProvenUnexecuted. The
  // times 1 and 2 are fixed, so the stored record can be compared whole.
  failed.state = sr::ToolState::Error{platform::json::Object{}, "Tool cancelled", std::nullopt, {1, 2, std::nullopt}};
  const ToolRecord record{failed, ToolEvidence::ProvenUnexecuted};
  auto tool = world.memory().settle_attempt_tool(s.view.id(), settled->state.revision, record);
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  EXPECT_EQ(tool->state.tools.find(failed.id)->second, record);
}

TEST(AttemptSettlement, RefusesAMovedRevisionOrAnOpenAttempt) {
  World world;
  Stopped s = stopped_mid_review(world);
  sr::ToolPart failed = s.part;
  failed.state = sr::ToolState::Error{platform::json::Object{}, "Tool cancelled", std::nullopt, {1, 2, std::nullopt}};
  const ToolRecord record{failed, ToolEvidence::ProvenUnexecuted};
  auto decided = s.approval;
  decided.decision = brenvik_protocol::approval::ApprovalDecision::Cancelled;

  // One revision too low is refused here, and one too high is refused below. The match is exact,
  // not a minimum or a maximum.
  EXPECT_TRUE(failed_with(world.memory().settle_attempt_tool(s.view.id(), s.view.state.revision - 1, record),
                          "Late settlement needs an exact terminal attempt"));
  EXPECT_TRUE(failed_with(world.memory().settle_attempt_approval(s.view.id(), s.view.state.revision + 1, decided),
                          "Late approval settlement needs an exact terminal attempt"));
  // An unknown id gets an error of its own, distinct from the one for a wrong revision or phase.
  EXPECT_TRUE(failed_with(world.memory().settle_attempt_tool("att_missing", 0, record), "Attempt not found"));
  // The refused calls have written nothing: the stored revision is still the one from the stop.
  EXPECT_EQ(world.memory().attempt(s.view.id())->state.revision, s.view.state.revision);

  // The revision given is the open attempt's own current one, so the running phase alone causes
  // the refusal.
  AttemptView open = world.running(world.turn());
  EXPECT_TRUE(failed_with(world.memory().settle_attempt_tool(open.id(), open.state.revision, record),
                          "Late settlement needs an exact terminal attempt"));
}

}  // namespace
}  // namespace memory_service
