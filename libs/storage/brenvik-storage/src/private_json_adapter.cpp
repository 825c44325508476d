// The private JSON lease of JsonStorage.

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>

#include "brenvik_storage/json.hpp"
#include "brenvik_storage/private_json_adapter.hpp"

namespace brenvik_storage::json {

using private_json_adapter::PrivateJsonLease;

namespace {
// Longest pause between two attempts. With free attempts timed at nothing, a 60 ms wait tries at
// about 0, 25, 50 and 60 ms, since the last pause is cut to the deadline.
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

Result<PrivateJsonLease> JsonStorage::wait_private_json_lease_blocking(
    const Key& key, Duration timeout, const platform::async::CancellationToken& token) const {
  using platform::async::Deadline;
  const platform::async::Clock& clock = runtime_.clock();
  const platform::async::SteadyTime now = clock.now();
  // Measuring the room left on the clock first lets a huge timeout be refused instead of
  // overflowing `now + timeout`.
  const auto headroom = platform::async::SteadyTime::max() - now;
  if (timeout < Duration::zero() || timeout > headroom) {
    return fail(StorageError::invalid_key("Invalid private lease timeout"));
  }
  const platform::async::SteadyTime deadline = now + timeout;
  for (;;) {
    auto attempt = try_private_json_lease_blocking(key);
    // Contention is the one error worth another attempt; success and every other error go back at
    // once.
    if (attempt || attempt.error().kind() != StorageError::Kind::ConcurrentModification) return attempt;
    const platform::async::SteadyTime at = clock.now();
    // Tested after the attempt, so a zero timeout still tries once, and giving up returns the
    // contention error itself.
    if (at >= deadline || token.is_cancelled()) return attempt;
    const platform::async::SteadyTime next = deadline - at > kPoll ? at + kPoll : deadline;
    // Pauses and listens for cancellation in one call.
    if (token.cancelled(Deadline::at(clock, next))) return attempt;
  }
}

}  // namespace brenvik_storage::json
