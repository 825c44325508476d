// Following a wiki claim back to what it was learnt from: tracing it for the
// memory views, and wiping its sources at the user's request.
#include <algorithm>
#include <unordered_set>

#include "memory_domain/forget.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::state {

namespace {

// A linear scan in which the first match wins if an id occurs twice. The pointer leads into the
// vector, so it must not be kept across an insertion or removal.
template <class T>
T* first_with_id(std::vector<T>& list, std::string_view id) {
  for (T& record : list)
    if (record.id == id) return &record;
  return nullptr;
}

// `ids` in order, each kept at its first appearance.
void append_unique(std::vector<std::string_view>& out, std::unordered_set<std::string_view>& seen,
                   const std::vector<std::string>& ids) {
  // The views point at the strings in `ids`, so those must outlive both `out` and `seen`. In
  // trace_claim they belong to the state's own records, which are not changed meanwhile.
  for (const std::string& id : ids)
    if (seen.insert(id).second) out.push_back(id);
}

}  // namespace

// Overwrites the text of the given reflections and of the observations they cite. The records,
// their ids and their links stay, and messages are not touched. Returns the ids in the order they
// were wiped; an observation cited twice is listed twice, so r1 and r2 both citing o1 give r1, o1,
// r2, o1.
std::vector<std::string> MemoryState::redact_sources(const std::vector<std::string>& reflection_ids) {
  std::vector<std::string> wiped;
  if (reflection_ids.empty() || reflections.empty()) return wiped;
  const std::string marker(forget::kRedactionMarker);
  for (const std::string& id : reflection_ids) {
    models::Reflection* reflection = first_with_id(reflections, id);
    // An id without a record is skipped and the rest are still wiped.
    if (reflection == nullptr) continue;
    reflection->text = marker;
    wiped.push_back(reflection->id);
    for (const std::string& observation_id : reflection->observation_ids) {
      models::Observation* observation = first_with_id(observations, observation_id);
      if (observation == nullptr) continue;
      observation->text = marker;
      wiped.push_back(observation->id);
    }
  }
  return wiped;
}

// Goes from the claim to its reflections, their observations and those observations' messages, one
// level at a time. Ids without a record are dropped; only an unknown claim gives nullopt.
std::optional<json::Value> MemoryState::trace_claim(std::string_view claim_id) const {
  const auto found = wiki.find_claim(claim_id);
  if (!found) return std::nullopt;
  const models::WikiPage& page = *found->page;
  const models::WikiClaim& claim = *found->claim;

  json::Array traced_reflections;
  std::vector<std::string_view> observation_ids;
  std::unordered_set<std::string_view> seen_observations;
  for (const std::string& id : claim.source_reflection_ids) {
    const models::Reflection* r = reflection(id);
    if (r == nullptr) continue;
    traced_reflections.push_back(json::write_value(*r));
    append_unique(observation_ids, seen_observations, r->observation_ids);
  }

  json::Array traced_observations;
  std::vector<std::string_view> message_ids;
  std::unordered_set<std::string_view> seen_messages;
  for (std::string_view id : observation_ids) {
    const models::Observation* o = observation(id);
    if (o == nullptr) continue;
    traced_observations.push_back(json::write_value(*o));
    append_unique(message_ids, seen_messages, o->source_message_ids);
  }

  json::Array traced_messages;
  for (std::string_view id : message_ids)
    if (const models::Message* m = message(id)) traced_messages.push_back(json::write_value(*m));

  // The chain of claims this one replaced, nearest first, within its page. It
  // stops at a claim already listed, so claims that replace each other end.
  json::Array replaces;
  std::vector<const models::WikiClaim*> chain;
  const models::WikiClaim* target = &claim;
  for (;;) {
    const models::WikiClaim* next = nullptr;
    for (const models::WikiClaim& c : page.claims) {
      // The link is stored on the older claim, so finding what `target` replaced means searching
      // the page for a claim that names it. The first in page order wins. With c1 superseded by c2
      // and c2 by c3, tracing c3 lists c2, then c1.
      if (c.superseded_by && *c.superseded_by == target->id) {
        next = &c;
        break;
      }
    }
    // If a and b supersede each other, tracing a lists b, then a, and stops when b comes up again.
    if (next == nullptr || std::find(chain.begin(), chain.end(), next) != chain.end()) break;
    chain.push_back(next);
    replaces.push_back(json::write_value(*next));
    target = next;
  }

  json::Object out;
  out.insert_or_assign("page", page.slug);
  out.insert_or_assign("claim", json::write_value(claim));
  out.insert_or_assign("replaces", std::move(replaces));
  out.insert_or_assign("reflections", std::move(traced_reflections));
  out.insert_or_assign("observations", std::move(traced_observations));
  out.insert_or_assign("messages", std::move(traced_messages));
  return json::Value(std::move(out));
}

}  // namespace memory_domain::state
