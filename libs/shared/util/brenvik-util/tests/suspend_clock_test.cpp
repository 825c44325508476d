/*
 * Checks how a sleep of the machine is detected from two clocks, one that stops during sleep and
 * one that runs on. Hand-made samples cover the decision, a manual clock covers the sampler, and
 * the last test reads the real clocks.
 */
#include "brenvik_util/suspend_clock.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "testing_support/manual_time.hpp"

namespace brenvik_util::suspend_clock {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

Sample at(Duration awake, std::optional<Duration> continuous) { return Sample{awake, continuous}; }

// Time asleep is the growth of the continuous clock minus that of the awake clock, and must exceed
// 100 ms: 107 - 100 less 15 - 10 leaves 2 s. With the awake clock backwards the same sum gives 7 +
// 1 = 8 s, yet the answer is no, so a clock that runs backwards has to be ruled out separately.
TEST(SuspendClock, ResumedSinceTable) {
  const Sample base = at(seconds(10), seconds(100));
  const struct {
    std::string_view name;
    Sample later;
    Sample earlier;
    bool resumed;
  } cases[] = {
      {"5 s apart, no sleep", at(seconds(15), seconds(105)), base, false},
      {"5 s apart, 2 s asleep", at(seconds(15), seconds(107)), base, true},
      {"exactly 100 ms asleep", at(seconds(15), seconds(105) + milliseconds(100)), base, false},
      {"100 ms and 1 ns asleep", at(seconds(15), seconds(105) + milliseconds(100) + nanoseconds(1)), base,
       true},
      {"samples swapped", base, at(seconds(15), seconds(107)), false},
      {"awake clock backwards", at(seconds(9), seconds(107)), base, false},
      {"continuous clock backwards", at(seconds(15), seconds(99)), base, false},
      {"continuous behind awake", at(seconds(15), seconds(104)), base, false},
      {"later without continuous", at(seconds(15), std::nullopt), base, false},
      {"earlier without continuous", at(seconds(15), seconds(107)), at(seconds(10), std::nullopt), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.later.resumed_since(c.earlier), c.resumed);
  }
}

TEST(SuspendClock, SamplerMeasuresAwakeTimeFromItsCreation) {
  testing_support::ManualTime time;
  // Moving time before the sampler exists shows that awake time counts from its creation, not from
  // the clock's start.
  time.advance(seconds(7));
  Sampler sampler(time.suspend_clocks());
  const Sample first = sampler.sample();
  EXPECT_EQ(first.awake, Duration{0});
  ASSERT_TRUE(first.continuous.has_value());

  time.advance(seconds(3));
  time.suspend(seconds(3600));
  const Sample second = sampler.sample();
  EXPECT_EQ(second.awake, seconds(3));
  EXPECT_EQ(*second.continuous - *first.continuous, seconds(3603));
  EXPECT_TRUE(second.resumed_since(first));

  time.set_continuous_readable(false);
  const Sample third = sampler.sample();
  EXPECT_FALSE(third.continuous.has_value());
  EXPECT_FALSE(third.resumed_since(first));
}

TEST(SuspendClock, SystemSamplerReadsBothClocks) {
  Sampler sampler;
  const Sample a = sampler.sample();
  const Sample b = sampler.sample();
  ASSERT_TRUE(a.continuous.has_value());
  EXPECT_GE(b.awake, a.awake);
  EXPECT_GE(*b.continuous, *a.continuous);
  // Holds as long as the machine does not sleep between the two samples.
  EXPECT_FALSE(b.resumed_since(a));
}

}  // namespace
}  // namespace brenvik_util::suspend_clock
