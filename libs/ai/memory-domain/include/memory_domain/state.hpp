#pragma once
// Size statistics of a memory's layers, as the memory service reports them.

#include <cstdint>
#include <optional>

#include <platform/json/codec.hpp>

namespace memory_domain::state {

namespace json = platform::json;

// One layer: entries, characters (Unicode scalar values) and the token
// estimate (characters / 4, rounded up). All three keys are required.
struct LayerStats {
  std::uint64_t items = 0;
  std::uint64_t chars = 0;
  std::uint64_t tokens = 0;

  friend bool operator==(const LayerStats&, const LayerStats&) = default;
};

struct CompactionStats {
  std::uint64_t turn = 0;
  LayerStats transcript;
  LayerStats unobserved;
  LayerStats open_observations;
  LayerStats pending_reflections;
  LayerStats wiki;
  std::optional<LayerStats> context;  // written as null when absent; may end the array form

  friend bool operator==(const CompactionStats&, const CompactionStats&) = default;
};

const json::Record<LayerStats>& describe(json::Tag<LayerStats>);
const json::Record<CompactionStats>& describe(json::Tag<CompactionStats>);

}  // namespace memory_domain::state
