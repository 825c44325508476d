#pragma once
// A mutex around a value whose lock is waited for like any other wait (a
// token, a deadline) and may be held across other waits and handed to another
// thread: the guard is movable. Fair: lockers get it in arrival order.
//
//   Mutex<Pipeline> pipeline;
//   auto guard = pipeline.lock(token);
//   if (!guard) return;                       // kCancelled or kTimedOut
//   (*guard)->run_stage();
//
// A guard keeps the mutex's state alive. Thread-safe; non-copyable.

#include <memory>
#include <optional>
#include <utility>

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

struct Unit {};

template <class T = Unit>
class Mutex {
  struct State {
    template <class... Args>
    explicit State(Args&&... args) : value(std::forward<Args>(args)...) {}
    Semaphore lock{1};
    T value;
  };

 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;

    T& operator*() const { return state_->value; }
    T* operator->() const { return &state_->value; }
    // Unlocks now.
    void unlock() { permit_.release(); }

   private:
    friend class Mutex;
    Guard(std::shared_ptr<State> state, Permit permit) : state_(std::move(state)), permit_(std::move(permit)) {}
    std::shared_ptr<State> state_;
    Permit permit_;  // destroyed first: unlocks before the state may go
  };

  template <class... Args>
  explicit Mutex(Args&&... args) : state_(std::make_shared<State>(std::forward<Args>(args)...)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  tl::expected<Guard, WaitError> lock(const CancellationToken& token, Deadline deadline = {}) {
    auto permit = state_->lock.acquire(token, deadline);
    if (!permit) return tl::unexpected(permit.error());
    return Guard(state_, std::move(*permit));
  }

  std::optional<Guard> try_lock() {
    auto permit = state_->lock.try_acquire();
    if (!permit) return std::nullopt;
    return Guard(state_, std::move(*permit));
  }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::async
