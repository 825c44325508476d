/*
 * Holds the rules for each step in an attempt's life, from start through output, approvals and
 * tools to its end. validate tests a payload against the state without changing it, and
 * validate_parents tests the captured heads. apply then folds the payload in without repeating
 * those checks, so it relies on validate having accepted it. Steps on an existing attempt name the
 * revision they expect, and apply raises that revision, which makes a late or repeated step stale.
 * inputs lists the nodes a payload builds on, and input_provenance recovers where a user message
 * came from.
 */
#include <limits>

#include <platform/text/utf8.hpp>

#include "memory_domain/dag/attempt_rules.hpp"

#include "lookup.hpp"
#include "memory_domain/dag/canonical_message.hpp"
#include "memory_domain/state.hpp"
#include "fold_detail.hpp"

namespace memory_domain::dag::attempt {

namespace {

namespace p = payload;
namespace sr = brenvik_message::session_record;
namespace ar = brenvik_message::attempt_record;
using brenvik_message::attempt_record::Phase;
using AttemptCheck = tl::expected<void, std::string>;

// Bytes in a single progress delta; kPartialLimit separately bounds the text gathered over the
// whole attempt.
constexpr std::size_t kDeltaLimit = 16'384;
constexpr std::size_t kFailureLimit = 2'048;

tl::unexpected<std::string> attempt_refusal(std::string_view text) { return tl::unexpected(std::string(text)); }

// An attempt in one of these phases blocks the start of another one anywhere in the same memory,
// as validate_started shows.
bool phase_active(Phase phase) {
  return phase == Phase::Queued || phase == Phase::Running || phase == Phase::AwaitingApproval;
}

// An approval is pending until its record carries a decision, whatever that decision is. While one
// is pending the attempt can neither be moved to Running by a phase change nor be completed.
bool review_pending(const AttemptState& attempt) {
  for (const auto& [id, approval] : attempt.approvals)
    if (!approval.decision) return true;
  return false;
}

// Stays at the maximum instead of wrapping to 0, which would make old revisions valid again.
// `current` refuses an attempt that has reached it.
std::uint64_t next_revision(std::uint64_t revision) {
  return revision == std::numeric_limits<std::uint64_t>::max() ? revision : revision + 1;
}

// `current`, then (when asked) `original`: the attempt a step addresses.
tl::expected<const AttemptState*, std::string> addressed(const state::MemoryState& state, std::string_view id,
                                                         std::uint64_t expected_revision, bool with_original,
                                                         const fold::Index* index = nullptr) {
  auto found = current(state, id, expected_revision);
  if (!found) return found;
  // Steps that only end an attempt do not ask for the original, so a failure can still be recorded
  // after the user message is gone.
  if (with_original) {
    if (auto input = original(state, **found, index); !input) return tl::unexpected(std::move(input.error()));
  }
  return found;
}

// Trimmed non-empty, at most 2048 bytes, no control character but tab and
// line feed (C0, DEL and C1 count as control characters).
bool valid_failure(std::string_view text) {
  if (text.size() > kFailureLimit || platform::text::is_blank(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    // Works on code points because bytes would mislead: "À" is the bytes C3 80, and 80 alone would
    // look like a C1 control, while its code point U+00C0 is fine.
    const auto decoded = platform::text::decode_at(text, i);
    const char32_t c = decoded.code_point;
    if ((c < 0x20 && c != '\t' && c != '\n') || (c >= 0x7F && c <= 0x9F)) return false;
    i += decoded.length;
  }
  return true;
}

// Covers only moves requested by an AttemptChanged payload; the other steps set the phase
// themselves in apply. An ended attempt has no way out, since its phase falls to the default case.
bool allowed_phase_move(Phase from, Phase to) {
  // Completed is reached only through AttemptCompleted, which brings the message and the usage
  // with it, and Queued is only a starting phase.
  if (to == from || to == Phase::Completed || to == Phase::Queued) return false;
  switch (from) {
    // A queued attempt cannot wait for approval before it has run.
    case Phase::Queued:
      return to == Phase::Running || to == Phase::Stopped || to == Phase::Failed || to == Phase::Interrupted;
    case Phase::Running:
      return to == Phase::AwaitingApproval || to == Phase::Stopped || to == Phase::Failed || to == Phase::Interrupted;
    case Phase::AwaitingApproval:
      return to == Phase::Running || to == Phase::Stopped || to == Phase::Failed || to == Phase::Interrupted;
    default:
      return false;
  }
}

// Two unset folders agree, while a set and an unset one do not.
bool same_folder(const std::optional<std::filesystem::path>& a, const std::optional<std::filesystem::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || ar::same_folder(*a, *b);
}

// The canonical records of one message id in two states agree: absent from
// both, or present in both with equal canonical records.
bool message_kept(const detail::Lookup& before, const detail::Lookup& after, std::string_view id) {
  const models::Message* a = before.message(id);
  const models::Message* b = after.message(id);
  if (!a && !b) return true;
  if (!a || !b) return false;
  return a->canonical == b->canonical;
}

// A Base carries a whole state. It may change other things, but the attempts already in `state`,
// their messages and the memory's identity must come through unaltered.
AttemptCheck validate_base(const state::MemoryState& state, const state::MemoryState& next, const fold::Index* index) {
  // With attempts to check, the base's messages are looked up through an
  // index of the base.
  std::optional<fold::Index> next_index;
  // The index is built only when there are attempts, because without them the loop below looks
  // nothing up.
  if (!state.attempts.empty()) next_index.emplace(next);
  const detail::Lookup before(state, index);
  const detail::Lookup after(next, next_index ? &*next_index : nullptr);
  for (const auto& [id, attempt] : state.attempts) {
    const auto& scope = attempt.captured.scope;
    // An assistant message that does not exist yet in either state counts as kept, so an
    // unfinished attempt does not block a Base.
    if (!message_kept(before, after, scope.user_message_id) || !message_kept(before, after, scope.assistant_message_id))
      return attempt_refusal("Base cannot alter captured attempt messages");
  }
  // Equal sizes together with every old attempt being found unchanged rule out added attempts as
  // well. If `state` has none, the Base must have none either.
  bool same = state.attempts.size() == next.attempts.size() && state.memory_id == next.memory_id &&
              state.memory_binding == next.memory_binding;
  for (const auto& [id, attempt] : state.attempts) {
    if (!same) break;
    const AttemptState* other = next.attempts.find(id);
    same = other && *other == attempt;
  }
  if (!same) return attempt_refusal("Base cannot fabricate or alter committed attempt state");
  return {};
}

// Keeps an ordinary message from taking an id that belongs to an attempt, such as the id set aside
// for its coming reply. That reply has to arrive through AttemptCompleted.
AttemptCheck validate_canonical(const state::MemoryState& state, const p::CanonicalMessage& payload) {
  if (reserved(state, payload.record->message.id()))
    return attempt_refusal("Message claims a reserved attempt identity");
  for (const std::string& id : canonical_message::identities(payload.record))
    if (reserved(state, id)) return attempt_refusal("Message claims a reserved attempt identity");
  return {};
}

// Checks a new attempt in stages: its starting values, the conversation's folder, the freshness of
// its ids, and then its input, which is either already stored or brought along in the payload.
AttemptCheck validate_started(const state::MemoryState& state, const p::AttemptStarted& payload,
                              const fold::Index* index) {
  const ar::CapturedAttempt& captured = payload.captured;
  const ar::Attempt& attempt = captured.attempt;
  const ar::AttemptScope& scope = captured.scope;
  if (auto scoped = captured.validate_scope(); !scoped) return tl::unexpected(scoped.error().message());

  // A new attempt must be queued with no error, no usage counted and no origin on its input. The
  // tests below add to the same flag, so all of these failures share one message.
  bool initial =
      attempt.phase == Phase::Queued && !attempt.error && attempt.usage == ar::Usage{} && !scope.input.origin;
  // The memory id and binding are compared only once they are set; the first attempt supplies them
  // when apply folds it.
  if (state.memory_id && *state.memory_id != scope.memory_id) initial = false;
  if (state.memory_binding && !(*state.memory_binding == attempt.binding)) initial = false;
  // The conversation must be known both as a record and as the product of a node, because inputs()
  // looks up that node.
  if (!detail::Lookup(state, index).conversation(scope.conversation_id) || !state.node_of.contains(scope.conversation_id))
    initial = false;
  for (const std::string& head : scope.heads)
    if (!node::NodeId::parse(head)) initial = false;
  if (!initial) return attempt_refusal("Attempt has invalid initial state or memory binding");

  // Ended attempts count too, so the first attempt fixes the folder for the whole conversation. No
  // folder is also a choice: a later attempt cannot add one.
  for (const auto& [id, other] : state.attempts)
    if (other.captured.scope.conversation_id == scope.conversation_id &&
        !same_folder(other.captured.attempt.folder, attempt.folder))
      return attempt_refusal("Start a new conversation to change its working folder");

  const std::string& id = attempt.id;
  // The three new ids must not yet have a node, and the attempt id must not be a known attempt.
  // The attempt id must also differ from the other three ids, and the request id from both message
  // ids.
  bool fresh = !state.attempts.contains(id) && !state.node_of.contains(id) &&
               !state.node_of.contains(scope.request_id) && !state.node_of.contains(scope.assistant_message_id) &&
               id != scope.request_id && id != scope.assistant_message_id && id != scope.user_message_id &&
               scope.request_id != scope.assistant_message_id && scope.request_id != scope.user_message_id;
  for (const auto& [known, other] : state.attempts) {
    if (!fresh) break;
    // The conversation is not compared, so one active attempt anywhere in this memory is enough to
    // refuse a new one.
    if (phase_active(other.captured.attempt.phase)) fresh = false;
    const std::string* taken[] = {&other.captured.attempt.id, &other.captured.scope.request_id,
                                  &other.captured.scope.assistant_message_id};
    // Compares across roles: a new request id equal to an older attempt's assistant message id is
    // refused too. Older user message ids are not in the list, so the same user message can be
    // attempted again.
    for (const std::string* t : taken)
      if (*t == id || *t == scope.request_id || *t == scope.assistant_message_id) fresh = false;
  }
  if (!fresh) return attempt_refusal("Attempt identity is reused or memory already has active work");

  // Without a message in the payload, the input must already be stored. The new attempt is not in
  // the state yet, so a temporary one carries the captured scope into original().
  if (!payload.user) {
    AttemptState probe;
    probe.captured = captured;
    if (auto input = original(state, probe, index); !input) return tl::unexpected(std::move(input.error()));
    // A stored message is not enough: it must also have a node that the attempt can build on.
    if (!state.node_of.contains(scope.user_message_id)) return attempt_refusal("Attempt input has no durable source");
    return {};
  }
  const sr::MessageWithParts& user = *payload.user;
  // reserved() knows only attempts already in the state, so the three ids of the one being started
  // are added by hand.
  const auto claims_reserved = [&](const std::string& claimed) {
    return reserved(state, claimed) || claimed == id || claimed == scope.request_id ||
           claimed == scope.assistant_message_id;
  };
  if (claims_reserved(user.message.id())) return attempt_refusal("Input claims a reserved attempt identity");
  for (const std::string& claimed : canonical_message::identities(user))
    if (claims_reserved(claimed)) return attempt_refusal("Input claims a reserved attempt identity");
  if (auto checked = check_user(scope, user); !checked) return checked;
  // A message that arrives with its attempt must meet the same rules as one sent alone. It is
  // checked as the start of a new turn, which is also how apply folds it.
  return canonical_message::validate_payload(state, p::Payload(canonical(user, true)), index);
}

// Turns a queued attempt into a running one. The configuration brought along must be able to run
// every stage, not only the responder.
AttemptCheck validate_execution(const state::MemoryState& state, const p::AttemptExecutionStarted& payload,
                                const fold::Index* index) {
  auto attempt = addressed(state, payload.attempt_id, payload.expected_revision, true, index);
  if (!attempt) return tl::unexpected(std::move(attempt.error()));
  if (auto failed = payload.config->require_inference()) return tl::unexpected(std::move(*failed));
  const AttemptState& a = **attempt;
  // The responder's model must be the one captured at the start, so a configuration changed in
  // between cannot switch the model of a waiting attempt.
  if (a.captured.attempt.phase != Phase::Queued || a.execution ||
      payload.config->responder.model != a.captured.attempt.model)
    return attempt_refusal("Execution must claim the queued attempt with its captured model");
  return {};
}

AttemptCheck validate_changed(const state::MemoryState& state, const p::AttemptChanged& payload,
                              const fold::Index* index) {
  auto attempt = addressed(state, payload.attempt_id, payload.expected_revision, false);
  if (!attempt) return tl::unexpected(std::move(attempt.error()));
  const AttemptState& a = **attempt;
  const Phase from = a.captured.attempt.phase;
  if (!allowed_phase_move(from, payload.phase)) return attempt_refusal("Invalid attempt phase transition");
  // Only going on to run needs the approvals decided and the input intact. Stopping, failing or
  // interrupting stays possible when the user message has gone or changed.
  if (payload.phase == Phase::Running) {
    if (review_pending(a)) return attempt_refusal("Invalid attempt phase transition");
    if (auto input = original(state, a, index); !input) return tl::unexpected(std::move(input.error()));
  }
  return {};
}

// Accepts the final reply only for a running attempt whose input is intact and whose approvals are
// all decided.
AttemptCheck validate_completed(const state::MemoryState& state, const p::AttemptCompleted& payload,
                                const fold::Index* index) {
  auto attempt = addressed(state, payload.attempt_id, payload.expected_revision, true, index);
  if (!attempt) return tl::unexpected(std::move(attempt.error()));
  const AttemptState& a = **attempt;
  const sr::MessageWithParts& record = payload.record;
  const sr::AssistantMessage* assistant = record.message.assistant();
  if (!assistant) return attempt_refusal("Attempt completion must contain an assistant message");
  const auto& scope = a.captured.scope;
  // The reply must be the very message the attempt set aside, answering its user message in its
  // conversation, from the captured model and provider. It must carry no error and have finished
  // with "end_turn" or "stop"; any other finish, or none, is refused.
  if (review_pending(a) || a.captured.attempt.phase != Phase::Running || assistant->id != scope.assistant_message_id ||
      assistant->session_id != scope.conversation_id || assistant->parent_id != scope.user_message_id ||
      assistant->model_id != scope.authority.model || assistant->provider_id != scope.authority.provider ||
      assistant->error || !assistant->finish || (*assistant->finish != "end_turn" && *assistant->finish != "stop"))
    return attempt_refusal("Attempt completion conflicts with captured scope or lacks tool evidence");
  // The message's own id is expected to be reserved, by this attempt. The ids checked here must
  // not be.
  for (const std::string& id : canonical_message::identities(record))
    if (reserved(state, id)) return attempt_refusal("Completion part claims a reserved attempt identity");
  // The attempt's gathered tool records are passed along so that the reply can be held against
  // them.
  return canonical_message::validate_completion(state, record, a.tools, index);
}

}  // namespace

// ---------------------------------------------------------------------------
// Validation

tl::expected<void, std::string> validate_parents(const payload::Payload& payload,
                                                 const std::vector<node::NodeId>& heads) {
  // Compares texts position by position, so heads in another order do not match. An empty claim is
  // refused even if `heads` is empty.
  const auto frontier = [&](const std::vector<std::string>& claimed) {
    if (claimed.empty() || claimed.size() != heads.size()) return false;
    for (std::size_t i = 0; i < heads.size(); ++i)
      if (claimed[i] != heads[i].text()) return false;
    return true;
  };
  // Only these two kinds state the heads they were built on; all other payloads pass.
  if (const auto* captured = std::get_if<p::StageWorkCaptured>(&payload)) {
    if (!frontier(captured->captured->heads)) return attempt_refusal("Stage work must capture the actual DAG frontier");
  } else if (const auto* started = std::get_if<p::AttemptExecutionStarted>(&payload)) {
    if (!frontier(started->heads)) return attempt_refusal("Execution context must capture the actual DAG frontier");
  }
  return {};
}

// Picks the rules by payload kind and changes nothing. Returns the reason for a refusal as text.
tl::expected<void, std::string> validate(const state::MemoryState& state, const payload::Payload& payload,
                                         const fold::Index* index) {
  return std::visit(
      [&](const auto& k) -> AttemptCheck {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, p::Base>) {
          return validate_base(state, k.state, index);
        } else if constexpr (std::is_same_v<K, p::CanonicalMessage>) {
          return validate_canonical(state, k);
        } else if constexpr (std::is_same_v<K, p::AttemptStarted>) {
          return validate_started(state, k, index);
        } else if constexpr (std::is_same_v<K, p::AttemptExecutionStarted>) {
          return validate_execution(state, k, index);
        } else if constexpr (std::is_same_v<K, p::AttemptApprovalUpdated>) {
          return approval_record::validate(state, k.attempt_id, k.expected_revision, k.record, index);
        } else if constexpr (std::is_same_v<K, p::AttemptToolUpdated>) {
          return tool_record::validate(state, k.attempt_id, k.expected_revision, k.record, index);
        } else if constexpr (std::is_same_v<K, p::AttemptFailed>) {
          // Any active attempt may fail, including a queued one or one waiting for approval, and
          // its input is not checked.
          auto attempt = addressed(state, k.attempt_id, k.expected_revision, false);
          if (!attempt) return tl::unexpected(std::move(attempt.error()));
          if (!valid_failure(k.error)) return attempt_refusal("Invalid terminal failure record");
          return {};
        } else if constexpr (std::is_same_v<K, p::AttemptChanged>) {
          return validate_changed(state, k, index);
        } else if constexpr (std::is_same_v<K, p::AttemptProgress>) {
          auto attempt = addressed(state, k.attempt_id, k.expected_revision, true, index);
          if (!attempt) return tl::unexpected(std::move(attempt.error()));
          const AttemptState& a = **attempt;
          // Output must arrive in order: with 100 bytes gathered, the next delta must state offset
          // 100, and after 20 more bytes, offset 120. A repeated delta therefore fails. The offset
          // is compared with kPartialLimit before the subtraction, which would otherwise wrap
          // around for an unsigned size.
          if (a.captured.attempt.phase != Phase::Running || k.offset != a.partial.size() || k.delta.empty() ||
              k.delta.size() > kDeltaLimit || k.offset > kPartialLimit || k.delta.size() > kPartialLimit - k.offset)
            return attempt_refusal("Invalid or out-of-order attempt output");
          return {};
        } else if constexpr (std::is_same_v<K, p::AttemptRestarted>) {
          auto attempt = addressed(state, k.attempt_id, k.expected_revision, true, index);
          if (!attempt) return tl::unexpected(std::move(attempt.error()));
          // The offset must equal all the text gathered so far, which shows that the sender knew
          // what it is discarding. After the restart, output begins again at offset 0.
          if ((**attempt).captured.attempt.phase != Phase::Running || k.offset != (**attempt).partial.size())
            return attempt_refusal("Invalid or stale response restart");
          return {};
        } else if constexpr (std::is_same_v<K, p::AttemptCompleted>) {
          return validate_completed(state, k, index);
        } else {
          // A kind with no branch above is accepted here, so a new payload kind that needs rules
          // will compile without them.
          return {};
        }
      },
      payload);
}

// Takes the conversation from the message itself, so the two cannot disagree.
payload::CanonicalMessage canonical(const payload::MessageWithParts& user, bool new_turn) {
  return payload::CanonicalMessage{user.message.session_id(), user, new_turn};
}

// ---------------------------------------------------------------------------
// Folding

fold::Folded apply(state::MemoryState& state, const payload::Payload& payload, fold::Index& index) {
  // Starting is handled apart from the other steps, because they need an attempt that is already
  // in the map and this one creates it.
  if (const auto* started = std::get_if<p::AttemptStarted>(&payload)) {
    fold::Folded out;
    if (started->user) {
      const sr::MessageWithParts& user = *started->user;
      // The user message is folded as a new turn; when the attempt reuses a stored message,
      // nothing is folded and the result is empty.
      out = fold::detail::fold_canonical(state, index, user.message.session_id(), user, true);
    }
    const auto& captured = started->captured;
    // Binds the memory on the first start. Later starts write equal values, as validate_started
    // has compared them.
    state.memory_id = captured->scope.memory_id;
    state.memory_binding = captured->attempt.binding;
    AttemptState fresh;
    fresh.captured = captured;
    state.attempts.insert_or_assign(captured->attempt.id, std::move(fresh));
    return out;
  }
  return std::visit(
      [&](const auto& k) -> fold::Folded {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, p::AttemptExecutionStarted> || std::is_same_v<K, p::AttemptApprovalUpdated> ||
                      std::is_same_v<K, p::AttemptToolUpdated> || std::is_same_v<K, p::AttemptFailed> ||
                      std::is_same_v<K, p::AttemptChanged> || std::is_same_v<K, p::AttemptProgress> ||
                      std::is_same_v<K, p::AttemptRestarted> || std::is_same_v<K, p::AttemptCompleted>) {
          // A step for an unknown attempt changes nothing, and the lookup below can then rely on
          // finding one.
          if (!state.attempts.contains(k.attempt_id)) return {};
          fold::Folded out;
          if constexpr (std::is_same_v<K, p::AttemptCompleted>) {
            // The message first: folding it may grow the message list, never
            // the attempt map.
            out = fold::detail::fold_canonical(state, index, k.record->message.session_id(), k.record, false);
          }
          AttemptState& a = *state.attempts.find(k.attempt_id);
          Phase& phase = a.captured.attempt.phase;
          if constexpr (std::is_same_v<K, p::AttemptExecutionStarted>) {
            phase = Phase::Running;
          } else if constexpr (std::is_same_v<K, p::AttemptApprovalUpdated>) {
            // A record without a decision makes the attempt wait, and one with a decision sets it
            // running. An attempt that has ended keeps its phase, though the record is still
            // stored.
            if (phase_active(phase)) phase = k.record->decision ? Phase::Running : Phase::AwaitingApproval;
            a.approvals.insert_or_assign(k.record->id, k.record);
          } else if constexpr (std::is_same_v<K, p::AttemptToolUpdated>) {
            // Keyed by the part's id, so a later record for the same tool part replaces the
            // earlier one.
            a.tools.insert_or_assign(k.record->part.id, k.record);
          } else if constexpr (std::is_same_v<K, p::AttemptFailed>) {
            phase = Phase::Failed;
            a.captured.attempt.error = k.error;
          } else if constexpr (std::is_same_v<K, p::AttemptChanged>) {
            phase = k.phase;
          } else if constexpr (std::is_same_v<K, p::AttemptProgress>) {
            // Appends without looking at the offset; the order was settled in validate.
            a.partial += k.delta;
          } else if constexpr (std::is_same_v<K, p::AttemptRestarted>) {
            // Only the text is dropped. Tool records and approvals from before the restart stay
            // with the attempt.
            a.partial.clear();
          } else if constexpr (std::is_same_v<K, p::AttemptCompleted>) {
            phase = Phase::Completed;
            a.captured.attempt.usage = k.usage;
          }
          // Every step on an attempt counts, even a small piece of output. A delta accepted at
          // revision 4 leaves 5, and the next step must expect 5.
          a.revision = next_revision(a.revision);
          return out;
        } else {
          // Other kinds, Base and CanonicalMessage among them, leave the state untouched here.
          return {};
        }
      },
      payload);
}

