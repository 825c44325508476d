// The bounded reads and policy installs of JsonStorage, and its writes on the
// calling thread.

#include <platform/json/parse.hpp>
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
  // The document's policy is tested before the kind of store, so a private document gets the
  // private checks even in a plain store.
  if (policy == JsonStorage::DocumentPolicy::Private) return ReadAccess::Private;
  return private_store ? ReadAccess::Verified : ReadAccess::Ordinary;
}

// Installs `bytes` at `path` under `policy`, as install_document_with_policy
// does on its job.
Result<void> install_now(const std::filesystem::path& root, const std::filesystem::path& path, std::string_view bytes,
                         JsonStorage::DocumentPolicy policy, bool private_store) {
  // A plain document in a plain store is the one case that needs no root; the other two hand the
  // root on with the path.
  if (policy != JsonStorage::DocumentPolicy::Private && !private_store) {
    return transaction::persistence::install_serialized(path, bytes);
  }
  if (policy == JsonStorage::DocumentPolicy::Private) return verified_write_adapter::install_private(root, path, bytes);
  return verified_write_adapter::install(root, path, bytes);
}

}  // namespace

// A bad key or a refused bound comes back as an already finished result, so neither takes up a
// blocking job.
Pending<std::optional<std::string>> JsonStorage::read_bounded_with_policy(const Key& key, std::uint64_t bound,
                                                                          DocumentPolicy policy) const {
  using Bytes = std::optional<std::string>;
  auto path = key_to_path(key);
  if (!path) return done<Bytes>(fail(path.error()));
  if (bound == recovery::adapter::kRefusedBound) {
    return done<Bytes>(fail(StorageError::refused(Refusal::kRecoveryBound)));
  }
  // The job holds its own copies of the root and path, and the access mode is settled before it
  // starts, so the read does not reach back into this JsonStorage.
  return jobs::run_blocking<Bytes>(runtime_, "storage read",
                                   [root = root_, path = *path, bound, access = read_access(policy, is_private())] {
                                     return recovery::adapter::read_bounded_blocking(root, path, bound, access);
                                   });
}

// Same checks in the same order as the pending form, but the read runs on the calling thread,
// which must be allowed to block. The bound is tested here first, so callers see the
// recovery-bound refusal rather than the invalid-key error that read_bounded_blocking gives for
// the same value.
Result<std::optional<std::string>> JsonStorage::read_bounded_with_policy_blocking(const Key& key, std::uint64_t bound,
                                                                                  DocumentPolicy policy) const {
  auto path = key_to_path(key);
  if (!path) return fail(path.error());
  if (bound == recovery::adapter::kRefusedBound) return fail(StorageError::refused(Refusal::kRecoveryBound));
  return recovery::adapter::read_bounded_blocking(root_, *path, bound, read_access(policy, is_private()));
}

// Plain describes the document, not the store: in a private store this still reads with Verified
// access.
Pending<std::optional<std::string>> JsonStorage::read_bounded(const Key& key, std::uint64_t bound) const {
  return read_bounded_with_policy(key, bound, DocumentPolicy::Plain);
}

// The bytes are installed as given, without the JSON check that write_serialized_blocking makes. A
// bad key fails before a job is queued.
Pending<void> JsonStorage::install_document_with_policy(const Key& key, std::string bytes,
                                                        DocumentPolicy policy) const {
  auto path = key_to_path(key);
  if (!path) return done<void>(fail(path.error()));
  kRecoveryLog.debug("Writing to storage", {{"path", path->string()}});
  // The string is moved into the job because install_now takes only a view; the job's copy keeps
  // that view valid until the install ends.
  return jobs::run_blocking<void>(runtime_, "storage install",
                                  [root = root_, path = *path, bytes = std::move(bytes), policy,
                                   private_store = is_private()]() -> Result<void> {
                                    return install_now(root, path, bytes, policy, private_store);
                                  });
}

Result<void> JsonStorage::write_serialized_blocking(const Key& key, std::string_view bytes) const {
  // Validation comes before the key is mapped, so malformed text is reported as a JSON error even
  // when the key is bad too, and the current document stays untouched.
  if (auto valid = platform::json::validate(bytes); !valid) return fail(StorageError::json(valid.error().message()));
  auto path = key_to_path(key);
  if (!path) return fail(path.error());
  kRecoveryLog.debug("Writing to storage", {{"path", path->string()}});
  // Uses the same routine as the queued install, so a blocking and a queued plain write treat the
  // target alike.
  return install_now(root_, *path, bytes, DocumentPolicy::Plain, is_private());
}

}  // namespace brenvik_storage::json
