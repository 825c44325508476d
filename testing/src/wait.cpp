/*
 * Lets tests wait for things that happen on other threads without fixed sleeps. wait_until polls a
 * condition, while Event and Counter block on a condition variable and wake when their state
 * changes. An Event also counts the threads blocked on it, so a test can first make sure that the
 * other side has reached its wait and then call set.
 */
#include "testing_support/wait.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace testing_support {

// The condition is tested before the clock, so it runs at least once even with a zero deadline,
// and once more after the last sleep.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (condition()) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= end) {
      return false;
    }
    std::this_thread::sleep_for(pause);
    // Pauses double from 200 us through 400, 800 and so on to 6.4 ms, then stay at 10 ms.
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(10));
  }
}

struct Event::State {
  mutable std::mutex mutex;
  // condition_variable_any, so that a wait can also end on a stop token.
  mutable std::condition_variable_any changed;
  bool set = false;          // guarded by mutex
  std::size_t waiting = 0;   // guarded by mutex
};

// The state is shared, so a copy of an Event held elsewhere is set and waited on together with
// this one.
Event::Event() : state_(std::make_shared<State>()) {}

void Event::set() {
  {
    std::lock_guard lock(state_->mutex);
    state_->set = true;
  }
  state_->changed.notify_all();
}

bool Event::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

bool Event::wait(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  ++state_->waiting;
  // The same condition variable serves wait_for_waiting, which has to hear of each change to the
  // count.
  state_->changed.notify_all();
  const bool set = state_->changed.wait_for(lock, deadline, [&] { return state_->set; });
  --state_->waiting;
  state_->changed.notify_all();
  return set;
}

bool Event::wait(std::stop_token stop) const {
  std::unique_lock lock(state_->mutex);
  ++state_->waiting;
  state_->changed.notify_all();
  // Returns the predicate's value, so a stop request gives false unless the event is already set.
  const bool set = state_->changed.wait(lock, stop, [&] { return state_->set; });
  --state_->waiting;
  state_->changed.notify_all();
  return set;
}

std::size_t Event::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting;
}

bool Event::wait_for_waiting(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, deadline, [&] { return state_->waiting >= count; });
}

struct Counter::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t value = 0;  // guarded by mutex
};

Counter::Counter() : state_(std::make_unique<State>()) {}
// Defined here because unique_ptr needs the complete State to delete it.
Counter::~Counter() = default;

void Counter::add(std::size_t n) {
  {
    std::lock_guard lock(state_->mutex);
    state_->value += n;
  }
  state_->changed.notify_all();
}

std::size_t Counter::value() const {
  std::lock_guard lock(state_->mutex);
  return state_->value;
}

bool Counter::wait_for(std::size_t target, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, deadline, [&] { return state_->value >= target; });
}

}  // namespace testing_support
