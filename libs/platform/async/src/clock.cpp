/*
 * Time comes from the machine's clocks or from a ManualClock, whose time moves when advance or
 * set_system is called. A waiting thread sleeps on its Parker through park_until of the clock that
 * its Deadline points to, so code under a manual clock sleeps until somebody advances it.
 * ManualClock keeps a list of sleepers under one mutex and unparks those that are due. Returning
 * from park_until does not prove that the deadline has passed, so callers check again.
 */
#include "platform/async/clock.hpp"

#include <algorithm>
#include <limits>

#include "platform/async/detail/parker.hpp"

namespace platform::async {
namespace {

class RealClock final : public Clock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }

  void park_until(detail::Parker& parker, SteadyTime deadline) const override {
    // Far deadlines are waited for a day at a time; the caller re-checks.
    constexpr auto kLongestPark = std::chrono::hours{24};
    SteadyTime now = std::chrono::steady_clock::now();
    SteadyTime until = deadline - now > kLongestPark ? now + kLongestPark : deadline;
    parker.park_until_real(until);
  }
};

}  // namespace

const Clock& Clock::real() {
  // Built on first use, which the language makes thread-safe, and alive until the program ends, so
  // Deadlines may keep its address.
  static const RealClock clock;
  return clock;
}

ManualClock::ManualClock(SystemTime system_start)
    : steady_(SteadyTime{} + std::chrono::hours{1}), system_(system_start) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return steady_;
}

SystemTime ManualClock::system_now() const {
  std::lock_guard lock(mutex_);
  return system_;
}

void ManualClock::advance(Duration by) {
  std::lock_guard lock(mutex_);
  steady_ += by;
  system_ += std::chrono::duration_cast<SystemTime::duration>(by);
  for (const Sleeper& sleeper : sleepers_) {
    // The entry stays listed until its own thread runs again and removes it in park_until, so
    // sleepers() may still count a thread that was already woken.
    if (sleeper.deadline <= steady_) sleeper.parker->unpark();
  }
}

// Moves wall time alone: steady deadlines are unaffected and no sleeper is woken.
void ManualClock::set_system(SystemTime time) {
  std::lock_guard lock(mutex_);
  system_ = time;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mutex_);
  return sleepers_.size();
}

// The guard runs in real time, not manual time; false means that fewer than count threads were
// asleep when it ran out.
bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  return sleepers_changed_.wait_for(lock, guard, [&] { return sleepers_.size() >= count; });
}

void ManualClock::park_until(detail::Parker& parker, SteadyTime deadline) const {
  {
    std::lock_guard lock(mutex_);
    // Check and registration share one lock, so an advance is either seen here or finds the entry
    // in the list.
    if (steady_ >= deadline) return;
    sleepers_.push_back({&parker, deadline});
    sleepers_changed_.notify_all();
  }
  // An advance between the unlock and the park is not lost: the parker keeps it.
  parker.park();
  std::lock_guard lock(mutex_);
  auto found = std::find_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) { return s.parker == &parker; });
  if (found != sleepers_.end()) sleepers_.erase(found);
  sleepers_changed_.notify_all();
}

Deadline Deadline::after(const Clock& clock, Duration by) {
  SteadyTime now = clock.now();
  if (by <= Duration::zero()) return Deadline(&clock, now);
  // Keeps now + by from overflowing: with now at one hour, Duration::max() exceeds the room left
  // and becomes a deadline that never passes.
  if (by >= SteadyTime::max() - now) return never();
  return Deadline(&clock, now + by);
}

std::optional<Duration> Deadline::remaining() const {
  // No clock means no limit, which is reported as nullopt; a passed deadline gives zero, not a
  // negative value.
  if (clock_ == nullptr) return std::nullopt;
  Duration left = when_ - clock_->now();
  return std::max(left, Duration::zero());
}

}  // namespace platform::async

#include "platform/async/detail/wait_until.hpp"
#include "platform/async/sleep.hpp"

namespace platform::async {

tl::expected<void, WaitError> sleep_until(const Deadline& deadline, const CancellationToken& token) {
  detail::Waitable nothing;
  auto slept = detail::wait_until<tl::expected<void, WaitError>>(
      nothing, nothing.waiters, token, deadline,
      []() -> std::optional<tl::expected<void, WaitError>> { return std::nullopt; });
  // For a sleep, reaching the deadline is the success case; other errors, such as cancellation, go
  // to the caller.
  if (!slept && slept.error() == WaitError::kTimedOut) return {};
  return slept;
}

}  // namespace platform::async
