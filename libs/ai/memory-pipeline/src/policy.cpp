/*
 * Decides whether a reflection may be promoted and gives the reason as text. Both decide overloads
 * end in decide_with, which reaches observations only through a lookup: one asks the state
 * directly, the other uses an index that index_observations builds once for many lookups. The
 * index holds pointers into the state's observations, so it must not outlive them or a change to
 * that list.
 */
#include "memory_pipeline/policy.hpp"

#include <charconv>

#include <memory_domain/state.hpp>

namespace memory_pipeline::policy {

using memory_domain::models::Observation;
using memory_domain::models::ObservationKind;
using memory_domain::models::Reflection;
using memory_domain::models::Speaker;

ObservationIndex index_observations(const memory_domain::state::MemoryState& state) {
  ObservationIndex index;
  index.reserve(state.observations.size());
  for (const Observation& o : state.observations) index.try_emplace(o.id, &o);
  return index;
}

std::string PromotionPolicy::two_decimals(double value) {
  char buffer[400];
  // The longest finite double has 309 digits before the point; with sign, point and two decimals
  // that is 313 characters, so 400 is enough and the result code is not checked. 0.456 gives 0.46.
  const auto done = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 2);
  return std::string(buffer, done.ptr);
}

Decision PromotionPolicy::decide(const Reflection& reflection, const memory_domain::state::MemoryState& state,
                                 const memory_domain::config::MemoryConfig& config) const {
  return decide_with(reflection, [&](std::string_view id) { return state.observation(id); }, config);
}

Decision PromotionPolicy::decide(const Reflection& reflection, const ObservationIndex& observations,
                                 const memory_domain::config::MemoryConfig& config) const {
  return decide_with(
      reflection,
      [&](std::string_view id) -> const Observation* {
        const auto found = observations.find(id);
        return found == observations.end() ? nullptr : found->second;
      },
      config);
}

Decision PromotionPolicy::decide_with(const Reflection& reflection, const Lookup& lookup,
                                      const memory_domain::config::MemoryConfig& config) const {
  if (!reflection.promote) return {"reflector: " + reflection.reason, false};
  // Corrections and deletions skip the confidence threshold but still need a supporting
  // observation below.
  const bool exempt = reflection.kind == ObservationKind::kCorrection || reflection.kind == ObservationKind::kDeletion;
  if (!exempt && reflection.confidence < config.thresholds.min_promote_confidence)
    return {"confidence " + two_decimals(reflection.confidence) + " below threshold", false};
  for (const std::string& id : reflection.observation_ids) {
    const Observation* o = lookup(id);
    // An unknown id counts as no support, so a list that is empty or wholly unknown ends in the
    // rejection.
    if (!o) continue;
    if (o->speaker == Speaker::kUser || o->speaker == Speaker::kTool || o->kind == ObservationKind::kConfirmation)
      return {"eligible", true};
  }
  return {"only supported by the assistant's own statements", false};
}

}  // namespace memory_pipeline::policy
