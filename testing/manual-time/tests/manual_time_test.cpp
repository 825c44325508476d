/*
 * Compares readings of the sampler, the clock and the identifier source from before and after one
 * step of a shared ManualTime. The first test advances it while another thread sleeps on a
 * deadline; the second suspends it with a deadline pending.
 */
#include "testing_support/manual_time.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/async/cancellation.hpp"
#include "platform/async/sleep.hpp"

namespace testing_support {
namespace {

using namespace std::chrono_literals;
using brenvik_util::suspend_clock::Sampler;

TEST(ManualTime, AdvanceMovesEveryClockAndWakesAWaiter) {
  ManualTime time;
  Sampler sampler(time.suspend_clocks());
  const auto first = sampler.sample();
  const auto id_time = time.identity_source().now();
  const auto system = time.clock().system_now();
  const auto deadline = platform::async::Deadline::after(time.clock(), 30s);

  std::thread waiter([&] { EXPECT_TRUE(platform::async::sleep_until(deadline, platform::async::CancellationToken()).has_value()); });
  // The thread must already be asleep when time moves, or it could find its deadline reached and
  // return without ever being woken.
  ASSERT_TRUE(time.clock().wait_for_sleepers(1));
  time.advance(30s);
  waiter.join();

  const auto second = sampler.sample();
  EXPECT_EQ(second.awake - first.awake, 30s);
  EXPECT_EQ(*second.continuous - *first.continuous, 30s);
  EXPECT_FALSE(second.resumed_since(first));
  EXPECT_EQ(time.clock().system_now() - system, 30s);
  EXPECT_EQ(time.identity_source().now() - id_time, 30s);
}

TEST(ManualTime, SuspendMovesSystemAndContinuousTimeOnly) {
  ManualTime time;
  Sampler sampler(time.suspend_clocks());
  const auto first = sampler.sample();
  const auto steady = time.clock().now();
  const auto id_time = time.identity_source().now();
  const auto deadline = platform::async::Deadline::after(time.clock(), 1s);

  time.suspend(1h);
  const auto second = sampler.sample();
  EXPECT_EQ(second.awake, first.awake);
  EXPECT_EQ(*second.continuous - *first.continuous, 1h);
  // Continuous time gained an hour that awake time did not, which marks a sleep; after a plain
  // advance both gain the same 30 s.
  EXPECT_TRUE(second.resumed_since(first));
  EXPECT_EQ(time.clock().now(), steady);
  // Due 1 s ahead in steady time, so an hour's suspension leaves it pending.
  EXPECT_FALSE(deadline.passed());
  EXPECT_EQ(time.identity_source().now() - id_time, 1h);

  time.set_continuous_readable(false);
  EXPECT_FALSE(sampler.sample().continuous.has_value());
}

}  // namespace
}  // namespace testing_support
