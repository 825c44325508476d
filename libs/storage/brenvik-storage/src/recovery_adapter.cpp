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
}

Pending<std::optional<std::string>> JsonStorage::read_bounded_with_policy(const Key& key, std::uint64_t bound,
                                                                          DocumentPolicy policy) const {
  using Bytes = std::optional<std::string>;
  auto path = key_to_path(key);
  if (!path) return done<Bytes>(fail(path.error()));
  if (bound == recovery::adapter::kRefusedBound) {
    return done<Bytes>(fail(StorageError::refused(Refusal::kRecoveryBound)));
  }
  const ReadAccess access = policy == DocumentPolicy::Private ? ReadAccess::Private
                            : is_private()                    ? ReadAccess::Verified
                                                              : ReadAccess::Ordinary;
  return jobs::run_blocking<Bytes>(runtime_, "storage read", [root = root_, path = *path, bound, access] {
    return recovery::adapter::read_bounded_blocking(root, path, bound, access);
  });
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
