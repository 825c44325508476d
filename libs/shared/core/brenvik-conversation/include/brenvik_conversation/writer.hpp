#pragma once
// `WriterLease`: makes one object the only writer of a conversation, across
// objects of one process and across processes. It holds the operation lease
// on the lock file ["session_writer", project, session id] with the extension
// "running.lock" (under data/session_writer/<project>/<id>.running.lock),
// taken once without waiting, and releases it when dropped; the lock file
// stays on disk.
//
// Move-only; `acquire` blocks the calling thread while the blocking pool
// takes the lease, `acquire_blocking` takes it on the calling thread.

#include <string>

#include <tl/expected.hpp>

#include <brenvik_storage/json.hpp>
#include <brenvik_storage/transaction.hpp>

namespace brenvik_conversation::writer {

class WriterLease {
 public:
  // The lease, "Concurrent modification detected" when another holder has
  // it, the store's invalid-key error for an identifier that is not a valid
  // key component, or "Lock poisoned: " + the reason when the job failed.
  static tl::expected<WriterLease, brenvik_storage::StorageError> acquire(
      const brenvik_storage::json::JsonStorage& store, const std::string& project_id, const std::string& session_id);
  // The same, taken on the calling thread (the lease is the calling task's),
  // for a caller that would only wait for the pool's job.
  static tl::expected<WriterLease, brenvik_storage::StorageError> acquire_blocking(
      const brenvik_storage::json::JsonStorage& store, const std::string& project_id, const std::string& session_id);

  WriterLease(WriterLease&&) noexcept = default;
  WriterLease& operator=(WriterLease&&) noexcept = default;

 private:
  explicit WriterLease(brenvik_storage::transaction::OperationLease lease) : lease_(std::move(lease)) {}
  brenvik_storage::transaction::OperationLease lease_;
};

}  // namespace brenvik_conversation::writer
