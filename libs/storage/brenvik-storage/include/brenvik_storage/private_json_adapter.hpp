#pragma once
// The lease on a private JSON document's lock file (name.json is locked
// through name.lock in the same folder), the same file that versioned writes
// of that document lock: holding it keeps every versioned writer and every
// other lease holder of the document out, in this and in other processes.
// Taken with `JsonStorage::try_private_json_lease_blocking` and
// `JsonStorage::wait_private_json_lease_blocking` (json.hpp).

#include "brenvik_storage/verified_write_adapter.hpp"

namespace brenvik_storage::private_json_adapter {

// Owned guard; dropping it releases the lease. Move-only.
class PrivateJsonLease {
 public:
  explicit PrivateJsonLease(verified_write_adapter::Lease lease) : lease_(std::move(lease)) {}
  PrivateJsonLease(PrivateJsonLease&&) noexcept = default;
  PrivateJsonLease& operator=(PrivateJsonLease&&) noexcept = default;

 private:
  verified_write_adapter::Lease lease_;
};

}  // namespace brenvik_storage::private_json_adapter
