#pragma once
// A counting semaphore that serves waiters strictly in arrival order: a
// waiter for many permits holds back later waiters for fewer. `close()`
// fails every waiter and every later acquire with kClosed.
//
// A `Permit` gives its permits back when destroyed. Permits are movable: into
// another task, into a oneshot, across threads. They keep the semaphore's
// state alive, so a permit may outlive the Semaphore object.
//
// Thread-safe. Non-copyable.

#include <cstddef>
#include <memory>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

namespace detail {
struct SemaphoreState;
}

class Permit {
 public:
  Permit() = default;
  Permit(Permit&& other) noexcept;
  Permit& operator=(Permit&& other) noexcept;
  Permit(const Permit&) = delete;
  Permit& operator=(const Permit&) = delete;
  ~Permit() { release(); }

  // How many permits this holds (0 once released or moved from).
  std::size_t count() const { return count_; }
  // Gives the permits back now.
  void release();
  // Drops the permits without giving them back (the semaphore shrinks).
  void forget();

 private:
  friend class Semaphore;
  Permit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
      : state_(std::move(state)), count_(count) {}

  std::shared_ptr<detail::SemaphoreState> state_;
  std::size_t count_ = 0;
};

enum class TryAcquireError { kNoPermits, kClosed };

std::string_view describe(TryAcquireError error);

class Semaphore {
 public:
  // The largest number of permits a semaphore can hold.
  static constexpr std::size_t kMaxPermits = std::size_t{1} << 40;

  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  tl::expected<Permit, WaitError> acquire(const CancellationToken& token, Deadline deadline = {}) {
    return acquire_many(1, token, deadline);
  }
  // Waits for `count` permits at once (at least 1), after every earlier waiter.
  tl::expected<Permit, WaitError> acquire_many(std::size_t count, const CancellationToken& token,
                                               Deadline deadline = {});

  // Succeeds only when the permits are free now and nobody waits before us.
  tl::expected<Permit, TryAcquireError> try_acquire() { return try_acquire_many(1); }
  tl::expected<Permit, TryAcquireError> try_acquire_many(std::size_t count);

  void add_permits(std::size_t count);
  void close();
  bool is_closed() const;
  std::size_t available_permits() const;
  // How many acquires are waiting now.
  std::size_t waiter_count() const;

 private:
  std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace platform::async
