#pragma once
// Time for every timed wait: a `Clock` gives steady time (for deadlines and
// intervals) and system time (for timestamps). `Clock::real()` is the machine's
// clocks; tests use a `ManualClock` and advance it, so back-offs, intervals and
// time-outs run without sleeping. A `Deadline` remembers its clock, and every
// wait with a deadline ends when that clock reaches it.
//
// Thread-safe. A clock must outlive every deadline made from it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::async {

using Duration = std::chrono::nanoseconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using SystemTime = std::chrono::system_clock::time_point;

namespace detail {
class Parker;
}

class Clock {
 public:
  virtual ~Clock() = default;

  virtual SteadyTime now() const = 0;
  virtual SystemTime system_now() const = 0;

  // The machine's steady and system clocks.
  static const Clock& real();

  // Blocks the calling thread until `parker` is unparked or this clock reaches
  // `deadline`, whichever is first (it may also return early: callers re-check).
  virtual void park_until(detail::Parker& parker, SteadyTime deadline) const = 0;
};

// A clock that moves only when told. Steady and system time advance together;
// `set_system` jumps system time alone (a changed wall clock).
class ManualClock final : public Clock {
 public:
  static constexpr SystemTime kDefaultSystemStart = SystemTime{std::chrono::seconds{1'700'000'000}};

  explicit ManualClock(SystemTime system_start = kDefaultSystemStart);
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  SteadyTime now() const override;
  SystemTime system_now() const override;

  // Moves time forward and wakes every wait whose deadline has now passed.
  void advance(Duration by);
  void set_system(SystemTime time);

  // How many waits are parked on this clock's deadlines now.
  std::size_t sleepers() const;
  // Blocks, in real time and at most `guard`, until at least `count` waits are
  // parked on this clock: a test advances time once the waiter is waiting.
  // Returns whether they were.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds guard = std::chrono::seconds{30}) const;

  void park_until(detail::Parker& parker, SteadyTime deadline) const override;

 private:
  struct Sleeper {
    detail::Parker* parker;
    SteadyTime deadline;
  };

  // Guarded by mutex_.
  mutable std::mutex mutex_;
  mutable std::condition_variable sleepers_changed_;
  SteadyTime steady_;
  SystemTime system_;
  mutable std::vector<Sleeper> sleepers_;
};

// When a wait gives up: a time on a clock, or never.
class Deadline {
 public:
  // Never.
  Deadline() = default;
  static Deadline never() { return Deadline(); }
  static Deadline at(const Clock& clock, SteadyTime when) { return Deadline(&clock, when); }
  // `by` from now on `clock`; a duration too long to represent means never.
  static Deadline after(const Clock& clock, Duration by);
  // `by` from now on the real clock.
  static Deadline after(Duration by) { return after(Clock::real(), by); }

  bool is_never() const { return clock_ == nullptr; }
  bool passed() const { return clock_ != nullptr && clock_->now() >= when_; }
  // Time left (zero once passed); nullopt for never.
  std::optional<Duration> remaining() const;

  // Null for never.
  const Clock* clock() const { return clock_; }
  SteadyTime when() const { return when_; }

 private:
  Deadline(const Clock* clock, SteadyTime when) : clock_(clock), when_(when) {}

  const Clock* clock_ = nullptr;
  SteadyTime when_{};
};

}  // namespace platform::async
