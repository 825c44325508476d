// select races waits: the first op that can complete does; the others take
// nothing, so nothing is lost.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/async/broadcast.hpp"
#include "platform/async/mpsc.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/select.hpp"
#include "platform/async/watch.hpp"

#include "guard.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;

// Checks that select completes one op and leaves the others untouched. A receiver or a Notify
// hands out an op, and select takes the ops in order of preference. It returns the index of the
// one that completed, or a WaitError when the token or deadline ends the wait; the outcome is then
// read from the op itself. In the blocking cases another thread waits while the test thread causes
// the event.
TEST(Select, TakesTheFirstReadyOpInOrderAndLeavesTheRest) {
  auto [tx_a, rx_a] = mpsc::channel<int>(4);
  auto [tx_b, rx_b] = mpsc::channel<int>(4);
  ASSERT_TRUE(tx_a.try_send(1));
  ASSERT_TRUE(tx_b.try_send(2));
  auto a = rx_a.recv_op();
  auto b = rx_b.recv_op();
  // Both channels already hold a value, so argument order decides: a is index 0 and the 2 stays in
  // its channel.
  auto which = select(CancellationToken::none(), {}, a, b);
  ASSERT_EQ(which.value(), 0u);
  EXPECT_EQ(a.take().value(), 1);
  EXPECT_FALSE(b.done());
  EXPECT_EQ(rx_b.try_recv().value(), 2) << "the op not picked took nothing";
}

TEST(Select, WakesForWhicheverBecomesReady) {
  auto [answer_tx, answer_rx] = oneshot::channel<std::string>();
  auto [events_tx, events_rx] = broadcast::channel<int>(8);
  auto [view_tx, view_rx] = watch::channel<int>(0);
  auto waiter = std::async(std::launch::async, [&] {
    auto answer = answer_rx.recv_op();
    auto event = events_rx.recv_op();
    auto view = view_rx.changed_op();
    auto which = select(CancellationToken::none(), Deadline::after(kGuard), answer, event, view);
    // Indexes follow the argument order: answer 0, event 1, view 2. A failed select becomes -1.
    return which ? static_cast<int>(*which) : -1;
  });
  // The send may come before the select. The receiver already exists, so the value waits in its
  // buffer.
  ASSERT_TRUE(events_tx.send(5));
  EXPECT_EQ(waiter.get(), 1);
  EXPECT_EQ(events_rx.try_recv().error().kind, broadcast::RecvError::Kind::kEmpty) << "consumed by the op";
}

TEST(Select, ClosedChannelCompletesItsOp) {
  auto [tx, rx] = oneshot::channel<int>();
  { auto gone = std::move(tx); }
  auto op = rx.recv_op();
  // A closed channel counts as ready, so select succeeds with index 0 and the error is in the op's
  // result.
  ASSERT_EQ(select(CancellationToken::none(), {}, op).value(), 0u);
  EXPECT_EQ(op.result().error(), WaitError::kClosed);
}

TEST(Select, DeadlineIsTheTimerBranch) {
  ManualClock clock;
  Notify never;
  auto result = std::async(std::launch::async, [&] {
    auto op = never.notified_op();
    return select(CancellationToken::none(), Deadline::after(clock, 10s), op);
  });
  // The deadline must be fixed before the clock moves, or the 10s would count from the later time.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  EXPECT_EQ(result.get().error(), WaitError::kTimedOut);
}

TEST(Select, NotificationTakenByALosingBranchIsPassedOn) {
  // Thread 1 selects over a channel and a notify; thread 2 waits on the notify
  // alone. A notify_one that wakes thread 1, which then picks its channel,
  // still reaches thread 2.
  Notify notify;
  ManualClock clock;
  auto [tx, rx] = mpsc::channel<int>(1);
  auto selecting = std::async(std::launch::async, [&] {
    auto value = rx.recv_op();
    auto notified = notify.notified_op();
    return select(CancellationToken::none(), Deadline::after(clock, 1h), value, notified);
  });
  // Waiting for one sleeper and then two makes the selecting thread queue on the notify first, so
  // notify_one reaches it before the plain waiter.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto plain = std::async(std::launch::async, [&] {
    return notify.notified(CancellationToken::none(), Deadline::after(clock, 1h)).has_value();
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  ASSERT_TRUE(tx.try_send(1));
  notify.notify_one();
  auto picked = selecting.get();
  ASSERT_TRUE(picked.has_value());
  // The value and the notification race, so either index is correct. What must hold is that
  // choosing the channel does not swallow the notification.
  if (*picked == 0) {
    EXPECT_TRUE(plain.get()) << "the notification went on to the other waiter";
  } else {
    notify.notify_one();  // the select took the notification; wake the other waiter
    EXPECT_TRUE(plain.get());
  }
}

}  // namespace
}  // namespace platform::async
