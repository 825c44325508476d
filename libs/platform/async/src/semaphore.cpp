/*
 * A counting semaphore whose state is shared with the Permits it hands out, so they may outlive
 * it. acquire_many takes permits at once or queues an entry and parks; grant() deducts the permits
 * on the waiter's behalf, marks the entry and unparks the thread, which then removes the entry
 * itself. Releasing a Permit returns its count and runs grant() again.
 */
#include "platform/async/semaphore.hpp"

#include <algorithm>
#include <list>
#include <mutex>

#include "platform/async/detail/parker.hpp"
#include "platform/async/detail/wait_until.hpp"

namespace platform::async {
namespace detail {

// Waiters are served strictly in arrival order: permits are granted to the
// head of the queue, never taken by a later comer while someone waits.
struct SemaphoreState {
  struct Waiter {
    std::size_t wanted;
    Parker* parker;
    // Once true, the permits are already deducted and belong to this waiter, even if its thread
    // has not run yet.
    bool granted = false;
  };

  std::mutex mutex;
  // Guarded by mutex.
  std::size_t available = 0;
  bool closed = false;
  std::list<Waiter> queue;

  // Grants permits to waiters at the head while they fit. Called with mutex held.
  void grant() {
    for (Waiter& waiter : queue) {
      if (waiter.granted) continue;
      // Stops at the first waiter that does not fit. With 3 available and waiters wanting 2, 2 and
      // 1, the first is served, and the third waits behind the second although 1 is left.
      if (waiter.wanted > available) return;
      available -= waiter.wanted;
      waiter.granted = true;
      waiter.parker->unpark();
    }
  }

  void give_back(std::size_t count) {
    std::lock_guard lock(mutex);
    available += count;
    grant();
  }
};

}  // namespace detail

std::string_view describe(TryAcquireError error) {
  return error == TryAcquireError::kClosed ? "closed" : "no permits";
}

Permit::Permit(Permit&& other) noexcept : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}

// Gives back the permits held so far before taking over the others; the self check keeps a
// self-move from releasing them.
Permit& Permit::operator=(Permit&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void Permit::release() {
  if (!state_) return;
  // Emptying the member first makes a second release a no-op, and the local reference keeps the
  // mutex alive until give_back has unlocked it.
  auto state = std::move(state_);
  std::size_t count = std::exchange(count_, 0);
  if (count > 0) state->give_back(count);
}

// The permits do not return to the semaphore, which stays that much smaller until add_permits is
// called.
void Permit::forget() {
  state_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : state_(std::make_shared<detail::SemaphoreState>()) {
  state_->available = std::min(permits, kMaxPermits);
}

tl::expected<Permit, WaitError> Semaphore::acquire_many(std::size_t count, const CancellationToken& token,
                                                         Deadline deadline) {
  // Asking for 0 takes 1, and a larger request than kMaxPermits is cut to it.
  count = std::clamp<std::size_t>(count, 1, kMaxPermits);
  auto& s = *state_;
  std::unique_lock lock(s.mutex);
  if (token.is_cancelled()) return tl::unexpected(WaitError::kCancelled);
  if (s.closed) return tl::unexpected(WaitError::kClosed);
  // Free permits alone are not enough: with a queue present, a newcomer has to line up.
  if (s.queue.empty() && s.available >= count) {
    s.available -= count;
    return Permit(state_, count);
  }
  // Checked after the attempt above, so a passed deadline still gets permits that are free right
  // now.
  if (deadline.passed()) return tl::unexpected(WaitError::kTimedOut);

  detail::Parker& parker = detail::this_thread_parker();
  // A list iterator stays valid while other waiters come and go, so `me` can be used after every
  // park.
  auto me = s.queue.insert(s.queue.end(), {count, &parker});
  detail::TokenWatch watch(token, parker);
  // Leaves the queue; permits granted meanwhile go back to the next waiters.
  auto leave = [&](WaitError why) {
    bool granted = me->granted;
    s.queue.erase(me);
    if (granted) s.available += count;
    // Needed even if nothing was granted: with 1 available, a head wanting 5 blocks a waiter
    // wanting 1, which fits once that head leaves.
    s.grant();
    return tl::unexpected(why);
  };
  for (;;) {
    watch.arm();
    if (token.is_cancelled()) return leave(WaitError::kCancelled);
    // A grant wins over closing and timeout, while cancellation, tested before it, hands the
    // permits back.
    if (me->granted) {
      s.queue.erase(me);
      return Permit(state_, count);
    }
    if (s.closed) return leave(WaitError::kClosed);
    if (deadline.passed()) return leave(WaitError::kTimedOut);
    lock.unlock();
    detail::park(parker, deadline);
    lock.lock();
  }
}

tl::expected<Permit, TryAcquireError> Semaphore::try_acquire_many(std::size_t count) {
  count = std::clamp<std::size_t>(count, 1, kMaxPermits);
  std::lock_guard lock(state_->mutex);
  if (state_->closed) return tl::unexpected(TryAcquireError::kClosed);
  if (!state_->queue.empty() || state_->available < count) return tl::unexpected(TryAcquireError::kNoPermits);
  state_->available -= count;
  return Permit(state_, count);
}

void Semaphore::add_permits(std::size_t count) {
  std::lock_guard lock(state_->mutex);
  // Capped before the addition as well as after, so a huge count adds at most kMaxPermits.
  state_->available = std::min(state_->available + std::min(count, kMaxPermits), kMaxPermits);
  state_->grant();
}

// Permits already handed out stay valid. Woken waiters remove themselves: those with a grant still
// succeed, the others get kClosed.
void Semaphore::close() {
  std::lock_guard lock(state_->mutex);
  state_->closed = true;
  for (auto& waiter : state_->queue) waiter.parker->unpark();
}

bool Semaphore::is_closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

std::size_t Semaphore::available_permits() const {
  std::lock_guard lock(state_->mutex);
  return state_->available;
}

// Includes waiters that have their grant but have not yet woken to leave the queue.
std::size_t Semaphore::waiter_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->queue.size();
}

}  // namespace platform::async
