// The tool call journal: approval records around the inner checker's bounded
// wait, the admission of the effect, the final record and late settlement.
#include "ostrel_vovi_memory_tools/journal.hpp"

#include <utility>

#include <brenvik_protocol/identity.hpp>
#include <memory_domain/dag/payload.hpp>
#include <platform/json/codec.hpp>

#include "bounded.hpp"
#include "ostrel_vovi_memory_tools/memory_tools.hpp"

namespace ostrel_vovi_memory_tools::journal {

namespace {

namespace sr = brenvik_message::session_record;
namespace payload = memory_domain::dag::payload;
using brenvik_message::attempt_record::Phase;
using brenvik_protocol::approval::ToolApproval;
using brenvik_protocol::execution::ToolEvidence;
using platform::async::CancellationToken;
using memory_domain::dag::tool_record::ToolRecord;

// Gives null for a part in a state other than Pending, which callers treat as a refusal. The
// pointer looks into `part`, so it lasts only until that part is destroyed or its state is
// assigned.
const sr::ToolState::Pending* pending_of(const sr::ToolPart& part) {
  return std::get_if<sr::ToolState::Pending>(&part.state.kind);
}

}  // namespace

// When no timer is passed, the journal makes one of its own on `runtime_`. That initializer reads
// the member, not the moved-from parameter, so `runtime_` has to stay declared before `deadlines_`
// in the class.
Journal::Journal(Memory memory, AttemptObserver observer, sr::ToolPart pending, std::string source_identity,
                 std::shared_ptr<brenvik_agent_loop::context::PermissionChecker> approvals, CancellationToken cancel,
                 Declaration declaration, platform::async::RuntimeHandle runtime,
                 std::shared_ptr<bounded::DeadlineTimer> deadlines)
    : observer_(std::move(observer)),
      source_identity_(std::move(source_identity)),
      declaration_(std::move(declaration)),
      memory_(std::move(memory)),
      approvals_(std::move(approvals)),
      cancel_(std::move(cancel)),
      runtime_(std::move(runtime)),
      deadlines_(deadlines ? std::move(deadlines) : std::make_shared<bounded::DeadlineTimer>(runtime_)),
      part_(std::move(pending)) {}

ToolError Journal::journal_error() { return ToolError::execution_failed("Tool journal unavailable"); }

// Returns a copy taken under the lock, so a caller keeps a consistent snapshot even if
// `before_effect` replaces the part afterwards.
sr::ToolPart Journal::part() const {
  auto locked = part_.lock(CancellationToken::none());
  return **locked;
}

// Tries the ordinary record first and, if that is refused, rereads the attempt to decide. A record
// already stored counts as saved, an attempt still open returns the original failure, and a closed
// one takes the record through late settlement.
memory_service::error::Result<void> Journal::save_tool(ToolRecord record) {
  auto recorded = observer_.record_tool(record);
  if (recorded) return recorded;
  const std::string& attempt_id = observer_.attempt_id();
  auto saved = memory_.attempt(attempt_id);
  if (!saved) return tl::unexpected(std::move(saved.error()));
  const auto known = saved->state.tools.find(record.part.id);
  // The whole record is compared, not just its id: a stored Running part with Uncertain evidence
  // does not pass for the Completed part with Confirmed evidence that follows it.
  if (known != saved->state.tools.end() && known->second == record) return {};
  if (memory_service::memory::attempts::is_open(saved->phase())) return recorded;
  if (auto settled = memory_.settle_attempt_tool(attempt_id, saved->state.revision, std::move(record)); !settled)
    return tl::unexpected(std::move(settled.error()));
  return {};
}

tl::expected<void, ToolError> Journal::save_approval(const ToolApproval& approval) {
  // A review opens in "Running" and moves the attempt to "AwaitingApproval";
  // its decision needs "AwaitingApproval" and moves it back. Neither record
  // is synced on its own: the call's next record (the running part before the
  // tool may act, or the final record of a call that did not run) is, and
  // its sync covers them; nothing acts on an approval before that.
  const Phase before = approval.decision ? Phase::AwaitingApproval : Phase::Running;
  const Phase after = approval.decision ? Phase::Running : Phase::AwaitingApproval;
  if (observer_.persist_approval(approval, before, after, memory_domain::dag::ledger::Durability::kWithNextCommit))
    return {};
  return settle_approval_late(approval);
}

// Follows the same steps as `save_tool`, but each failure becomes the one journal error. Equality
// covers the decision too, so a stored open review is not mistaken for its decided version.
tl::expected<void, ToolError> Journal::settle_approval_late(const ToolApproval& approval) {
  const std::string& attempt_id = observer_.attempt_id();
  auto saved = memory_.attempt(attempt_id);
  if (!saved) return tl::unexpected(journal_error());
  const auto known = saved->state.approvals.find(approval.id);
  if (known != saved->state.approvals.end() && known->second == approval) return {};
  if (memory_service::memory::attempts::is_open(saved->phase())) return tl::unexpected(journal_error());
  if (!memory_.settle_attempt_approval(attempt_id, saved->state.revision, approval))
    return tl::unexpected(journal_error());
  return {};
}

// Called by `dispatch` when the execution ended in a timeout or a cancellation. It searches the
// saved attempt for a review of this part still without a decision; finding none is a success, as
// when `check_permission_outcome` has already recorded one.
tl::expected<void, ToolError> Journal::settle_cancelled_review(ApprovalDecision decision) {
  auto saved = memory_.attempt(observer_.attempt_id());
  if (!saved) return tl::unexpected(journal_error());
  const std::string part_id = part().id;
  for (const auto& [id, approval] : saved->state.approvals) {
    // Reviews of other tool calls in the same attempt are left alone, and a decision already
    // recorded is not overwritten.
    if (approval.tool_part_id != part_id || approval.decision) continue;
    ToolApproval decided = approval;
    decided.decision = decision;
    if (auto settled = save_approval(decided); !settled) return tl::unexpected(journal_error());
    return {};
  }
  return {};
}

// This form brings no `PermissionContext` to compare with the pending call, so it refuses
// outright; approval can come only through `check_permission_outcome`.
bool Journal::check_permission(std::string_view, const brenvik_agent_loop::context::PermissionCheckRequest&,
                               brenvik_agent_loop::context::PermissionTimeout, const CancellationToken&) {
  return false;
}

// Matches the request to the pending call, records an open review, asks the inner checker, then
// records the decision under the same approval id. It has to run before `before_effect`, since a
// part that is no longer Pending is refused.
tl::expected<bool, ToolError> Journal::check_permission_outcome(
    std::string_view session_id, const brenvik_agent_loop::context::PermissionCheckRequest& request,
    brenvik_agent_loop::context::PermissionTimeout timeout, const brenvik_agent_loop::context::PermissionContext* context,
    const CancellationToken& call_token) {
  if (context == nullptr) return tl::unexpected(journal_error());
  const sr::ToolPart copy = part();

  // Everything is checked before anything is written.
  const auto* pending = pending_of(copy);
  const auto& definition = context->definition;
  const auto& spec = declaration_.spec;
  if (!pending || definition.name.empty()) return tl::unexpected(journal_error());
  if (request.id != copy.call_id || request.tool != copy.tool || session_id != copy.session_id)
    return tl::unexpected(journal_error());
  // The arguments under review must equal the input already recorded for the call, so an approval
  // cannot be attached to different arguments.
  if (context->model_arguments.is_null() || !(context->model_arguments == pending->input))
    return tl::unexpected(journal_error());
  // The tool's definition must still match the declaration captured for this call; a changed
  // description or parameter schema is enough to refuse.
  if (definition.name != copy.tool || definition.name != spec.name || definition.description != spec.description ||
      !(definition.parameters.get() == spec.parameters))
    return tl::unexpected(journal_error());
  if (context->source_owned != declaration_.source_owned) return tl::unexpected(journal_error());

  ToolApproval approval;
  approval.id = brenvik_protocol::identity::Identifier::message();
  approval.tool_part_id = copy.id;
  approval.request = request;
  approval.original_input = pending->input;
  auto declaration = platform::json::try_write_value(definition);
  if (!declaration) return tl::unexpected(journal_error());
  approval.declaration = std::move(*declaration);
  approval.source_identity = source_identity_;
  if (context->review != nullptr) {
    auto review = context->review->serialize();
    if (!review) return tl::unexpected(journal_error());
    approval.prepared_review = std::move(*review);
  }
  // The open review is recorded before anyone is asked; if that fails, the inner checker is not
  // called.
  if (auto saved = save_approval(approval); !saved) return tl::unexpected(saved.error());

  // The inner checker's wait is bounded on this thread (bounded.hpp); it
  // borrows the request and the context, and always returns before this does.
  const platform::async::Deadline deadline = platform::async::Deadline::after(
      runtime_.clock(),
      timeout ? std::chrono::duration_cast<platform::async::Duration>(*timeout)
              : std::chrono::duration_cast<platform::async::Duration>(kToolTimeLimit));
  // The wait also ends with the call's own token, which the call's time
  // limit cancels: a review left open must not hold the call past it.
  auto asked = bounded::run(*deadlines_, "memory.tool_review", platform::async::child_of_both(cancel_, call_token),
                            deadline, [&](const CancellationToken& token) {
                              return approvals_->check_permission_outcome(session_id, request, timeout, context, token);
                            });
  // Starts as a failure so that a wait that ended without an answer, for instance because the
  // checker threw, cannot pass as an approval.
  tl::expected<bool, ToolError> outcome = tl::unexpected(journal_error());
  // Ended by the call's limit rather than a stop of the attempt: the review timed out.
  if (asked.ended == bounded::Ended::kStopped && !cancel_.is_cancelled() && call_token.is_cancelled())
    outcome = tl::unexpected(ToolError::timeout(kToolTimeLimit));
  else if (asked.ended == bounded::Ended::kStopped) outcome = tl::unexpected(ToolError::cancelled());
  else if (asked.ended == bounded::Ended::kTimedOut) outcome = tl::unexpected(ToolError::timeout(kToolTimeLimit));
  else if (asked.answer) outcome = std::move(*asked.answer);

  // Errors other than a timeout or a cancellation are recorded as Denied, while the caller still
  // receives the error itself.
  ApprovalDecision decision = ApprovalDecision::Denied;
  if (outcome) {
    decision = *outcome ? ApprovalDecision::Allowed : ApprovalDecision::Denied;
    // A stop that came with the user's yes still stops the call.
    if (*outcome && cancel_.is_cancelled()) {
      // `bounded::run` reports a stop it saw as `kStopped`; this catches one that arrives after
      // that check. The caller gets a plain refusal, while the record says Cancelled.
      outcome = false;
      decision = ApprovalDecision::Cancelled;
    }
  } else if (outcome.error().kind() == ToolError::Kind::Timeout) {
    decision = ApprovalDecision::TimedOut;
  } else if (outcome.error().kind() == ToolError::Kind::Cancelled) {
    decision = ApprovalDecision::Cancelled;
  }
  approval.decision = decision;
  // `dispatch` reads this flag to tell a refusal given here from a permission error raised by the
  // tool itself, whose own text it shows to the model.
  if (!outcome || !*outcome) refused_.store(true, std::memory_order_release);
  // If the decision cannot be recorded, even a yes is returned as an error.
  if (auto saved = save_approval(approval); !saved) return tl::unexpected(saved.error());
  return outcome;
}

// The checks run in order and stop at the first that fails, so the inner checker is not consulted
// after a stop or a failed checkpoint. No approval is recorded here.
bool Journal::allows_preparation(const brenvik_agent_loop::context::PermissionCheckRequest& request,
                                 const CancellationToken& token) {
  const bool allowed = !cancel_.is_cancelled() && observer_.checkpoint() && approvals_->allows_preparation(request, token);
  if (!allowed) refused_.store(true, std::memory_order_release);
  return allowed;
}

// Moves the part from Pending to Running before the tool may act. The lock is held across the
// write, so `part()` waits for the result, and a second call fails because the part is no longer
// Pending.
tl::expected<void, ToolError> Journal::before_effect() {
  if (!observer_.checkpoint()) return tl::unexpected(journal_error());
  auto locked = part_.lock(CancellationToken::none());
  sr::ToolPart& held = **locked;
  const auto* pending = pending_of(held);
  if (!pending) return tl::unexpected(journal_error());
  // Works on a copy, so a failed write leaves the held part Pending.
  sr::ToolPart running = held;
  running.state = sr::ToolState::Running{pending->input, std::nullopt, std::nullopt, sr::ToolTime::started()};
  // Uncertain because the tool may act from here on and its result is not yet known; `dispatch`
  // writes the final evidence later.
  if (!observer_.record_tool(ToolRecord{running, ToolEvidence::Uncertain})) return tl::unexpected(journal_error());
  held = std::move(running);
  // Set only after the running record was accepted. If that write fails, the flag stays false and
  // `dispatch` records the call as ProvenUnexecuted.
  effect_admitted_.store(true, std::memory_order_release);
  return {};
}

}  // namespace ostrel_vovi_memory_tools::journal
