#include "testing_support/wait.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace testing_support {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, ReturnsOnceTheConditionHoldsOrAtTheDeadline) {
  EXPECT_TRUE(wait_until([] { return true; }, 0ms));

  std::atomic<int> polls{0};
  EXPECT_TRUE(wait_until([&] { return ++polls == 5; }));
  EXPECT_EQ(polls, 5);

  std::atomic<bool> flag{false};
  std::thread setter([&] { flag = true; });
  EXPECT_TRUE(wait_until([&] { return flag.load(); }));
  setter.join();

  EXPECT_FALSE(wait_until([] { return false; }, 20ms));
}

TEST(Event, WakesEveryWaiterAndStaysSet) {
  Event event;
  EXPECT_FALSE(event.is_set());
  EXPECT_FALSE(event.wait(1ms));

  Event copy = event;  // copies share the state
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (copy.wait()) {
        ++woken;
      }
    });
  }
  ASSERT_TRUE(event.wait_for_waiting(3));
  event.set();
  for (auto& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(woken, 3);
  EXPECT_EQ(event.waiting(), 0u);
  EXPECT_TRUE(copy.is_set());
  EXPECT_TRUE(event.wait(0ms));
}

TEST(Event, StopTokenEndsAWaitUnset) {
  Event event;
  std::stop_source stop;
  std::atomic<bool> result{true};
  std::thread waiter([&] { result = event.wait(stop.get_token()); });
  ASSERT_TRUE(event.wait_for_waiting(1));
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(event.is_set());
}

TEST(Counter, WaitsForATarget) {
  Counter counter;
  EXPECT_TRUE(counter.wait_for(0, 0ms));
  EXPECT_FALSE(counter.wait_for(1, 1ms));
  std::thread adder([&] {
    for (int i = 0; i < 10; ++i) {
      counter.add();
    }
  });
  EXPECT_TRUE(counter.wait_for(10));
  adder.join();
  counter.add(5);
  EXPECT_EQ(counter.value(), 15u);
}

}  // namespace
}  // namespace testing_support
