// The private JSON lease of JsonStorage.

#include <limits>
#include <thread>

#include "brenvik_storage/json.hpp"
#include "brenvik_storage/private_json_adapter.hpp"

namespace brenvik_storage::json {

using private_json_adapter::PrivateJsonLease;

namespace {
constexpr std::chrono::milliseconds kPoll{25};
}

Result<PrivateJsonLease> JsonStorage::try_private_json_lease_blocking(const Key& key) const {
  auto path = key_to_path(key);
  if (!path) return fail(path.error());
  auto lease =
      verified_write_adapter::lease(root_, key::with_extension(*path, "lock"), verified_write_adapter::LeaseWait::NonBlocking);
  if (!lease) return fail(lease.error());
  return PrivateJsonLease(std::move(*lease));
}

Result<PrivateJsonLease> JsonStorage::wait_private_json_lease_blocking(const Key& key, Duration timeout) const {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point now = Clock::now();
  const auto headroom = Clock::time_point::max() - now;
  if (timeout < Duration::zero() || timeout > headroom) {
    return fail(StorageError::refused(Refusal::kLeaseTimeout));
  }
  const Clock::time_point deadline = now + std::chrono::duration_cast<Clock::duration>(timeout);
  for (;;) {
    auto attempt = try_private_json_lease_blocking(key);
    if (attempt || attempt.error().kind() != StorageError::Kind::ConcurrentModification) return attempt;
    const Clock::time_point at = Clock::now();
    if (at >= deadline) return attempt;
    std::this_thread::sleep_for(std::min<Clock::duration>(kPoll, deadline - at));
  }
}

}  // namespace brenvik_storage::json
