#pragma once
// Memory-level records: the metadata of one memory, its snapshot index
// entries and its replay queue. Plain values; any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec.hpp>

#include "memory_domain/config.hpp"
#include "memory_domain/ids.hpp"
#include "memory_domain/state.hpp"
#include "memory_domain/transcript.hpp"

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

// One line of the snapshot index. `offset` and `length` locate the kept copy
// of the state: both present, or both absent (written as null).
struct SnapshotRecord {
  std::uint64_t index = 0;
  std::uint64_t seq = 0;
  std::string label;
  state::CompactionStats stats;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;

  friend bool operator==(const SnapshotRecord&, const SnapshotRecord&) = default;
};

// One transcript waiting in (or moving through) the replay queue; the store
// keeps the transcript under the item's id. Every key is always written.
struct QueueItem {
  std::string id;
  std::string title;
  std::string source;
  std::optional<std::string> path;
  std::uint64_t turns = 0;
  std::optional<ids::Time> started_at;  // the earliest message time
  std::uint64_t cursor = 0;             // turns replayed so far
  std::optional<std::string> conversation_id;  // present once the replay has begun
  std::int64_t priority = 0;            // higher first among waiting items
  bool skipped = false;

  // A fresh id (always drawn), the transcript's names and turn count, its
  // earliest message time.
  static QueueItem of(const transcript::Transcript& transcript);

  // The display form: id, title, source, turns, cursor, conversation_id,
  // priority, skipped, then started_at in Python's isoformat or null; no path.
  json::Value summary() const;

  friend bool operator==(const QueueItem&, const QueueItem&) = default;
};

// Begun items first in their order, then the waiting ones stably by priority
// (higher first; −2^63 and −2^63 + 1 count as equal, as the priority is
// negated with saturation), then by start time (absent last).
void sort_queue(std::vector<QueueItem>& queue);

const json::Record<MemoryMeta>& describe(json::Tag<MemoryMeta>);
const json::Record<SnapshotRecord>& describe(json::Tag<SnapshotRecord>);
const json::Record<QueueItem>& describe(json::Tag<QueueItem>);

}  // namespace memory_domain::memory
