#pragma once
// The promotion policy: whether a pending reflection may go to the promoter's
// model at all. A fixed rule over the reflection, the observations it cites
// and the configured confidence threshold; no model, no change.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <memory_domain/config.hpp>
#include <memory_domain/models.hpp>

namespace memory_domain::state {
struct MemoryState;
}

namespace memory_pipeline::policy {

// The first observation of each id, for a run that decides many reflections
// (the state's own lookups scan).
using ObservationIndex = std::unordered_map<std::string_view, const memory_domain::models::Observation*>;
ObservationIndex index_observations(const memory_domain::state::MemoryState& state);

struct Decision {
  std::string reason;
  bool promote = false;
  friend bool operator==(const Decision&, const Decision&) = default;
};

class PromotionPolicy {
 public:
  // The first rule that matches: the reflector's own "no" ("reflector: " +
  // reason); a confidence below the threshold ("confidence 0.46 below
  // threshold"; corrections and deletions exempt, NaN never below); a
  // supporting user or tool statement or a confirmation ("eligible"); else
  // "only supported by the assistant's own statements".
  Decision decide(const memory_domain::models::Reflection& reflection, const memory_domain::state::MemoryState& state,
                  const memory_domain::config::MemoryConfig& config) const;
  Decision decide(const memory_domain::models::Reflection& reflection, const ObservationIndex& observations,
                  const memory_domain::config::MemoryConfig& config) const;

  // Two digits after the point, as std::to_chars writes them.
  static std::string two_decimals(double value);

 private:
  using Lookup = std::function<const memory_domain::models::Observation*(std::string_view)>;
  Decision decide_with(const memory_domain::models::Reflection& reflection, const Lookup& lookup,
                       const memory_domain::config::MemoryConfig& config) const;
};

}  // namespace memory_pipeline::policy
