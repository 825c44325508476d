// The folds of the consolidation stages' results: observations, reflections,
// promotions into the wiki, garden passes and page splits. New records draw
// their ids from the node's seed, in creation order, and take its time.
#include <unordered_map>
#include <unordered_set>

#include "memory_domain/dag/fold.hpp"
#include "memory_domain/wiki/entity.hpp"
#include "fold_detail.hpp"

namespace memory_domain::dag::fold {

namespace {

namespace p = payload;
using models::ObservationKind;
using models::ReflectionStatus;

// Gives an empty value when no one is reporting, which saves the serialization, and also when
// writing fails, so a record that cannot be written does not stop the fold.
template <class T>
json::Value consolidation_json(const T& record) {
  if (!detail::reporting()) return {};
  auto value = json::try_write_value(record);
  return value ? std::move(*value) : json::Value();
}

json::Value text_list(const std::vector<std::string>& texts) {
  json::Array out;
  out.reserve(texts.size());
  for (const std::string& text : texts) out.emplace_back(text);
  return json::Value(std::move(out));
}

// The values are copied because the elements of an initializer list are const. If a key is
// repeated, the last value wins.
json::Value object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  out.reserve(members.size());
  for (const auto& [key, value] : members) out.insert_or_assign(std::string(key), value);
  return json::Value(std::move(out));
}

// Corrections and deletions are the kinds that put a reflection in the fast lane.
bool fast_kind(ObservationKind kind) {
  return kind == ObservationKind::kCorrection || kind == ObservationKind::kDeletion;
}

// Everything except kRejected reads as "promoted", so callers should pass only one of those two
// final statuses.
std::string_view status_text(ReflectionStatus status) {
  return status == ReflectionStatus::kRejected ? "rejected" : "promoted";
}

void status_event(std::string_view id, ReflectionStatus status, const std::string& reason, Events& events) {
  if (detail::reporting())
    events.emplace_back("reflection.status", object_of({{"id", json::Value(id)},
                                                        {"status", json::Value(status_text(status))},
                                                        {"reason", json::Value(reason)}}));
}

// `set_reflection_status` with the index's lookup instead of a scan.
void set_status_indexed(state::MemoryState& state, const Index& index, std::string_view id, ReflectionStatus status,
                        const std::string& reason, Events& events) {
  // An id without a reflection changes nothing in the state, but the event below is still sent.
  if (const auto at = index.reflection_at(id)) {
    models::Reflection& reflection = state.reflections[*at];
    reflection.status = status;
    reflection.status_reason = reason;
  }
  status_event(id, status, reason, events);
}

// Turns drafts into open observations, then marks the batch's messages as observed. The marking
// covers the whole batch, including messages from which no observation was drawn.
Folded fold_observations(state::MemoryState& state, Index& index, const p::Observations& payload) {
  const std::unordered_set<std::string_view> batch(payload.batch.begin(), payload.batch.end());
  Folded out;
  std::uint64_t created = 0;
  bool fast = false;
  for (const p::ObservationDraft& draft : payload.drafts) {
    std::vector<std::string> kept;
    // Only sources from this batch count: with batch m1 and m2, a draft citing m1 and m9 keeps m1,
    // and one citing only m9 is discarded.
    for (const std::string& id : draft.source_message_ids)
      if (batch.contains(id)) kept.push_back(id);
    if (kept.empty()) {
      if (detail::reporting())
        out.events.emplace_back(
            "observation.discarded",
            object_of({{"text", json::Value(draft.text)}, {"reason", json::Value("no valid source message")}}));
      continue;
    }
    models::Observation observation;
    // The id is drawn only after the discard check, so a dropped draft uses none up. Moving this
    // line above the check would shift the ids of later observations.
    observation.id = models::obs_id();
    observation.text = draft.text;
    observation.kind = draft.kind;
    observation.speaker = draft.speaker;
    observation.certainty = draft.certainty;
    observation.source_message_ids = std::move(kept);
    observation.turn = state.turn;
    observation.created_at = ids::now();
    observation.status = models::ObservationStatus::kOpen;
    // The event must be built before the push, which moves the observation's contents away.
    if (detail::reporting()) out.events.emplace_back("observation.created", consolidation_json(observation));
    fast = fast || fast_kind(observation.kind);
    state.observations.push_back(std::move(observation));
    ++created;
  }
  index.catch_up(state);
  for (const std::string& id : payload.batch) {
    // The index returns a const pointer into `state.messages`; subtracting the start of the vector
    // gives the position through which the message can be changed. Batch ids without a message are
    // skipped.
    if (const models::Message* found = index.message(state, id))
      state.messages[static_cast<std::size_t>(found - state.messages.data())].observed = true;
  }
  if (detail::reporting()) out.value = object_of({{"created", json::Value(created)}, {"fast", json::Value(fast)}});
  return out;
}

// Creates reflections first, then applies the discards, then marks the observations that were
// used. An observation cited by a kept reflection therefore ends as reflected even if the payload
// also lists it for discard.
Folded fold_reflections(state::MemoryState& state, Index& index, const p::Reflections& payload) {
  // Batch identifiers naming an existing observation, with its kind.
  std::unordered_map<std::string_view, ObservationKind> batch;
  for (const std::string& id : payload.batch) {
    const auto& positions = index.observations_with(id);
    // Unknown ids are left out, so each key in `batch` has at least one position in the index. If
    // several observations share an id, the first one supplies the kind.
    if (!positions.empty()) batch.try_emplace(id, state.observations[positions.front()].kind);
  }
  std::unordered_set<std::string> handled;
  Folded out;
  std::uint64_t created = 0;
  std::uint64_t discarded = 0;
  for (const p::ReflectionDraft& draft : payload.drafts) {
    std::vector<std::string> kept;
    // Either the draft's own kind or that of one cited observation is enough: a draft of another
    // kind that cites a correction still becomes fast.
    bool fast = fast_kind(draft.kind);
    for (const std::string& id : draft.observation_ids) {
      const auto found = batch.find(id);
      if (found == batch.end()) continue;
      kept.push_back(id);
      fast = fast || fast_kind(found->second);
    }
    // A draft that cites no known observation of the batch is dropped without an event and without
    // drawing an id.
    if (kept.empty()) continue;
    models::Reflection reflection;
    reflection.id = models::ref_id();
    reflection.text = draft.text;
    reflection.kind = draft.kind;
    reflection.confidence = draft.confidence;
    reflection.promote = draft.promote;
    reflection.reason = draft.reason;
    // Copied, not moved, because `kept` is read again below to fill `handled`.
    reflection.observation_ids = kept;
    reflection.fast_lane = fast;
    reflection.turn = state.turn;
    reflection.created_at = ids::now();
    reflection.status = ReflectionStatus::kPending;
    handled.insert(kept.begin(), kept.end());
    if (detail::reporting()) out.events.emplace_back("reflection.created", consolidation_json(reflection));
    state.reflections.push_back(std::move(reflection));
    ++created;
  }
  index.catch_up(state);
  if (!payload.discard.empty() && !batch.empty()) {
    for (const std::string& id : payload.discard) {
      // Skipping ids outside `batch` is also what makes `front()` valid below, as batch ids are
      // known to have a position.
      if (!batch.contains(id) || handled.contains(id)) continue;
      const auto& positions = index.observations_with(id);
      state.observations[positions.front()].status = models::ObservationStatus::kDiscarded;
      if (detail::reporting())
        out.events.emplace_back("observation.discarded",
                                object_of({{"id", json::Value(id)}, {"reason", json::Value("reflector discarded")}}));
      ++discarded;
    }
  }
  // The set has no fixed order, which does no harm here: every step writes the same status and no
  // event is sent.
  for (const std::string& id : handled)
    for (const std::size_t at : index.observations_with(id))
      state.observations[at].status = models::ObservationStatus::kReflected;
  // "batch" counts the distinct known observations, so it can be smaller than the payload's list.
  if (detail::reporting())
    out.value = object_of({{"batch", json::Value(static_cast<std::uint64_t>(batch.size()))},
                           {"created", json::Value(created)},
                           {"discarded", json::Value(discarded)},
                           {"handled", json::Value(static_cast<std::uint64_t>(handled.size()))}});
  return out;
}

// Rejects what the policy declined, applies the wiki operations on behalf of the rest, then
// settles each eligible reflection by whether an applied operation named it.
Folded fold_promotion(state::MemoryState& state, Index& index, const p::Promotion& payload) {
  Folded out;
  std::uint64_t declined = 0;
  std::vector<std::string> eligible;
  for (const p::PolicyDecision& decision : payload.decisions) {
    if (decision.promote) {
      eligible.push_back(decision.id);
      continue;
    }
    set_status_indexed(state, index, decision.id, ReflectionStatus::kRejected, decision.reason, out.events);
    ++declined;
  }
  // Limits the operations to eligible reflections, so a declined one cannot be recorded as a
  // source or show up in `touched`.
  const IdSet allowed(eligible.begin(), eligible.end());
  OpsOutcome outcome = apply_ops(state, payload.ops, &allowed);
  for (auto& event : outcome.events) out.events.push_back(std::move(event));
  // Named strings are kept because the status function takes its reason as a string reference;
  // being static, they are built once.
  static const std::string kApplied = "applied to wiki";
  static const std::string kUnchanged = "promoter made no wiki change for it";
  for (const std::string& id : eligible) {
    if (outcome.touched.contains(id))
      set_status_indexed(state, index, id, ReflectionStatus::kPromoted, kApplied, out.events);
    else
      set_status_indexed(state, index, id, ReflectionStatus::kRejected, kUnchanged, out.events);
  }
  // "rejected" counts only the policy's refusals. With three decisions, one declined and one of
  // the two eligible left untouched, it shows 1 although two reflections end as rejected.
  // "applied" and "failed" count operations, not reflections.
  if (detail::reporting())
    out.value = object_of({{"eligible", json::Value(static_cast<std::uint64_t>(eligible.size()))},
                           {"rejected", json::Value(declined)},
                           {"applied", json::Value(outcome.applied)},
                           {"failed", json::Value(outcome.rejected)}});
  return out;
}

// Operations run here without an allowed set, so their reflection ids stay as given. They run
// first, so the page lookups below see the wiki as the operations left it.
Folded fold_garden(state::MemoryState& state, const p::Garden& payload) {
  OpsOutcome outcome = apply_ops(state, payload.ops);
  Folded out;
  out.events = std::move(outcome.events);
  wiki::Wiki& w = state.wiki;
  for (const p::SlugPair& pair : payload.pairs) {
    const bool ordered = pair.first < pair.second;
    // The smaller slug goes first, so (b, a) and (a, b) both give "a|b" and a pair is stored once
    // whichever way round it arrives.
    const std::string key = ordered ? pair.first + "|" + pair.second : pair.second + "|" + pair.first;
    if (!w.page(pair.first) || !w.page(pair.second)) continue;
    if (std::find(w.reviewed_pairs.begin(), w.reviewed_pairs.end(), key) == w.reviewed_pairs.end())
      w.reviewed_pairs.push_back(key);
  }
  if (!payload.mentions.empty()) {
    const std::unordered_set<std::string_view> mentions(payload.mentions.begin(), payload.mentions.end());
    for (auto& mention : w.unresolved)
      if (mentions.contains(mention.id)) mention.reviewed = true;
  }
  if (detail::reporting())
    out.value = object_of({{"applied", json::Value(outcome.applied)}, {"failed", json::Value(outcome.rejected)}});
  return out;
}

Folded fold_split(state::MemoryState& state, const p::Split& payload) {
  wiki::Wiki& w = state.wiki;
  // The size must be read before the split changes the page. It feeds only the event, so it is not
  // computed when no one is reporting.
  const std::uint64_t before = detail::reporting() ? w.page_chars(payload.slug) : 0;
  auto parts = w.split_page(payload.slug, payload.parts, state.turn);
  Folded out;
  if (parts) {
    const std::uint64_t after = detail::reporting() ? w.page_chars(payload.slug) : 0;
    if (detail::reporting())
      out.events.emplace_back("wiki.page_split", object_of({{"slug", json::Value(payload.slug)},
                                                            {"parts", text_list(*parts)},
                                                            {"by", json::Value(payload.by)},
                                                            {"chars_before", json::Value(before)},
                                                            {"chars_after", json::Value(after)}}));
    if (detail::reporting()) out.value = object_of({{"parts", json::Value(static_cast<std::uint64_t>(parts->size()))}});
  } else {
    // A failed split is noted in the wiki itself whether or not events are reported, because it is
    // part of the state and not just of the log.
    w.note_split_attempt(payload.slug);
    if (detail::reporting())
      out.events.emplace_back("wiki.split_failed",
                              object_of({{"slug", json::Value(payload.slug)}, {"error", json::Value(parts.error())}}));
    if (detail::reporting()) out.value = object_of({{"parts", json::Value(std::uint64_t{0})}});
  }
  return out;
}

}  // namespace

