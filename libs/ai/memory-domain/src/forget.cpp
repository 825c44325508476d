// Removing one conversation from a memory's state, and what forgetting it
// wipes.
//
// Message ids are 40 random bits, so in a large memory two conversations may
// hold messages with one id. Only the conversation's own messages go; an id
// also carried by a message that stays is treated as still present: its turn
// summary stays and observations keep it as a source.
#include "memory_domain/forget.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <utility>

#include "memory_domain/state.hpp"

namespace memory_domain::forget {

const json::Record<Removed>& describe(json::Tag<Removed>) {
  using R = Removed;
  static const json::Record<R> r{"Removed",
                                 {
                                     json::field("messages", &R::messages),
                                     json::field("observations", &R::observations),
                                     json::field("reflections", &R::reflections),
                                     json::field("claims", &R::claims),
                                 }};
  return r;
}

}  // namespace memory_domain::forget

namespace memory_domain::state {

namespace {

using IdSet = std::unordered_set<std::string>;

// Whether `ids` is not empty and every one of them is in `set`.
bool all_in(const std::vector<std::string>& ids, const IdSet& set) {
  if (ids.empty()) return false;
  return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return set.contains(id); });
}

// Removes the conversation's messages in one pass, keeping the order of the
// rest. Returns the distinct ids removed, and those that no remaining message
// carries (the ids now gone from the state).
std::pair<std::size_t, IdSet> remove_messages(std::vector<models::Message>& messages,
                                              std::string_view conversation_id) {
  IdSet removed;
  auto kept = messages.begin();
  for (auto it = messages.begin(); it != messages.end(); ++it) {
    if (it->conversation_id && *it->conversation_id == conversation_id) {
      removed.insert(std::move(it->id));
      continue;
    }
    if (kept != it) *kept = std::move(*it);
    ++kept;
  }
  messages.erase(kept, messages.end());
  const std::size_t distinct = removed.size();
  if (!removed.empty())
    for (const models::Message& m : messages) removed.erase(m.id);
  return {distinct, std::move(removed)};
}

// Drops the summaries keyed by `gone` in one pass, keeping the order.
void remove_summaries(json::OrderedMap<std::string>& summaries, const IdSet& gone) {
  if (gone.empty()) return;
  bool any = false;
  for (const auto& [key, value] : summaries)
    if (gone.contains(key)) any = true;
  if (!any) return;
  json::OrderedMap<std::string> kept;
  kept.reserve(summaries.size());
  for (std::size_t i = 0; i < summaries.size(); ++i) {
    if (gone.contains(summaries.at(i).first)) continue;
    kept.append_new(summaries.at(i).first, std::move(summaries.value_at(i)));
  }
  summaries = std::move(kept);
}

}  // namespace

std::optional<forget::Removed> MemoryState::remove_conversation(std::string_view conversation_id,
                                                                forget::Mode mode) {
  auto conv = std::find_if(conversations.begin(), conversations.end(),
                           [&](const models::Conversation& c) { return c.id == conversation_id; });
  if (conv == conversations.end()) return std::nullopt;
  // The id may live in the conversation being erased.
  const std::string id(conversation_id);
  conversations.erase(conv);

  auto [distinct, gone] = remove_messages(messages, id);
  remove_summaries(turn_summaries, gone);

  forget::Removed removed;
  removed.messages = distinct;
  if (mode == forget::Mode::kDelete) return removed;

  const std::string marker(forget::kRedactionMarker);

  IdSet wiped_observations;
  if (!gone.empty()) {
    for (models::Observation& o : observations) {
      if (o.source_message_ids.empty()) continue;
      std::erase_if(o.source_message_ids, [&](const std::string& source) { return gone.contains(source); });
      if (!o.source_message_ids.empty()) continue;
      o.text = marker;
      o.status = models::ObservationStatus::kDiscarded;
      wiped_observations.insert(o.id);
      ++removed.observations;
    }
  }

  IdSet wiped_reflections;
  if (!wiped_observations.empty()) {
    for (models::Reflection& r : reflections) {
      if (!all_in(r.observation_ids, wiped_observations)) continue;
      r.text = marker;
      if (r.status == models::ReflectionStatus::kPending) {
        r.status = models::ReflectionStatus::kRejected;
        r.status_reason = std::string(forget::kDeletedReason);
      }
      wiped_reflections.insert(r.id);
      ++removed.reflections;
    }
  }
  if (wiped_reflections.empty()) return removed;

  std::erase_if(wiki.unresolved, [&](const wiki::entity_ops::UnresolvedMention& mention) {
    return all_in(mention.reflection_ids, wiped_reflections);
  });

  std::vector<std::string> changed_pages;
  for (std::size_t p = 0; p < wiki.pages.size(); ++p) {
    models::WikiPage& page = wiki.pages.value_at(p);
    bool changed = false;
    for (models::WikiClaim& claim : page.claims) {
      if (claim.text == marker || !all_in(claim.source_reflection_ids, wiped_reflections)) continue;
      if (claim.status == models::ClaimStatus::kActive) {
        claim.status = models::ClaimStatus::kDeleted;
        ++removed.claims;
      }
      claim.text = marker;
      claim.history.clear();
      claim.updated_turn = turn;
      changed = true;
    }
    if (!changed) continue;
    if (page.version != std::numeric_limits<std::uint64_t>::max()) ++page.version;
    page.updated_turn = turn;
    changed_pages.push_back(wiki.pages.at(p).first);
  }
  if (!changed_pages.empty()) wiki.refresh_folder_summaries(changed_pages);
  return removed;
}

}  // namespace memory_domain::state
