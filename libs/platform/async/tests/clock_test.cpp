/*
 * Checks time-based waiting on a manual clock that moves only when the test advances it, with one
 * real sleep at the end. Deadlines are tied to a clock and are tested before, at and beyond their
 * limits.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/async/clock.hpp"
#include "platform/async/sleep.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;

TEST(Clock, ManualClockEndsSleepsWhenAdvancedPastThem) {
  ManualClock clock;
  SystemTime started = clock.system_now();
  auto sleeper = std::async(std::launch::async, [&] { return sleep_for(clock, 90s, CancellationToken::none()); });
  // The sleep counts from the moment it starts, so the clock may move only once the sleeper is
  // registered; then 89 s leave it asleep and one more ends it.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(89s);
  EXPECT_EQ(sleeper.wait_for(0ms), std::future_status::timeout);
  clock.advance(1s);
  EXPECT_TRUE(sleeper.get().has_value());
  EXPECT_EQ(clock.system_now() - started, 90s);
  EXPECT_EQ(clock.sleepers(), 0u);

  clock.set_system(SystemTime{});
  EXPECT_EQ(clock.system_now(), SystemTime{});
}

TEST(Clock, Deadlines) {
  ManualClock clock;
  Deadline never;
  EXPECT_TRUE(never.is_never());
  EXPECT_FALSE(never.passed());
  EXPECT_EQ(never.remaining(), std::nullopt);

  Deadline soon = Deadline::after(clock, 3s);
  EXPECT_EQ(soon.remaining(), Duration(3s));
  clock.advance(5s);
  EXPECT_TRUE(soon.passed());
  // Two seconds past the deadline, the remaining time stops at zero and does not go negative.
  EXPECT_EQ(soon.remaining(), Duration::zero());

  EXPECT_TRUE(Deadline::after(clock, Duration::max()).is_never()) << "too far to represent";
  EXPECT_TRUE(Deadline::after(clock, -1s).passed());
  EXPECT_FALSE(Deadline::after(1h).passed());
}

TEST(Clock, RealSleepEnds) {
  EXPECT_TRUE(sleep_for(Clock::real(), 1ms, CancellationToken::none()).has_value());
}

}  // namespace
}  // namespace platform::async
