#pragma once
// Waiting on events in tests without guessing how long they take: poll a
// condition until it holds, or block on an `Event` or a `Counter` that another
// thread signals. Deadlines are guards against a hang, never expected timings.
//
// Thread-safe: every member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

namespace testing_support {

// Long enough for a loaded machine running sanitized builds; only a failing
// test ever waits this long.
inline constexpr std::chrono::milliseconds kGenerousDeadline{30'000};

// Checks `condition` with short pauses until it returns true (then true) or
// the deadline passes (then false). The condition runs on the calling thread.
[[nodiscard]] bool wait_until(const std::function<bool()>& condition,
                              std::chrono::milliseconds deadline = kGenerousDeadline);

// A one-way signal: once set it stays set. Copies share one state, so a test
// can hand an event to a server and keep a copy to set or watch.
class Event {
 public:
  Event();

  void set();
  [[nodiscard]] bool is_set() const;

  // Blocks until the event is set (true) or the deadline passes (false).
  [[nodiscard]] bool wait(std::chrono::milliseconds deadline = kGenerousDeadline) const;
  // Blocks until the event is set (true) or `stop` is requested (false).
  [[nodiscard]] bool wait(std::stop_token stop) const;

  // How many threads are blocked in `wait` right now: lets a test see that a
  // server has reached the point where it holds a response.
  [[nodiscard]] std::size_t waiting() const;
  [[nodiscard]] bool wait_for_waiting(std::size_t count,
                                      std::chrono::milliseconds deadline = kGenerousDeadline) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// A count that only grows; waiters block until it reaches a value.
class Counter {
 public:
  Counter();
  Counter(const Counter&) = delete;
  Counter& operator=(const Counter&) = delete;
  ~Counter();

  void add(std::size_t n = 1);
  [[nodiscard]] std::size_t value() const;
  // Blocks until the count is at least `target` (true) or the deadline passes (false).
  [[nodiscard]] bool wait_for(std::size_t target,
                              std::chrono::milliseconds deadline = kGenerousDeadline) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace testing_support
