/*
 * Takes a storage lease under the key "session_writer", project identifier, session identifier,
 * and wraps it in a WriterLease. Both entry points build the same key, so they must change
 * together; they differ only in the store call used. A store error goes back to the caller.
 */
#include "brenvik_conversation/writer.hpp"

namespace brenvik_conversation::writer {

tl::expected<WriterLease, brenvik_storage::StorageError> WriterLease::acquire(
    const brenvik_storage::json::JsonStorage& store, const std::string& project_id, const std::string& session_id) {
  auto lease = store.try_operation_lease({"session_writer", project_id, session_id}).get();
  if (!lease) return tl::unexpected(std::move(lease.error()));
  return WriterLease(std::move(*lease));
}

tl::expected<WriterLease, brenvik_storage::StorageError> WriterLease::acquire_blocking(
    const brenvik_storage::json::JsonStorage& store, const std::string& project_id, const std::string& session_id) {
  auto lease = store.try_operation_lease_blocking({"session_writer", project_id, session_id});
  if (!lease) return tl::unexpected(std::move(lease.error()));
  return WriterLease(std::move(*lease));
}

}  // namespace brenvik_conversation::writer
