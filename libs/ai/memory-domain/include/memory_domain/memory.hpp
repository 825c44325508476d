#pragma once
// Memory-level records: the metadata of one memory, and the replay queue's
// identifiers. Plain values; any thread.

#include <cstdint>
#include <string>
#include <string_view>

#include <platform/json/codec.hpp>

#include "memory_domain/config.hpp"
#include "memory_domain/ids.hpp"

namespace memory_domain::memory {

namespace json = platform::json;

// `ids::new_id("q")`, replay-queue items.
std::string queue_id();

// The metadata document of one memory; every key is always written.
struct MemoryMeta {
  std::string id;
  std::string name;
  ids::Time created_at;
  config::MemoryConfig config;
  bool replay_running = false;
  bool replay_prioritised_only = false;
  std::uint64_t replay_lanes = 1;

  // The given id, name and configuration, created now, no replay running, one lane.
  static MemoryMeta create(std::string_view id, std::string_view name, config::MemoryConfig config);

  friend bool operator==(const MemoryMeta&, const MemoryMeta&) = default;
};

const json::Record<MemoryMeta>& describe(json::Tag<MemoryMeta>);

}  // namespace memory_domain::memory
