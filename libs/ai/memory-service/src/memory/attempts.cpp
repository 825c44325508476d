// Attempt views, the single write path of attempt changes, the admission
// check of a repeated request, the durable admission and the interruption of
// attempts an earlier process left open.
#include "memory_service/memory/attempts.hpp"

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <memory_domain/dag/ledger.hpp>

#include "memory/attempt_support.hpp"
#include "memory/inner.hpp"

namespace memory_service::memory {

namespace attempts {

// Both lookups run on the one state passed in, so the attempt and its node belong to the same
// moment. An unknown id is reported as not found, while a known attempt without a node entry is an
// internal error, because the two maps are expected to agree.
error::Result<AttemptView> saved_view(const memory_domain::state::MemoryState& state, std::string_view attempt_id) {
  const auto* found = state.attempts.find(attempt_id);
  if (!found) return error::fail(ServiceError::not_found("Attempt not found"));
  const auto* node = state.node_of.find(attempt_id);
  if (!node) return error::fail(ServiceError::internal("Attempt has no durable cursor"));
  return AttemptView{*found, *node};
}

// Carries identity, revision, node and phase but no tools, approvals or streamed output; a
// listener that needs those has to read the attempt. The reserve matches the six members appended,
// so keep the two in step.
memory_domain::events::Payload changed_event(const AttemptView& view) {
  const auto& scope = view.state.captured.scope;
  memory_domain::events::Payload out;
  out.reserve(6);
  out.append_new("memory_id", platform::json::Value(scope.memory_id));
  out.append_new("conversation_id", platform::json::Value(scope.conversation_id));
  out.append_new("attempt_id", platform::json::Value(view.id()));
  out.append_new("revision", platform::json::Value(view.state.revision));
  out.append_new("node", platform::json::Value(view.node.text()));
  out.append_new("phase", platform::json::Value(brenvik_message::attempt_record::text(view.phase())));
  return out;
}

}  // namespace attempts

namespace {

namespace ar = brenvik_message::attempt_record;
namespace payload = memory_domain::dag::payload;
using attempts::AttemptView;
using brenvik_message::session_record::MessageWithParts;
using memory_domain::dag::ledger::DagError;

// Two absent folders count as equal and one absent folder as different. Once presence is known to
// match, testing `a` alone is enough before both are dereferenced.
bool same_folder(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || ar::same_folder(*a, *b);
}

// The state an attempt must have to be admitted: queued, with default usage and no error. The
// repeat check applies it to the incoming attempt, not the saved one.
bool initial_form(const ar::Attempt& attempt) {
  return attempt.phase == ar::Phase::Queued && attempt.usage == ar::Usage{} && !attempt.error;
}

// How a request stands to the saved attempts: kConflict means one shares its request id or attempt
// id but differs in something that was compared.
enum class Earlier { kNone, kSame, kConflict };

// What an attempt change sets besides the revision, phase, error and usage:
// one tool record, one approval, the streamed output or the execution claim.
struct Touched {
  // kNone stands for a change that sets just the common fields refresh copies anyway.
  enum class Part { kNone, kTool, kApproval, kPartial, kExecution };
  Part part = Part::kNone;
  std::string key;  // the tool part's or the approval's id
  // The revision the change was written against; refresh patches a view only when the view stands
  // at this same revision.
  std::uint64_t expected_revision = 0;
};

// Must run before the change is moved into the commit, and it copies the key so that the result
// outlives the change. The fallback's revision has all bits set, which makes the revision test in
// refresh fail for an ordinary view and forces a full copy.
Touched touched_by(const payload::Payload& change) {
  return std::visit(
      [](const auto& k) -> Touched {
        using K = std::decay_t<decltype(k)>;
        using Part = Touched::Part;
        if constexpr (std::is_same_v<K, payload::AttemptToolUpdated>) {
          return {Part::kTool, k.record->part.id, k.expected_revision};
        } else if constexpr (std::is_same_v<K, payload::AttemptApprovalUpdated>) {
          return {Part::kApproval, k.record->id, k.expected_revision};
        } else if constexpr (std::is_same_v<K, payload::AttemptProgress> ||
                             std::is_same_v<K, payload::AttemptRestarted>) {
          // Progress and restart share one part because refresh copies the streamed output as a
          // whole for both.
          return {Part::kPartial, {}, k.expected_revision};
        } else if constexpr (std::is_same_v<K, payload::AttemptExecutionStarted>) {
          return {Part::kExecution, {}, k.expected_revision};
        } else if constexpr (std::is_same_v<K, payload::AttemptChanged> || std::is_same_v<K, payload::AttemptFailed> ||
                             std::is_same_v<K, payload::AttemptCompleted>) {
          return {Part::kNone, {}, k.expected_revision};
        } else {
          // Not an attempt change on a view: read back whole.
          return {Part::kExecution, {}, ~std::uint64_t{0}};
        }
      },
      change);
}

// Brings `view` up to the saved attempt after one change: the fields any
// change sets and the part it touched are copied, the rest is kept. A view
// that was not the saved one at the change's revision, or whose maps then
// differ in size from the saved ones, is read back whole.
error::Result<void> refresh(const MemoryState& s, AttemptView& view, const Touched& touched) {
  const auto* saved = s.attempts.find(view.id());
  const auto* node = s.node_of.find(view.id());
  // Patching is right only from the revision the change was built on. A view at 7 with a change
  // expecting 7 is patched; a view at 6 would miss what the step from 6 to 7 touched, so it is
  // replaced whole.
  if (!saved || !node || view.state.revision != touched.expected_revision) {
    auto whole = attempts::saved_view(s, view.id());
    if (!whole) return error::fail(std::move(whole.error()));
    view = std::move(*whole);
    return {};
  }
  auto& state = view.state;
  state.revision = saved->revision;
  state.captured.attempt.phase = saved->captured.attempt.phase;
  state.captured.attempt.error = saved->captured.attempt.error;
  state.captured.attempt.usage = saved->captured.attempt.usage;
  using Part = Touched::Part;
  switch (touched.part) {
    case Part::kTool:
      // The record is taken from the saved attempt, not from the change, so the view shows what
      // the commit made of it. If the key is missing there, nothing is copied and the size check
      // below decides.
      if (const auto found = saved->tools.find(touched.key); found != saved->tools.end())
        state.tools.insert_or_assign(found->first, found->second);
      break;
    case Part::kApproval:
      if (const auto found = saved->approvals.find(touched.key); found != saved->approvals.end())
        state.approvals.insert_or_assign(found->first, found->second);
      break;
    case Part::kPartial:
      state.partial = saved->partial;
      break;
    case Part::kExecution:
      state.execution = saved->execution;
      break;
    case Part::kNone:
      break;
  }
  view.node = *node;
  // A cheap check that compares sizes and presence, not contents. If the view holds two tools and
  // the saved attempt three after the one insert, the whole state is copied; equal sizes count as
  // agreement because the revisions matched at the start.
  if (state.tools.size() != saved->tools.size() || state.approvals.size() != saved->approvals.size() ||
      state.partial.size() != saved->partial.size() || state.execution.has_value() != saved->execution.has_value())
    view.state = *saved;
  return {};
}

}  // namespace

// Record and node are taken in a single read, so no commit can fall between the two lookups.
Memory::AttemptResult Memory::attempt(std::string_view attempt_id) const {
  return inner_->state.read([&](const MemoryState& s) { return attempts::saved_view(s, attempt_id); });
}

// An error from here does not prove that nothing was written: a failed read-back or an exception
// after the commit is reported as an error too. Callers should read the attempt again before they
// assume it is unchanged.
Memory::AttemptResult Memory::write_attempt(std::string attempt_id, payload::Payload change,
                                            memory_domain::dag::ledger::Durability durability) const {
  return attempt_support::handed_off_or("Attempt persistence task failed", [&]() -> AttemptResult {
    // The read-back runs under the commit lock, so the view is the one this
    // commit made and no later one.
    auto read = inner_->ledger->commit_and_read(
        std::move(change), [&](const MemoryState& s) { return attempts::saved_view(s, attempt_id); }, durability);
    // Two results are nested here: the outer one is the commit's, the inner one the read-back's.
    // The event goes out only when both succeeded.
    if (!read) return error::fail(ServiceError::from(read.error()));
    if (!*read) return error::fail(std::move(read->error()));
    emit_attempt(**read);
    return std::move(**read);
  });
}

// Updates the caller's view in place instead of returning a fresh one, which spares copying the
// whole attempt for a small change. The view must be of the attempt the change names, because
// refresh looks the saved one up by the view's own id.
Result<void> Memory::update_attempt(AttemptView& view, payload::Payload change,
                                    memory_domain::dag::ledger::Durability durability) const {
  return attempt_support::handed_off_or("Attempt persistence task failed", [&]() -> Result<void> {
    const Touched touched = touched_by(change);
    // The view is refreshed only by a commit that was made, under its lock.
    auto read = inner_->ledger->commit_and_read(
        std::move(change), [&](const MemoryState& s) { return refresh(s, view, touched); }, durability);
    if (!read) return error::fail(ServiceError::from(read.error()));
    if (!*read) return error::fail(std::move(read->error()));
    emit_attempt(view);
    return {};
  });
}

Memory::AttemptResult Memory::change_attempt(std::string attempt_id, std::uint64_t expected_revision,
                                             ar::Phase phase) const {
  // The id is copied into the change first, as the next line moves it away.
  payload::AttemptChanged change{attempt_id, expected_revision, phase};
  return write_attempt(std::move(attempt_id), std::move(change));
}

// Gives an empty optional when no saved attempt matches, the saved view when the request is a true
// repeat, and a bad request when the identity is reused with other content.
Result<std::optional<AttemptView>> Memory::same_admission(const ar::CapturedAttempt& captured,
                                                          const MessageWithParts* input) const {
  const Earlier earlier = inner_->state.read([&](const MemoryState& s) {
    for (const auto& [id, saved] : s.attempts) {
      const ar::Attempt& was = saved.captured.attempt;
      // Either id is enough to match. A known request id with a new attempt id is therefore found,
      // fails the id comparison below and ends as a conflict instead of a second attempt.
      if (saved.captured.scope.request_id != captured.scope.request_id && was.id != captured.attempt.id) continue;
      const ar::Attempt& now = captured.attempt;
      // Only the incoming attempt has to be in initial form. The saved one may have moved on, so a
      // repeat that arrives after the attempt stopped still counts as the same.
      bool same = was.id == now.id && was.model == now.model && was.binding == now.binding &&
                  was.tools == now.tools && same_folder(was.folder, now.folder) && initial_form(now) &&
                  saved.captured.scope == captured.scope;
      // With an input, an equal canonical message must also be saved in this memory; without one,
      // the messages are not looked at.
      if (same && input) {
        same = false;
        for (const auto& message : s.messages)
          if (message.canonical && *message.canonical == *input) {
            same = true;
            break;
          }
      }
      // The first attempt that matches by either id decides, and later ones are not examined.
      return same ? Earlier::kSame : Earlier::kConflict;
    }
    return Earlier::kNone;
  });
  if (earlier == Earlier::kNone) return std::optional<AttemptView>();
  if (earlier == Earlier::kConflict)
    return error::fail(ServiceError::bad_request("Request identity conflicts with saved admission"));
  // This is a second read, so the view may be newer than the attempt compared above.
  auto view = attempt(captured.attempt.id);
  if (!view) return error::fail(std::move(view.error()));
  return std::optional<AttemptView>(std::move(*view));
}

// Reads the attempt afresh, so the event and the returned view show the same state, which may
// already include a later change. A failed read emits nothing.
Memory::AttemptResult Memory::publish_attempt(std::string_view attempt_id) const {
  auto view = attempt(attempt_id);
  if (view) emit_attempt(*view);
  return view;
}

// The emit result is dropped on purpose of the flow: the change is already saved, and a failed
// event must not turn it into an error.
void Memory::emit_attempt(const AttemptView& view) const {
  (void)inner_->events->emit("attempt.changed", attempts::changed_event(view));
}

Memory::AttemptResult Memory::admit_attempt(const ar::CapturedAttempt& captured, const MessageWithParts* input) const {
  // The checks up to the hand-off need no saved state and refuse before anything is written.
  if (auto refused = config().require_inference()) return error::fail(ServiceError::bad_request(std::move(*refused)));
  if (auto scoped = captured.validate_scope(); !scoped)
    return error::fail(ServiceError::bad_request(scoped.error().message()));
  if (captured.scope.memory_id != id() || !initial_form(captured.attempt))
    return error::fail(ServiceError::bad_request("Attempt does not match memory or initial state"));

  return attempt_support::handed_off_or("Attempt admission task failed", [&]() -> AttemptResult {
    // This comes before the repeat check, so even a repeat of a saved admission is refused once
    // its conversation is no longer live.
    const bool live = inner_->state.read([&](const MemoryState& s) {
      const auto* conversation = s.conversation(captured.scope.conversation_id);
      return conversation && conversation->is_live();
    });
    if (!live) return error::fail(ServiceError::bad_request("Attempt needs a live conversation"));

    auto earlier = same_admission(captured, input);
    if (!earlier) return error::fail(std::move(earlier.error()));
    // A repeat gets the saved attempt back with no new commit and no event.
    if (*earlier) return std::move(**earlier);

    // Captured and input are copied, because the start is moved into the commit and both are
    // needed again if that commit is refused.
    payload::AttemptStarted start{captured, input ? std::optional<MessageWithParts>(*input) : std::nullopt};
    auto committed = inner_->ledger->commit(std::move(start));
    if (committed) return publish_attempt(captured.attempt.id);
    // Only an invalid-change refusal can mean that another admission came first; other ledger
    // errors are returned as they are.
    if (committed.error().kind() != DagError::Kind::kInvalid) return error::fail(ServiceError::from(committed.error()));
    // A concurrent identical admission may have won the commit.
    auto again = same_admission(captured, input);
    if (!again) return error::fail(std::move(again.error()));
    if (*again) return std::move(**again);
    // No matching attempt was saved meanwhile, so the ledger's own reason is the answer.
    return error::fail(ServiceError::bad_request(committed.error().reason()));
  });
}

Result<void> Memory::interrupt_unfinished_attempts() const {
  // Ids and revisions are collected first and committed after the read has ended, so the map is
  // not changed while it is being walked.
  const auto open = inner_->state.read([](const MemoryState& s) {
    std::vector<std::pair<std::string, std::uint64_t>> found;
    for (const auto& [id, attempt] : s.attempts)
      if (attempts::is_open(attempt.captured.attempt.phase)) found.emplace_back(id, attempt.revision);
    return found;
  });
  // Stops at the first failure; attempts changed before it stay interrupted.
  for (const auto& [attempt_id, revision] : open)
    if (auto changed = change_attempt(attempt_id, revision, ar::Phase::Interrupted); !changed)
      return error::fail(std::move(changed.error()));
  return {};
}

}  // namespace memory_service::memory
