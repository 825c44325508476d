/*
 * Wakes waiting threads in two ways: notify_one stores a single permit that one waiter consumes,
 * and notify_waiters raises a generation number that releases all who started before it. Each wait
 * remembers the generation at its start and compares it under the state's mutex.
 */
#include "platform/async/notify.hpp"

#include "platform/async/detail/wait_until.hpp"

namespace platform::async {

struct Notify::State : detail::Waitable {
  // Guarded by mutex.
  bool permit = false;
  std::uint64_t generation = 0;  // counts notify_waiters() calls
};

namespace {

using Outcome = tl::expected<void, WaitError>;

// Called with the state's mutex held.
std::optional<Outcome> take_notification(Notify::State& s, std::uint64_t start_generation) {
  // A waiter that started at generation 4 passes once it reads 5, and leaves a stored permit for
  // somebody else.
  if (s.generation != start_generation) return Outcome();
  if (s.permit) {
    s.permit = false;
    return Outcome();
  }
  return std::nullopt;
}

std::uint64_t generation_now(Notify::State& s) {
  std::lock_guard lock(s.mutex);
  return s.generation;
}

}  // namespace

Notify::Notify() : state_(std::make_shared<State>()) {}

void Notify::notify_one() {
  std::lock_guard lock(state_->mutex);
  // A flag, not a count: two calls before anyone waits let one waiter through.
  state_->permit = true;
  state_->waiters.wake_one();
}

void Notify::notify_waiters() {
  std::lock_guard lock(state_->mutex);
  ++state_->generation;
  state_->waiters.wake_all();
}

tl::expected<void, WaitError> Notify::notified(const CancellationToken& token, Deadline deadline) {
  auto& s = *state_;
  std::uint64_t start = generation_now(s);
  return detail::wait_until<Outcome>(s, s.waiters, token, deadline, [&] { return take_notification(s, start); });
}

WaitOp<tl::expected<void, WaitError>> Notify::notified_op() {
  auto state = state_;
  // Read when the op is made, so a notify_waiters() between here and the actual wait still
  // completes it. The captured state keeps the op valid after the Notify is gone.
  std::uint64_t start = generation_now(*state);
  return WaitOp<Outcome>(state, [state, start] { return take_notification(*state, start); });
}

}  // namespace platform::async
