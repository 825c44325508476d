#pragma once
// The memory states the crash test's saver writes: version n holds n notes
// with fixed ids, dates and a kilobyte of text each, so the parent can tell
// exactly which version a file holds.

#include <string>

#include "brenvik_observational_memory/observation.hpp"

namespace om_saved_versions {

inline brenvik_observational_memory::MemoryState version(std::uint32_t n) {
  using namespace brenvik_observational_memory;
  MemoryState state("crash-session");
  for (std::uint32_t i = 0; i < n; ++i) {
    Observation note = Observation::create(Priority::High, ObservationCategory::Technical,
                                           "note " + std::to_string(i) + " " + std::string(1024, 'x'), 0.8f,
                                           Time(std::chrono::seconds(1'772'720'520 + i)));
    note.id = "id-" + std::to_string(i);
    state.observations.push_back(std::move(note));
  }
  state.stats.total_observations = n;
  return state;
}

}  // namespace om_saved_versions
