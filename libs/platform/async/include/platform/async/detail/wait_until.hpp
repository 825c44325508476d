#pragma once
// The wait loop every primitive uses. Internal to platform::async.

#include <mutex>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/detail/parker.hpp"
#include "platform/async/wait.hpp"

namespace platform::async::detail {

// Keeps a parker in a token's waiters while a wait runs. Lock order: a
// primitive's mutex, then the token's (the token never locks a primitive).
class TokenWatch {
 public:
  TokenWatch(const CancellationToken& token, Parker& parker) : state_(*token.state_), parker_(parker) {}
  TokenWatch(const TokenWatch&) = delete;
  TokenWatch& operator=(const TokenWatch&) = delete;
  ~TokenWatch() {
    if (!armed_) return;
    std::lock_guard lock(state_.mutex);
    state_.waiters.remove(&parker_);
  }

  // (Re-)enters the token's waiters; a cancel from now on unparks.
  void arm() {
    if (!state_.cancellable) return;
    std::lock_guard lock(state_.mutex);
    state_.waiters.add(&parker_);
    armed_ = true;
  }

 private:
  TokenState& state_;
  Parker& parker_;
  bool armed_ = false;
};

// Waits on `source` until `attempt` (called with source.mutex held, returning
// std::optional<R>) gives a result, the token is cancelled or the deadline
// passes. R must be constructible from tl::unexpected<WaitError>. `queue` is
// where this waiter sits in `source` (its waiters unless the primitive keeps
// several queues); a waiter that leaves without a result passes a wake-up it
// may have taken on to the next waiter.
template <class R, class Attempt>
R wait_until(Waitable& source, WaitQueue& queue, const CancellationToken& token, const Deadline& deadline,
             Attempt&& attempt) {
  std::unique_lock lock(source.mutex);
  if (token.is_cancelled()) return R(tl::unexpected(WaitError::kCancelled));
  if (std::optional<R> got = attempt()) return std::move(*got);
  if (deadline.passed()) return R(tl::unexpected(WaitError::kTimedOut));

  Parker& parker = this_thread_parker();
  TokenWatch watch(token, parker);
  auto leave = [&](WaitError why) {
    queue.remove(&parker);
    queue.wake_one();
    return R(tl::unexpected(why));
  };
  for (;;) {
    queue.add(&parker);
    watch.arm();
    if (token.is_cancelled()) return leave(WaitError::kCancelled);
    if (std::optional<R> got = attempt()) {
      queue.remove(&parker);
      return std::move(*got);
    }
    if (deadline.passed()) return leave(WaitError::kTimedOut);
    lock.unlock();
    park(parker, deadline);
    lock.lock();
  }
}

}  // namespace platform::async::detail
