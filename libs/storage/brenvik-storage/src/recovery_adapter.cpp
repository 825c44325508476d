// The asynchronous bounded reads and policy installs of JsonStorage.

#include <platform/log/log.hpp>

#include "brenvik_storage/json.hpp"
#include "transaction_persistence.hpp"
#include "brenvik_storage/verified_write_adapter.hpp"
#include "jobs.hpp"

namespace brenvik_storage::json {

using recovery::adapter::ReadAccess;

namespace {

const platform::log::Logger kRecoveryLog{"brenvik_storage::recovery::adapter"};

// How a bounded read opens its file: a private document's checks, or the store's own.
ReadAccess read_access(JsonStorage::DocumentPolicy policy, bool private_store) {
  if (policy == JsonStorage::DocumentPolicy::Private) return ReadAccess::Private;
  return private_store ? ReadAccess::Verified : ReadAccess::Ordinary;
}

}  // namespace

Pending<std::optional<std::string>> JsonStorage::read_bounded_with_policy(const Key& key, std::uint64_t bound,
                                                                          DocumentPolicy policy) const {
  using Bytes = std::optional<std::string>;
  auto path = key_to_path(key);
  if (!path) return done<Bytes>(fail(path.error()));
  if (bound == recovery::adapter::kRefusedBound) {
    return done<Bytes>(fail(StorageError::refused(Refusal::kRecoveryBound)));
  }
  return jobs::run_blocking<Bytes>(runtime_, "storage read",
                                   [root = root_, path = *path, bound, access = read_access(policy, is_private())] {
                                     return recovery::adapter::read_bounded_blocking(root, path, bound, access);
                                   });
}

Result<std::optional<std::string>> JsonStorage::read_bounded_with_policy_blocking(const Key& key, std::uint64_t bound,
                                                                                  DocumentPolicy policy) const {
  auto path = key_to_path(key);
  if (!path) return fail(path.error());
  if (bound == recovery::adapter::kRefusedBound) return fail(StorageError::refused(Refusal::kRecoveryBound));
  return recovery::adapter::read_bounded_blocking(root_, *path, bound, read_access(policy, is_private()));
}

Pending<std::optional<std::string>> JsonStorage::read_bounded(const Key& key, std::uint64_t bound) const {
  return read_bounded_with_policy(key, bound, DocumentPolicy::Plain);
}

Pending<void> JsonStorage::install_document_with_policy(const Key& key, std::string bytes,
                                                        DocumentPolicy policy) const {
  auto path = key_to_path(key);
  if (!path) return done<void>(fail(path.error()));
  kRecoveryLog.debug("Writing to storage", {{"path", path->string()}});
  const bool verified = policy == DocumentPolicy::Private || is_private();
  return jobs::run_blocking<void>(
      runtime_, "storage install",
      [root = root_, path = *path, bytes = std::move(bytes), verified, policy]() -> Result<void> {
        if (!verified) return transaction::persistence::install_serialized(path, bytes);
        if (policy == DocumentPolicy::Private) return verified_write_adapter::install_private(root, path, bytes);
        return verified_write_adapter::install(root, path, bytes);
      });
}

}  // namespace brenvik_storage::json