// Applies the operations in order; one that fails is counted and reported but does not stop the
// rest. The list is taken by value because slugs and reflection ids are rewritten before use. A
// null `allowed` leaves the reflection ids alone.
OpsOutcome apply_ops(state::MemoryState& state, std::vector<models::WikiOp> ops, const IdSet* allowed) {
  OpsOutcome outcome;
  // Maps the slug an operation asked for to the page that really took its place. If a create asks
  // for "x" and the wiki answers "y", later operations on "x" go to "y".
  std::unordered_map<std::string, std::string> redirects;
  const auto redirected = [&](std::string& slug) {
    if (const auto found = redirects.find(slug); found != redirects.end()) slug = found->second;
  };
  for (models::WikiOp& op : ops) {
    // Only the ids are filtered: an operation left with none is still applied, but adds nothing to
    // `touched`.
    if (allowed) std::erase_if(op.reflection_ids, [&](const std::string& id) { return !allowed->contains(id); });
    if (!redirects.empty()) {
      redirected(op.page_slug);
      if (op.target_slug) redirected(*op.target_slug);
      for (std::string& candidate : op.candidates) redirected(candidate);
    }
    const bool delete_claim = op.op == models::WikiOpType::kDeleteClaim;
    std::vector<std::string> sources;
    if (delete_claim && op.claim_id && !op.claim_id->empty()) {
      // The sources are copied before the operation runs, because the claim that lists them is
      // about to be deleted.
      if (const auto found = state.wiki.find_claim(*op.claim_id)) sources = found->claim->source_reflection_ids;
    }
    // Serialized after filtering and redirecting but before applying, so the event shows the
    // operation as the wiki received it.
    json::Value op_json = consolidation_json(op);
    auto applied = state.wiki.apply(op, state.turn);
    if (applied) {
      if (op.op == models::WikiOpType::kCreateEntity && !op.page_slug.empty() && op.page_slug != *applied)
        redirects.insert_or_assign(op.page_slug, *applied);
      ++outcome.applied;
      outcome.touched.insert(op.reflection_ids.begin(), op.reflection_ids.end());
      // Deleting a claim also redacts the reflections it came from; other operations redact
      // nothing. This happens only after success, so a failed deletion leaves the sources intact.
      const std::vector<std::string> redacted =
          delete_claim ? state.redact_sources(sources) : std::vector<std::string>{};
      // The page may be missing after the operation, in which case the event carries empty values
      // for it.
      const models::WikiPage* page = state.wiki.page(*applied);
      if (detail::reporting())
        outcome.events.emplace_back("wiki.op_applied",
                                    object_of({{"op", std::move(op_json)},
                                               {"page_version", page ? json::Value(page->version) : json::Value()},
                                               {"page", page ? consolidation_json(*page) : json::Value()},
                                               {"redacted", text_list(redacted)}}));
      continue;
    }
    ++outcome.rejected;
    json::Object event;
    event.insert_or_assign("op", std::move(op_json));
    event.insert_or_assign("error", json::Value(applied.error()));
    // A create can fail although its page is already there. The slug is derived from kind, title
    // and qualifier, and if it names an existing page, later operations meant for the new page are
    // sent to that one.
    if (op.op == models::WikiOpType::kCreateEntity && op.kind && op.title) {
      const auto slug = wiki::entity::derive_slug(
          *op.kind, *op.title, op.qualifier ? std::optional<std::string_view>(*op.qualifier) : std::nullopt);
      if (slug && state.wiki.page(*slug)) {
        // This must run even when no one is reporting, because it decides where later operations
        // land and thus the resulting state.
        if (!op.page_slug.empty() && op.page_slug != *slug) redirects.insert_or_assign(op.page_slug, *slug);
        event.insert_or_assign("attached_to", json::Value(*slug));
      }
    }
    if (detail::reporting()) outcome.events.emplace_back("wiki.op_rejected", json::Value(std::move(event)));
  }
  return outcome;
}

void set_reflection_status(std::vector<models::Reflection>& reflections, std::string_view id,
                           models::ReflectionStatus status, const std::string& reason, Events& events) {
  // Scans from the start and changes only the first match. The event is sent even if no reflection
  // has the id.
  for (models::Reflection& reflection : reflections) {
    if (reflection.id != id) continue;
    reflection.status = status;
    reflection.status_reason = reason;
    break;
  }
  status_event(id, status, reason, events);
}

// Picks the fold by payload type; any other payload gives an empty result and leaves the state as
// it was.
Folded apply_consolidation(state::MemoryState& state, const payload::Payload& payload, Index& index) {
  if (const auto* k = std::get_if<p::Observations>(&payload)) return fold_observations(state, index, *k);
  if (const auto* k = std::get_if<p::Reflections>(&payload)) return fold_reflections(state, index, *k);
  if (const auto* k = std::get_if<p::Promotion>(&payload)) return fold_promotion(state, index, *k);
  if (const auto* k = std::get_if<p::Garden>(&payload)) return fold_garden(state, *k);
  if (const auto* k = std::get_if<p::Split>(&payload)) return fold_split(state, *k);
  return {};
}

}  // namespace memory_domain::dag::fold
