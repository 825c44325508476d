/*
 * Tests the bus through its public handle: events go in with publish and are checked in the
 * history, on the sequenced channel and on the typed channels. Each test creates its own bus, so
 * its numbers start at 1 again. Apart from the last test everything runs on one thread, so history
 * order equals number order and try_recv finds whatever was already published.
 */
#include "brenvik_events/bus.hpp"

#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/json/write.hpp>

namespace brenvik_events {
namespace {

namespace async = platform::async;
namespace json = platform::json;
using ::testing::ElementsAre;

std::vector<std::uint64_t> sequences(const std::vector<SequencedEvent>& events) {
  std::vector<std::uint64_t> out;
  for (const auto& e : events) out.push_back(e.sequence);
  return out;
}

TEST(BusTest, NumbersEventsFromOneWhateverTheirTypeAndKeepsThemWithoutReceivers) {
  auto bus = Bus::create();
  bus.publish(SessionCreated{"ses_1", "prj", "New Session"});
  bus.publish(SessionDeleted{"ses_1"});

  auto kept = bus.history();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].sequence, 1u);
  EXPECT_EQ(kept[0].event_type, "session.created");
  EXPECT_EQ(kept[1].sequence, 2u);
  EXPECT_EQ(kept[1].event_type, "session.deleted");
}

TEST(BusTest, HistoryKeepsTheNewestThousand) {
  auto bus = Bus::create();
  // One event more than the history holds, so number 1 is dropped and 2 to 1001 remain.
  for (int i = 0; i < 1001; ++i) bus.publish(SessionUpdated{"ses_" + std::to_string(i)});

  auto kept = bus.history();
  ASSERT_EQ(kept.size(), 1000u);
  EXPECT_EQ(kept.front().sequence, 2u);
  EXPECT_EQ(kept.back().sequence, 1001u);
  for (std::size_t i = 1; i < kept.size(); ++i) ASSERT_EQ(kept[i].sequence, kept[i - 1].sequence + 1);
  // The bound is exclusive: a reader that last saw 999 gets 1000 and 1001.
  EXPECT_THAT(sequences(bus.history_after(999)), ElementsAre(1000u, 1001u));
}

TEST(BusTest, PayloadsHoldExactlyTheEventKeysInOrder) {
  auto bus = Bus::create();
  bus.publish(SessionCreated{"ses_1", "prj_1", "Title"});
  bus.publish(SessionUpdated{"ses_1"});
  bus.publish(SessionDeleted{"ses_1"});

  auto kept = bus.history();
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(json::to_text(kept[0].payload), R"({"session_id":"ses_1","project_id":"prj_1","title":"Title"})");
  EXPECT_EQ(json::to_text(kept[1].payload), R"({"session_id":"ses_1"})");
  EXPECT_EQ(kept[1].event_type, "session.updated");
  EXPECT_EQ(json::to_text(kept[2].payload), R"({"session_id":"ses_1"})");
}

TEST(BusTest, TimestampDropsFractionsOfAMillisecond) {
  const async::SystemTime start{std::chrono::seconds{1'700'000'123}};
  // 999'500 µs is 999.5 ms past the second; rounding to nearest would give 1'700'000'124'000
  // instead of the expected value ending in 999. The clock is declared before the bus because the
  // bus keeps a pointer to it.
  async::ManualClock clock(start + std::chrono::microseconds{999'500});
  auto bus = Bus::create(clock);
  bus.publish(SessionUpdated{"ses_1"});

  auto kept = bus.history();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].timestamp_ms, 1'700'000'123'999);
}

TEST(BusTest, SubscribersSeeSequencedAndTypedEventsPublishedAfterThey) {
  auto bus = Bus::create();
  // Takes number 1 although nobody listens, so the first event the receivers below can see is
  // number 2.
  bus.publish(SessionUpdated{"before"});
  auto all = bus.subscribe();
  auto typed = bus.subscribe_typed<SessionUpdated>();
  auto other_type = bus.subscribe_typed<SessionDeleted>();

  Bus copy = bus;  // a copy of the handle is the same bus
  copy.publish(SessionUpdated{"after"});

  auto got = all.try_recv();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sequence, 2u);
  EXPECT_EQ(json::to_text(got->payload), R"({"session_id":"after"})");
  auto got_typed = typed.try_recv();
  ASSERT_TRUE(got_typed.has_value());
  EXPECT_EQ(got_typed->session_id, "after");
  EXPECT_FALSE(other_type.try_recv().has_value());
  // A second typed subscriber shares the channel of its type.
  auto typed_again = bus.subscribe_typed<SessionUpdated>();
  bus.publish(SessionUpdated{"third"});
  EXPECT_EQ(typed.try_recv()->session_id, "third");
  EXPECT_EQ(typed_again.try_recv()->session_id, "third");
}

TEST(BusTest, ReceiverMoreThanTheCapacityBehindIsToldWhatItMissed) {
  auto bus = Bus::create();
  auto events = bus.subscribe();
  // The channel holds 256 events, so of 300 the oldest 44 are lost to this receiver. The first
  // receive reports that count, and the next one resumes with the oldest event still held, number
  // 45.
  for (int i = 0; i < 300; ++i) bus.publish(SessionUpdated{"s"});

  auto first = events.try_recv();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, async::broadcast::RecvError::Kind::kLagged);
  EXPECT_EQ(first.error().missed, 300u - BusInner::kChannelCapacity);
  auto next = events.try_recv();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->sequence, 300u - BusInner::kChannelCapacity + 1);
}

TEST(BusTest, ConcurrentPublishersGetDistinctNumbers) {
  auto bus = Bus::create();
  // Never read; it registers the typed channel, so that the publishing threads also go through the
  // typed send at the same time.
  auto events = bus.subscribe_typed<SessionUpdated>();
  constexpr int kThreads = 4;
  constexpr int kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread captures its own copy of the handle, and all copies number from the same
    // counter.
    threads.emplace_back([bus, t] {
      for (int i = 0; i < kEach; ++i) bus.publish(SessionUpdated{std::to_string(t)});
    });
  }
  for (auto& t : threads) t.join();

  // A set, since concurrent publishers may enter the history out of number order. The 800 events
  // stay below the limit of 1000, so none is dropped; 800 distinct numbers from 1 to 800 leave no
  // gap and no duplicate.
  std::set<std::uint64_t> seen;
  for (const auto& e : bus.history()) seen.insert(e.sequence);
  EXPECT_EQ(seen.size(), 800u);
  EXPECT_EQ(*seen.begin(), 1u);
  EXPECT_EQ(*seen.rbegin(), 800u);
}

}  // namespace
}  // namespace brenvik_events
