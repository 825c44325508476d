/*
 * Decides whether a tool record or a review of a tool call may enter an attempt, without changing
 * the state it is given. Both validators take the same path: find the attempt, check that its
 * original can be had, compare the new facts with what the attempt captured and with the expected
 * revision, then branch on whether the record's id is already held. A held id means an update,
 * which must keep its identity and make a permitted step; an unknown id means a new entry, which
 * needs a running attempt and an unused id. The first check that fails gives the refusal text.
 */
#include <limits>

#include "memory_domain/dag/attempt_rules.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::dag {

namespace {

namespace json = platform::json;
namespace sr = brenvik_message::session_record;
namespace ex = brenvik_protocol::execution;
using brenvik_message::attempt_record::Phase;
using brenvik_protocol::approval::ApprovalDecision;
using brenvik_protocol::approval::ToolApproval;

// An expected revision of this value is refused even when the attempt stands at it, because adding
// one to it would wrap to 0.
constexpr std::uint64_t kRevisionLimit = std::numeric_limits<std::uint64_t>::max();

// Division in C++ drops the fraction toward zero, so negative values need the correction to round
// down: for -1 and 1000, q is 0 with remainder -1, the signs differ, and the result is -1. The
// divisor must not be zero.
std::int64_t floor_divide(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if (a % b != 0 && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
constexpr std::int64_t civil_days(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that a leap day falls at the end of its year and month
  // lengths follow one formula. January and February therefore belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Negative years are shifted by 399 so that the era rounds down: year -1 gives era -1 and yoe
  // 399, which keeps yoe within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day within the March-based year, from 0: 1 March gives 2 / 5 = 0, and 1 January gives (153 *
  // 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 is the number of days from 0000-03-01 to
  // 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// A millisecond time whose day lies in the years −262143 to 262142.
bool representable(std::int64_t millis) {
  static constexpr std::int64_t kFirst = civil_days(-262143, 1, 1);
  static constexpr std::int64_t kLast = civil_days(262142, 12, 31);
  // Both divisions round down, so one millisecond before the epoch becomes second -1 and then day
  // -1, not day 0.
  const std::int64_t day = floor_divide(floor_divide(millis, 1000), 86400);
  return day >= kFirst && day <= kLast;
}

// Depends on the order of the alternatives in the variant: moving or inserting one changes this
// mapping without a compile error. Any index above 2 reads as Error.
ex::ToolStateKind kind_of(const sr::ToolState& state) {
  switch (state.kind.index()) {
    case 0:
      return ex::ToolStateKind::Pending;
    case 1:
      return ex::ToolStateKind::Running;
    case 2:
      return ex::ToolStateKind::Completed;
    default:
      return ex::ToolStateKind::Error;
  }
}

// The start time of a running, completed or failed call.
std::optional<std::int64_t> start_of(const sr::ToolState& state) {
  // A pending call has no start time and gives an empty result, which is why callers compare
  // optionals and not plain times.
  if (const auto* running = std::get_if<sr::ToolState::Running>(&state.kind)) return running->time.start;
  if (const auto* completed = std::get_if<sr::ToolState::Completed>(&state.kind)) return completed->time.start;
  if (const auto* error = std::get_if<sr::ToolState::Error>(&state.kind)) return error->time.start;
  return std::nullopt;
}

// An end time must be absent while a call runs and present once it has completed or failed. A
// completed call may carry an attachment list only if that list is empty. A pending call has no
// times to check and passes.
bool times_agree(const sr::ToolState& state) {
  if (const auto* running = std::get_if<sr::ToolState::Running>(&state.kind))
    return representable(running->time.start) && !running->time.end;
  if (const auto* completed = std::get_if<sr::ToolState::Completed>(&state.kind))
    return representable(completed->time.start) && completed->time.end && representable(*completed->time.end) &&
           (!completed->attachments || completed->attachments->empty());
  if (const auto* error = std::get_if<sr::ToolState::Error>(&state.kind))
    return representable(error->time.start) && error->time.end && representable(*error->time.end);
  return true;
}

const attempt::AttemptState* attempt_with(const state::MemoryState& state, std::string_view id) {
  return state.attempts.find(id);
}

// Guards against writing on top of a change the caller has not seen: the revision must match
// exactly, and the attempt must still hold an execution.
bool expected_now(const attempt::AttemptState& attempt, std::uint64_t expected_revision) {
  return expected_revision != kRevisionLimit && expected_revision == attempt.revision && attempt.execution;
}

// An id counts as used when a node carries it or when attempts have reserved it, so both places
// are asked before a new record or review takes it.
bool fresh_identity(const state::MemoryState& state, std::string_view id) {
  return !state.node_of.contains(id) && !attempt::reserved(state, id);
}

tl::unexpected<std::string> tool_refusal(std::string_view text) { return tl::unexpected(std::string(text)); }

// Lists the only steps a held call may take: pending to running, pending to error, and running to
// completed or error. Each step also fixes which evidence must come with it.
bool allowed_move(const attempt::AttemptState& attempt, const tool_record::ToolRecord& held,
                  const tool_record::ToolRecord& next) {
  const ex::ToolStateKind from = kind_of(held.part.state);
  const ex::ToolStateKind to = kind_of(next.part.state);
  const ex::ToolEvidence evidence = next.evidence;
  if (from == ex::ToolStateKind::Pending && to == ex::ToolStateKind::Running) {
    if (evidence != ex::ToolEvidence::Uncertain || attempt.captured.attempt.phase != Phase::Running) return false;
    // An undecided review blocks the start too, since an empty decision differs from Allowed. A
    // call without a review passes this loop.
    for (const auto& [id, approval] : attempt.approvals)
      if (approval.tool_part_id == next.part.id && approval.decision != ApprovalDecision::Allowed) return false;
    return true;
  }
  // A call that never reached running can only fail with proof that it did not execute; any other
  // evidence would leave open whether it ran.
  if (from == ex::ToolStateKind::Pending && to == ex::ToolStateKind::Error)
    return evidence == ex::ToolEvidence::ProvenUnexecuted;
  if (from == ex::ToolStateKind::Running && (to == ex::ToolStateKind::Completed || to == ex::ToolStateKind::Error)) {
    // Completion needs confirmed evidence, while a failure may also stay uncertain. The start time
    // must be the one already recorded, so finishing a call cannot rewrite when it began.
    const bool known = to == ex::ToolStateKind::Completed
                           ? evidence == ex::ToolEvidence::Confirmed
                           : evidence == ex::ToolEvidence::Confirmed || evidence == ex::ToolEvidence::Uncertain;
    return known && start_of(held.part.state) == start_of(next.part.state);
  }
  // Everything else is refused, including a record in the same state as the held one and any step
  // out of Completed or Error. Sending an accepted record a second time is therefore an error, not
  // a silent success.
  return false;
}

// A JSON value that is an object whose member `key` satisfies `test`.
template <class Test>
bool member_is(const json::Value& value, std::string_view key, Test test) {
  // The test runs only on a member that exists, so the callers' lambdas need not handle a missing
  // one.
  if (!value.is_object()) return false;
  const json::Value* member = value.object().find(key);
  return member != nullptr && test(*member);
}

// Gives a pointer into the map, or null when the key is absent, so it stays valid only as long as
// the map's entry does.
template <class V>
const V* keyed_entry(const attempt::KeyedMap<V>& map, std::string_view key) {
  const auto found = map.find(key);
  return found == map.end() ? nullptr : &found->second;
}

bool pending_review(const ToolApproval& approval) { return !approval.decision.has_value(); }

// The decision is left out of the comparison, because settling a review is the change that a held
// one may undergo.
bool same_review(const ToolApproval& a, const ToolApproval& b) {
  return a.id == b.id && a.tool_part_id == b.tool_part_id && a.request == b.request &&
         a.original_input == b.original_input && a.declaration == b.declaration &&
         a.source_identity == b.source_identity && a.prepared_review == b.prepared_review;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tool records

bool tool_record::shape(const ToolRecord& record) {
  // Checks a record on its own, without any state. A lifecycle is optional, but if it names a
  // tool, the name must be that of the part; without one, the agreement check receives an empty
  // lifecycle.
  const sr::ToolPart& part = record.part;
  std::optional<ex::ToolLifecycleValues> lifecycle;
  if (part.lifecycle) {
    if (part.lifecycle->tool_name && *part.lifecycle->tool_name != part.tool) return false;
    lifecycle = ex::ToolLifecycleValues{part.lifecycle->phase, part.lifecycle->terminal_status};
  }
  return record.evidence != ex::ToolEvidence::None &&
         ex::tool_record_agrees(kind_of(part.state), record.evidence, lifecycle) && times_agree(part.state);
}

tl::expected<void, std::string> tool_record::validate(const state::MemoryState& state, std::string_view attempt_id,
                                                      std::uint64_t expected_revision, const ToolRecord& record,
                                                      const fold::Index* index) {
  const attempt::AttemptState* attempt = attempt_with(state, attempt_id);
  if (!attempt) return tool_refusal("Unknown tool attempt");
  // Only the failure matters here: the original itself is not used, but an attempt whose original
  // cannot be had takes no records, and its error is passed on as it is.
  if (auto original = attempt::original(state, *attempt, index); !original)
    return tl::unexpected(std::move(original.error()));
  const sr::ToolPart& part = record.part;
  const auto& scope = attempt->captured.scope;
  // Ties the record to the conversation and assistant message captured with the attempt. These
  // checks come before the lookup by part id, so they hold for updates and new records alike.
  if (!expected_now(*attempt, expected_revision) || part.session_id != scope.conversation_id ||
      part.message_id != scope.assistant_message_id || !canonical_message::valid_id(part.id) ||
      !canonical_message::valid_id(part.call_id) || !canonical_message::valid_id(part.tool) ||
      !part.state.input().is_object() || !shape(record))
    return tool_refusal("Invalid, stale or mismatched tool record");

  // An id already held makes this an update. Call id, tool, metadata, order and input are frozen
  // from the first record on, and only a step that allowed_move accepts may follow.
  if (const ToolRecord* held = keyed_entry(attempt->tools, part.id)) {
    const sr::ToolPart& before = held->part;
    if (before.call_id != part.call_id || before.tool != part.tool || !(before.metadata == part.metadata) ||
        before.order != part.order || !(before.state.input() == part.state.input()))
      return tool_refusal("Captured tool identity, input or source metadata changed");
    if (!allowed_move(*attempt, *held, record))
      return tool_refusal("Tool transition would invent execution or alter a terminal outcome");
    return {};
  }

  // From here on the record is new to the attempt.
  const auto& captured = attempt->captured.attempt;
  bool call_reused = false;
  for (const auto& [id, held] : attempt->tools)
    if (held.part.call_id == part.call_id) call_reused = true;
  // A new call must start out pending, in a running attempt whose captured tools are enabled. Its
  // part id must be unused in the whole state, whereas its call id is compared only with the other
  // calls of this attempt.
  if (captured.phase != Phase::Running || !captured.tools.enabled(captured.folder.has_value()) ||
      kind_of(part.state) != ex::ToolStateKind::Pending || !fresh_identity(state, part.id) || call_reused)
    return tool_refusal("Tool identity is reused or new admission is not allowed");
  return {};
}

// ---------------------------------------------------------------------------
// Reviews

tl::expected<void, std::string> approval_record::validate(const state::MemoryState& state, std::string_view attempt_id,
                                                          std::uint64_t expected_revision, const ToolApproval& record,
                                                          const fold::Index* index) {
  const attempt::AttemptState* attempt = attempt_with(state, attempt_id);
  if (!attempt) return tool_refusal("Unknown approval attempt");
  if (auto original = attempt::original(state, *attempt, index); !original)
    return tl::unexpected(std::move(original.error()));
  // A review cannot come before its call: the tool record must already be held, and the facts
  // below are compared with that record.
  const tool_record::ToolRecord* call = keyed_entry(attempt->tools, record.tool_part_id);
  if (!call) return tool_refusal("Approval has no retained call");
  const sr::ToolPart& part = call->part;
  const bool call_pending = kind_of(part.state) == ex::ToolStateKind::Pending;

  const auto& request = record.request;
  // The request carries the call's id, which must differ from the review's own id. Tool name and
  // input must equal those of the held call, so a decision applies to exactly what was reviewed.
  // The description may have a size of 8192 but not 8193, and a review can be Allowed only while
  // its call is pending.
  const bool facts_hold =
      expected_now(*attempt, expected_revision) && canonical_message::valid_id(record.id) &&
      canonical_message::valid_id(record.source_identity) && canonical_message::valid_id(request.action) &&
      request.id != record.id && request.id == part.call_id && request.tool == part.tool &&
      record.original_input == part.state.input() && request.details.is_object() &&
      request.description.size() <= 8192 &&
      member_is(record.declaration, "name",
                [&](const json::Value& v) { return v.is_string() && v.string() == part.tool; }) &&
      member_is(record.declaration, "parameters", [](const json::Value& v) { return v.is_object(); }) &&
      (!record.prepared_review ||
       member_is(*record.prepared_review, "complete", [](const json::Value& v) { return v.is_bool(); })) &&
      (record.decision != ApprovalDecision::Allowed || call_pending);
  if (!facts_hold) return tool_refusal("Invalid, stale or mismatched approval fact");

  const Phase phase = attempt->captured.attempt.phase;
  // A held review can change once, from undecided to decided, with all its evidence the same. A
  // record without a decision, or a second decision, is refused.
  if (const ToolApproval* held = keyed_entry(attempt->approvals, record.id)) {
    if (!record.decision || !pending_review(*held) || !same_review(*held, record))
      return tool_refusal("Review evidence or a settled decision cannot change");
    // While the attempt waits for approval, any decision is taken.
    if (phase == Phase::AwaitingApproval) return {};
    // After the attempt has ended, a decision other than Allowed may still be recorded, as it
    // starts nothing. In the phases left over, such as Running, even that is refused.
    const bool ended =
        phase == Phase::Stopped || phase == Phase::Completed || phase == Phase::Failed || phase == Phase::Interrupted;
    if (ended && *record.decision != ApprovalDecision::Allowed) return {};
    return tool_refusal("A late approval cannot resume execution");
  }

  bool part_reviewed = false;
  for (const auto& [id, held] : attempt->approvals)
    if (held.tool_part_id == record.tool_part_id) part_reviewed = true;
  // A new review must arrive undecided, while the attempt runs and the call is pending. Each call
  // gets at most one review, so a second one under another id is refused.
  if (record.decision || phase != Phase::Running || !call_pending || !fresh_identity(state, record.id) || part_reviewed)
    return tool_refusal("Review must precede execution with a fresh identity");
  return {};
}

}  // namespace memory_domain::dag
