#pragma once
// Path-based file work of the plain store (links are followed, as the plain
// kind specifies).

#include <filesystem>

#include "brenvik_storage/descriptor.hpp"
#include "brenvik_storage/error.hpp"
#include "held_locks.hpp"
#include "leases.hpp"

namespace brenvik_storage::plain_files {

// Creates `folder` and every missing folder above it, mode 0777 before the
// file-creation mask; existing folders (also ones made concurrently) are fine.
Result<void> create_folders(const std::filesystem::path& folder);


enum class LockWait { Blocking, NonBlocking };

// An exclusive flock on a lock file opened through its ordinary path
// (read-write, created with mode 0644 before the file-creation mask). Dropping
// it unlocks and closes the file. Move-only.
struct PlainLock {
  Descriptor file;
  held_locks::Holding holding;

  PlainLock() = default;
  PlainLock(PlainLock&&) noexcept = default;
  PlainLock& operator=(PlainLock&&) noexcept = default;
  ~PlainLock();
};

// Opens (creating it when missing) and locks `path`. A lock held elsewhere:
// waits with `LockWait::Blocking`; "Concurrent modification detected" at once
// with `LockWait::NonBlocking`. Other failures are `Io`.
// `record` as for the verified leases (leases.hpp).
Result<PlainLock> lock_file(const std::filesystem::path& path, LockWait wait,
                            leases::Record record = leases::Record::AsHeldByTask);

// Syncs the folder that holds `path` (after a removal or a rename).
Result<void> sync_parent(const std::filesystem::path& path);

}  // namespace brenvik_storage::plain_files
