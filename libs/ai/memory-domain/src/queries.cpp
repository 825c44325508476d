// Read-only queries of a memory's state and its layer sizes.
#include <algorithm>
#include <unordered_set>

#include "memory_domain/state.hpp"
#include "memory_domain/text.hpp"

namespace memory_domain::state {

namespace {

// Scans in list order, so the first of any duplicate ids wins. The pointer refers into the vector
// and is valid until the vector reallocates or the element moves.
template <class T>
const T* first_with_id(const std::vector<T>& list, std::string_view id) {
  for (const T& record : list)
    if (record.id == id) return &record;
  return nullptr;
}

// A message without a conversation matches no id, not even an empty one.
bool in_conversation(const models::Message& m, std::string_view conversation_id) {
  return m.conversation_id && *m.conversation_id == conversation_id;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Compares with the room left before adding, since the unsigned sum would already have wrapped
  // if it were checked afterwards.
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// Characters / 4, rounded up, for any count.
std::uint64_t tokens_of(std::uint64_t chars) { return chars / 4 + (chars % 4 != 0 ? 1 : 0); }

// Gathers one layer's totals. Tokens are worked out in done(), from the sum, so rounding happens
// once: two texts of 5 characters make 10 characters and 3 tokens, not 2 + 2.
struct Layer {
  LayerStats stats;
  void add(std::uint64_t chars) {
    ++stats.items;
    stats.chars = saturating_add(stats.chars, chars);
  }
  void add(std::string_view text) { add(text::char_len(text)); }
  LayerStats done() {
    stats.tokens = tokens_of(stats.chars);
    return stats;
  }
};

}  // namespace

const models::Conversation* MemoryState::conversation(std::optional<std::string_view> id) const {
  if (!id) return nullptr;
  return first_with_id(conversations, *id);
}

const models::Message* MemoryState::message(std::string_view id) const { return first_with_id(messages, id); }

const models::Observation* MemoryState::observation(std::string_view id) const {
  return first_with_id(observations, id);
}

const models::Reflection* MemoryState::reflection(std::string_view id) const {
  return first_with_id(reflections, id);
}

// Returns approved notes in stored order, each at most once even if several handles match it. A
// scope without viewers gets none.
std::vector<const audience::ViewerNote*> MemoryState::notes_for(const audience::Scope& scope) const {
  std::vector<const audience::ViewerNote*> out;
  if (!scope.viewers) return out;
  for (const audience::ViewerNote& note : viewer_notes) {
    if (note.status != audience::NoteStatus::kApproved) continue;
    const bool named = std::any_of(scope.viewers->begin(), scope.viewers->end(), [&](const std::string& handle) {
      return audience::same_viewer(handle, note.handle);
    });
    if (named) out.push_back(&note);
  }
  return out;
}

// Without an id this covers all messages, including those that belong to no conversation.
std::vector<const models::Message*> MemoryState::unobserved_in(std::optional<std::string_view> conversation_id) const {
  std::vector<const models::Message*> out;
  for (const models::Message& m : messages) {
    if (m.observed) continue;
    if (conversation_id && !in_conversation(m, *conversation_id)) continue;
    out.push_back(&m);
  }
  return out;
}

// Messages without a conversation are left out. For a repeated message id the last one wins,
// whereas message() returns the first.
MessageIndex MemoryState::message_index() const {
  MessageIndex index;
  index.reserve(messages.size());
  for (const models::Message& m : messages)
    if (m.conversation_id) index.insert_or_assign(m.id, *m.conversation_id);
  return index;
}

// The first source message found in the index decides, and later ones are not consulted. With
// sources m1, m2 and m3, where m1 is not indexed, m2 is in c1 and m3 in c2, the result is c1. It
// is a view, so keep the index and the messages unchanged while using it.
std::optional<std::string_view> MemoryState::observation_conversation(const models::Observation& observation,
                                                                      const MessageIndex& index) {
  if (observation.source_message_ids.empty() || index.empty()) return std::nullopt;
  for (const std::string& id : observation.source_message_ids)
    if (auto it = index.find(id); it != index.end()) return it->second;
  return std::nullopt;
}

std::vector<const models::Observation*> MemoryState::open_observations_in(
    std::optional<std::string_view> conversation_id) const {
  std::vector<const models::Observation*> out;
  // Without an id, open observations that cannot be traced to a conversation are included too.
  if (!conversation_id) {
    for (const models::Observation& o : observations)
      if (o.status == models::ObservationStatus::kOpen) out.push_back(&o);
    return out;
  }
  const MessageIndex index = message_index();
  for (const models::Observation& o : observations) {
    if (o.status != models::ObservationStatus::kOpen) continue;
    // The id is set by this point, so an untraceable observation, which yields nullopt, never
    // compares equal.
    if (observation_conversation(o, index) == conversation_id) out.push_back(&o);
  }
  return out;
}

// Reflections are traced in two steps: from messages to observations, then from observations to
// the reflections that cite them.
std::vector<const models::Reflection*> MemoryState::pending_reflections_in(
    std::optional<std::string_view> conversation_id) const {
  std::vector<const models::Reflection*> out;
  if (!conversation_id) {
    for (const models::Reflection& r : reflections)
      if (r.status == models::ReflectionStatus::kPending) out.push_back(&r);
    return out;
  }
  const MessageIndex index = message_index();
  // Holds views of the observation ids, which stay valid because this const method does not change
  // the list. Observations of any status go in, so a reflection is still found once its
  // observations are no longer open.
  std::unordered_set<std::string_view> drawn;
  for (const models::Observation& o : observations)
    if (observation_conversation(o, index) == conversation_id) drawn.insert(o.id);
  if (drawn.empty()) return out;
  for (const models::Reflection& r : reflections) {
    if (r.status != models::ReflectionStatus::kPending) continue;
    // One matching citation is enough, so a reflection that draws on two conversations is returned
    // for either.
    const bool cites = std::any_of(r.observation_ids.begin(), r.observation_ids.end(),
                                   [&](const std::string& id) { return drawn.contains(id); });
    if (cites) out.push_back(&r);
  }
  return out;
}

// Layers overlap: an unobserved message counts in both transcript and unobserved, so adding the
// layers together would count it twice.
CompactionStats MemoryState::stats(std::optional<std::uint64_t> context_chars) const {
  Layer transcript, unobserved, open, pending;
  for (const models::Message& m : messages) {
    const std::uint64_t chars = text::char_len(m.content);
    transcript.add(chars);
    if (!m.observed) unobserved.add(chars);
  }
  for (const models::Observation& o : observations)
    if (o.status == models::ObservationStatus::kOpen) open.add(o.text);
  for (const models::Reflection& r : reflections)
    if (r.status == models::ReflectionStatus::kPending) pending.add(r.text);

  CompactionStats out;
  out.turn = turn;
  out.transcript = transcript.done();
  out.unobserved = unobserved.done();
  out.open_observations = open.done();
  out.pending_reflections = pending.done();
  // The wiki reports its own character total, so it bypasses Layer but uses the same token
  // rounding.
  out.wiki.items = wiki.pages.size();
  out.wiki.chars = wiki.total_chars();
  out.wiki.tokens = tokens_of(out.wiki.chars);
  // A given context counts as one item, even at zero characters; without one, out.context is left
  // as constructed.
  if (context_chars) out.context = LayerStats{1, *context_chars, tokens_of(*context_chars)};
  return out;
}

}  // namespace memory_domain::state
