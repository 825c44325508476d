#pragma once
// `SnapshotLog`: a memory's snapshots of its folded state, kept in two files of
// its folder: `snapshots.index.jsonl` (one `SnapshotRecord` per line) and
// `snapshots.states` (zlib level-6 blobs, one after another, located only by
// the records' offset and length). Snapshots 0..99 keep their state, then
// every tenth; one without a state reads back through the nearest earlier
// blob. An older single-file `snapshots.jsonl` is converted once at `open`.
//
// Shared by every thread using the memory's store; every call blocks on file
// I/O on the caller's thread. `append` holds the records mutex throughout;
// `read_state` holds the records mutex and the cache mutex only briefly and
// never both.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <memory_domain/memory.hpp>
#include <memory_domain/state.hpp>

#include "memory_storage/error.hpp"

namespace memory_storage::snapshots {

namespace fs = std::filesystem;
using memory_domain::memory::SnapshotRecord;
using memory_domain::state::MemoryState;

inline constexpr std::size_t kCacheEntries = 8;

// Whether a snapshot at `index` keeps its state: below 100, or a multiple of 10.
constexpr bool keeps_state(std::uint64_t index) { return index < 100 || index % 10 == 0; }

// The zlib stream (RFC 1950) of `bytes` at level 6.
tl::expected<std::string, std::error_code> compress(std::string_view bytes);

class SnapshotLog {
 public:
  // Migrates a legacy `snapshots.jsonl` first, then loads the records;
  // records whose blob would end past the states file lose their blob (in
  // memory only, with a warning).
  static Result<std::unique_ptr<SnapshotLog>> open(const fs::path& folder);

  // Stores the blob when `state` is given and the keeping rule says so (the
  // blob is synced before the index line is written), appends the record and
  // returns it as stored. A failure leaves the records unchanged.
  Result<SnapshotRecord> append(SnapshotRecord record, std::optional<std::string_view> state);

  // The state of snapshot `index` and the position of the snapshot whose blob
  // it came from (`index`, or the nearest earlier one with a blob).
  Result<std::pair<MemoryState, std::uint64_t>> read_state(std::uint64_t index);

  // A copy of all records, in file order.
  std::vector<SnapshotRecord> records() const;

  SnapshotLog(const SnapshotLog&) = delete;
  SnapshotLog& operator=(const SnapshotLog&) = delete;

 private:
  SnapshotLog(fs::path folder, fs::path index_path, fs::path states_path);

  Result<void> migrate_legacy(const fs::path& legacy);
  Result<MemoryState> decode(std::uint64_t offset, std::uint64_t length) const;

  // Constant after construction.
  const fs::path folder_;
  const fs::path index_path_;
  const fs::path states_path_;

  // Guarded by records_mutex_.
  mutable std::mutex records_mutex_;
  std::vector<SnapshotRecord> records_;
  bool index_tail_dirty_ = false;  // a failed append may have left part of a line

  // Guarded by cache_mutex_: least recently used first, keyed by blob offset.
  mutable std::mutex cache_mutex_;
  std::deque<std::pair<std::uint64_t, MemoryState>> cache_;
};

}  // namespace memory_storage::snapshots