// ---------------------------------------------------------------------------
// Inputs and provenance

std::vector<node::NodeId> inputs(const state::MemoryState& state, const payload::Payload& payload) {
  // Kept in order of first mention and without repeats, so a node reached by several routes
  // appears once.
  std::vector<node::NodeId> out;
  const auto add = [&](node::NodeId id) {
    for (const node::NodeId& known : out)
      if (known == id) return;
    out.push_back(std::move(id));
  };
  // Records that have no node are skipped without an error.
  const auto through = [&](std::string_view record) {
    if (const node::NodeId* node = state.node_of.find(record)) add(*node);
  };
  // An attempt rests on its conversation, its user message and the heads it captured; a head that
  // does not parse is left out.
  const auto scope_inputs = [&](const ar::AttemptScope& scope) {
    through(scope.conversation_id);
    through(scope.user_message_id);
    for (const std::string& head : scope.heads)
      if (auto parsed = node::NodeId::parse(head)) add(std::move(*parsed));
  };
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, p::AttemptStarted>) {
          scope_inputs(k.captured->scope);
        } else if constexpr (std::is_same_v<K, p::AttemptExecutionStarted> ||
                             std::is_same_v<K, p::AttemptApprovalUpdated> || std::is_same_v<K, p::AttemptToolUpdated> ||
                             std::is_same_v<K, p::AttemptFailed> || std::is_same_v<K, p::AttemptChanged> ||
                             std::is_same_v<K, p::AttemptProgress> || std::is_same_v<K, p::AttemptRestarted> ||
                             std::is_same_v<K, p::AttemptCompleted>) {
          through(k.attempt_id);
          // These payloads carry only the attempt's id, so the scope comes from the stored
          // attempt. If it is unknown, its scope adds no inputs.
          const AttemptState* attempt = state.attempts.find(k.attempt_id);
          if (attempt) scope_inputs(attempt->captured.scope);
          if constexpr (std::is_same_v<K, p::AttemptApprovalUpdated>) {
            through(k.record->id);
            through(k.record->tool_part_id);
          } else if constexpr (std::is_same_v<K, p::AttemptToolUpdated>) {
            through(k.record->part.id);
          } else if constexpr (std::is_same_v<K, p::AttemptCompleted>) {
            if (attempt) {
              // A completed reply builds on every tool record and approval gathered on the way,
              // not just on the attempt.
              for (const auto& [id, tool] : attempt->tools) through(id);
              for (const auto& [id, approval] : attempt->approvals) through(id);
            }
          } else if constexpr (std::is_same_v<K, p::AttemptExecutionStarted>) {
            for (const std::string& head : k.heads) add(node::NodeId(head));
          }
        }
      },
      payload);
  return out;
}

