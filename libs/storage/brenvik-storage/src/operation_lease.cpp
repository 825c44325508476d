// Operation leases of JsonStorage.

#include <variant>

#include "brenvik_storage/json.hpp"
#include "brenvik_storage/transaction.hpp"
#include "brenvik_storage/verified_write_adapter.hpp"
#include "jobs.hpp"
#include "path_parts.hpp"
#include "plain_files.hpp"

namespace brenvik_storage {

namespace transaction {

// Holds whichever lock the kind of store calls for. Destroying it destroys the active alternative,
// and that ends the lease.
struct OperationLease::Held {
  std::variant<plain_files::PlainLock, verified_write_adapter::Lease> lock;
};

OperationLease::OperationLease(std::unique_ptr<Held> held) : held_(std::move(held)) {}
// Defaulted here, where Held is complete, because unique_ptr cannot delete an incomplete type.
OperationLease::~OperationLease() = default;
OperationLease::OperationLease(OperationLease&&) noexcept = default;
OperationLease& OperationLease::operator=(OperationLease&&) noexcept = default;

}  // namespace transaction

namespace json {

using transaction::OperationLease;

namespace {

Result<OperationLease> try_lease_blocking(const std::filesystem::path& root, const std::filesystem::path& path,
                                          bool private_store) {
  // Starts as a PlainLock without a file, whose destructor does nothing, so the failure returns
  // below have no lock to release.
  auto held = std::make_unique<OperationLease::Held>();
  if (private_store) {
    auto lease = verified_write_adapter::lease(root, path, verified_write_adapter::LeaseWait::NonBlocking);
    if (!lease) return fail(lease.error());
    held->lock = std::move(*lease);
    return OperationLease(std::move(held));
  }
  // A bare file name has an empty parent path and needs no folder.
  if (const auto parent = path.parent_path(); !parent.empty()) {
    if (auto made = plain_files::create_folders(parent); !made) return fail(made.error());
  }
  auto lock = plain_files::lock_file(path, plain_files::LockWait::NonBlocking);
  if (!lock) return fail(lock.error());
  held->lock = std::move(*lock);
  return OperationLease(std::move(held));
}

}  // namespace

Pending<OperationLease> JsonStorage::try_operation_lease(const Key& key) const {
  auto path = key_to_path(key);
  if (!path) return done<OperationLease>(fail(path.error()));
  // The job captures copies and not `this`, so it does not need the store to outlive it. The lock
  // sits beside the document: "a.json" gives "a.running.lock".
  return jobs::run_blocking<OperationLease>(
      runtime_, "storage operation lease",
      [root = root_, lease_path = key::with_extension(*path, "running.lock"), private_store = is_private()] {
        return try_lease_blocking(root, lease_path, private_store);
      });
}

Result<OperationLease> JsonStorage::try_operation_lease_blocking(const Key& key) const {
  auto path = key_to_path(key);
  if (!path) return fail(path.error());
  return try_lease_blocking(root_, key::with_extension(*path, "running.lock"), is_private());
}

// Each try is followed by its pause before the count is checked, so attempts = 3 and a lock that
// stays held mean three tries and three pauses, then the last ConcurrentModification error.
Pending<OperationLease> JsonStorage::wait_operation_lease(const Key& key, std::uint16_t attempts,
                                                          Duration pause) const {
  if (attempts == 0) return done<OperationLease>(fail(StorageError::concurrent_modification()));
  // A bad key fails here without starting a task. The path itself is dropped, since each try
  // derives it again from the key.
  if (auto path = key_to_path(key); !path) return done<OperationLease>(fail(path.error()));
  // The loop is a task of its own: its pauses hold no blocking-pool thread.
  auto runtime = runtime_;
  auto task = runtime.spawn(
      "storage wait operation lease",
      [store = *this, key, attempts, pause](const platform::async::CancellationToken& token) -> Result<OperationLease> {
        // The counter cannot wrap: the loop returns once it reaches `attempts`, which is at most
        // 65535.
        for (std::uint16_t tried = 1;; ++tried) {
          auto waited = store.try_operation_lease(key).wait(token);
          if (!waited) return fail(StorageError::lock_poisoned("The wait was cancelled"));
          Result<OperationLease> attempt = std::move(*waited);
          // Only a lock held elsewhere is worth another try; success and other errors end the
          // loop.
          if (attempt || attempt.error().kind() != StorageError::Kind::ConcurrentModification) return attempt;
          // A true result means the token was cancelled before the pause ran out.
          const auto slept = token.cancelled(platform::async::Deadline::after(store.runtime().clock(), pause));
          if (slept) return fail(StorageError::lock_poisoned("The wait was cancelled"));
          if (tried >= attempts) return attempt;
        }
      });
  return Pending<OperationLease>(std::move(task), incomplete<OperationLease>());
}

}  // namespace json
}  // namespace brenvik_storage
