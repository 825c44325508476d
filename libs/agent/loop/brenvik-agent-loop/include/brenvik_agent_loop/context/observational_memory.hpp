#pragma once
// What the interface receives of a conversation's observational memory after
// an observer or reflector run: plain values of its own (the interface never
// reaches back into the memory state), carried by the `ObservationalMemory`
// loop update.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenvik_agent_loop::context {

// One observation, nested like the observations; dismissed ones included.
struct ObservationSnapshot {
  std::string id;
  std::string priority;  // "high", "medium" or "low"
  std::string time;      // "%H:%M" in UTC
  std::string content;
  std::vector<ObservationSnapshot> children;
  bool pinned = false;
  friend bool operator==(const ObservationSnapshot&, const ObservationSnapshot&) = default;
};

struct ObservationalMemoryStateSnapshot {
  std::vector<ObservationSnapshot> observations;
  std::optional<std::string> date_label;  // "March 05" of the first stored observation
  std::uint32_t observation_tokens = 0;
  std::uint32_t reflector_threshold = 20'000;
  std::uint32_t message_tokens = 0;
  std::uint32_t observer_threshold = 10'000;
  std::uint32_t total_observations = 0;
  std::uint32_t reflections_run = 0;
  float compression_ratio = 1.0f;  // tokens observed / max(tokens after compression, 1)
  bool enabled = false;
  bool show_date_label = false;
  friend bool operator==(const ObservationalMemoryStateSnapshot&, const ObservationalMemoryStateSnapshot&) = default;
};

}  // namespace brenvik_agent_loop::context