// Returns the captured input of the attempts that used this message. Any doubt, such as a scope
// that fails its check or text that no longer matches, gives nothing instead of a partial answer.
std::optional<brenvik_message::conversation::UserInputProvenance> input_provenance(const state::MemoryState& state,
                                                                                   std::string_view message_id) {
  const models::Message* message = state.message(message_id);
  if (!message || message->role != models::Speaker::kUser || !message->canonical) return std::nullopt;
  std::string content;
  bool first = true;
  for (const auto& part : message->canonical->parts) {
    const auto* text = part.get_if<sr::TextPart>();
    // Parts marked synthetic or ignored do not count towards the content.
    if (!text || text->synthetic.value_or(false) || text->ignored.value_or(false)) continue;
    // A flag is used because the text may still be empty after a first part: "" and "b" must join
    // to a line feed followed by "b".
    if (!first) content += '\n';
    first = false;
    content += text->text;
  }
  if (content != message->content || !state.memory_id) return std::nullopt;

  std::optional<brenvik_message::conversation::UserInputProvenance> found;
  for (const auto& [id, attempt] : state.attempts) {
    const auto& scope = attempt.captured.scope;
    if (scope.user_message_id != message_id) continue;
    // One unfit attempt voids the answer for the whole message, even if another attempt has
    // already matched.
    if (!attempt.captured.validate_scope() || scope.memory_id != *state.memory_id || !message->conversation_id ||
        *message->conversation_id != scope.conversation_id || scope.input.origin)
      return std::nullopt;
    auto input = original(state, attempt);
    if (!input || !(**input == *message->canonical)) return std::nullopt;
    // Several attempts may share the message, but then they must all have captured the same input.
    if (found && !(*found == scope.input)) return std::nullopt;
    found = scope.input;
  }
  // Still empty when no attempt has used the message.
  return found;
}

}  // namespace memory_domain::dag::attempt
