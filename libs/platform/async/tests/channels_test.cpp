// Channel semantics: each table runs a script of non-blocking steps against a
// fresh channel; the blocking behaviour follows below the tables.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/async/broadcast.hpp"
#include "platform/async/mpsc.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/watch.hpp"

#include "guard.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;

// ---- mpsc ----

enum class MpscOp { kTrySend, kTryRecv, kClose, kCloneSender, kDropSender, kDropReceiver };
// What a step gives: ok (a value for receives), full, empty or closed; a
// failed send hands back `value`.
enum class Got { kOk, kFull, kEmpty, kClosed };

// One scripted step. The value is what a send passes or what a successful receive must return;
// close, clone and drop steps look at neither the value nor the expectation.
struct MpscStep {
  MpscOp op;
  int value;
  Got expect;
};

TEST(Mpsc, Semantics) {
  const struct {
    std::string_view name;
    std::vector<MpscStep> steps;
  } cases[] = {
      {"values buffered before close are still received",
       {{MpscOp::kTrySend, 1, Got::kOk},
        {MpscOp::kTrySend, 2, Got::kOk},
        {MpscOp::kClose, 0, Got::kOk},
        {MpscOp::kTrySend, 3, Got::kClosed},
        {MpscOp::kTryRecv, 1, Got::kOk},
        {MpscOp::kTryRecv, 2, Got::kOk},
        {MpscOp::kTryRecv, 0, Got::kClosed}}},
      {"closes when every sender is gone, after the buffered values",
       {{MpscOp::kCloneSender, 0, Got::kOk},
        {MpscOp::kTrySend, 7, Got::kOk},
        {MpscOp::kDropSender, 0, Got::kOk},
        {MpscOp::kTryRecv, 7, Got::kOk},
        {MpscOp::kTryRecv, 0, Got::kEmpty},  // one sender is left
        {MpscOp::kDropSender, 0, Got::kOk},
        {MpscOp::kTryRecv, 0, Got::kClosed}}},
      {"receiver dropped: sends fail and hand the value back",
       {{MpscOp::kTrySend, 1, Got::kOk}, {MpscOp::kDropReceiver, 0, Got::kOk}, {MpscOp::kTrySend, 5, Got::kClosed}}},
      {"full at capacity, room again after a receive",
       {{MpscOp::kTrySend, 1, Got::kOk},
        {MpscOp::kTrySend, 2, Got::kOk},
        {MpscOp::kTrySend, 3, Got::kFull},
        {MpscOp::kTryRecv, 1, Got::kOk},
        {MpscOp::kTrySend, 3, Got::kOk},
        {MpscOp::kTryRecv, 2, Got::kOk},
        {MpscOp::kTryRecv, 3, Got::kOk},
        {MpscOp::kTryRecv, 0, Got::kEmpty}}},
  };
  // Every case gets its own channel with room for 2, which is why the third send in a row in the
  // last case is refused as full.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [first, receiver] = mpsc::channel<int>(2);
    // Sends go through the front sender, clones are added at the back and drops remove from the
    // back. With one clone, the first drop leaves one sender and the channel open, and the second
    // drop closes it. A script must not send or clone after its last sender is dropped, as front()
    // needs an element.
    std::vector<mpsc::Sender<int>> senders;
    senders.push_back(std::move(first));
    // Optional so that a step can destroy the receiver in the middle of a script; no receive or
    // close step may follow that.
    std::optional<mpsc::Receiver<int>> rx(std::move(receiver));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const MpscStep& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case MpscOp::kTrySend: {
          auto sent = senders.front().try_send(step.value);
          if (step.expect == Got::kOk) {
            EXPECT_TRUE(sent.has_value());
          } else {
            ASSERT_FALSE(sent.has_value());
            using Kind = TrySendError<int>::Kind;
            // The script expects either full or closed here, so anything that is not kFull is
            // checked as closed.
            EXPECT_EQ(sent.error().kind, step.expect == Got::kFull ? Kind::kFull : Kind::kClosed);
            // A refused value must come back unchanged, whichever of the two reasons refused it.
            EXPECT_EQ(sent.error().value, step.value);
          }
          break;
        }
        case MpscOp::kTryRecv: {
          auto got = rx->try_recv();
          if (step.expect == Got::kOk) {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, step.value);
          } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), step.expect == Got::kEmpty ? TryRecvError::kEmpty : TryRecvError::kClosed);
          }
          break;
        }
        case MpscOp::kClose:
          rx->close();
          break;
        case MpscOp::kCloneSender:
          senders.push_back(senders.front());
          break;
        case MpscOp::kDropSender:
          senders.pop_back();
          break;
        case MpscOp::kDropReceiver:
          rx.reset();
          break;
      }
    }
  }
}

TEST(Mpsc, SendWaitsWhileFullAndBlockingSendFailureHandsValueBack) {
  auto [tx, rx] = mpsc::channel<std::string>(1);
  // Takes the only slot, so the next send has to wait.
  ASSERT_TRUE(tx.send("a", CancellationToken::none()));
  auto blocked = std::async(std::launch::async, [&tx] { return tx.send("b", CancellationToken::none()); });
  EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);  // full: still waiting
  // Receiving "a" frees the slot, and that is what lets the waiting send of "b" complete.
  EXPECT_EQ(rx.recv(CancellationToken::none()).value(), "a");
  ASSERT_EQ(blocked.wait_for(kGuard), std::future_status::ready);
  EXPECT_TRUE(blocked.get().has_value());
  EXPECT_EQ(rx.recv(CancellationToken::none()).value(), "b");

  // A send waiting on a full channel whose receiver goes away fails with its value.
  ASSERT_TRUE(tx.send("c", CancellationToken::none()));
  // "c" fills the slot again and nobody reads it, so this send can end only when the receiver is
  // destroyed in the block below.
  auto stuck = std::async(std::launch::async, [&tx] { return tx.send("d", CancellationToken::none()); });
  { auto gone = std::move(rx); }
  ASSERT_EQ(stuck.wait_for(kGuard), std::future_status::ready);
  auto failed = stuck.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().reason, WaitError::kClosed);
  EXPECT_EQ(failed.error().value, "d");
}

// Four producers push 8000 values through 8 slots, so senders keep running into a full channel
// while the receiver drains it.
TEST(Mpsc, ManyProducersDeliverEverythingOnce) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  auto [tx, rx] = mpsc::channel<int>(8);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    // Each thread owns a copy of the sender, which goes away with the thread's function; the
    // channel closes once these copies and the original are gone.
    producers.emplace_back([p, tx = tx]() mutable {
      // The number encodes its origin: producer 2 sends its value 5 as 4005, and the receiver gets
      // back 4005 / 2000 = 2 and 4005 % 2000 = 5.
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(p * kEach + i, CancellationToken::none()));
    });
  }
  { auto last = std::move(tx); }
  std::vector<int> seen(kProducers * kEach, 0);
  std::vector<int> next(kProducers, 0);
  // Ends on the first failed receive, normally the close after the last producer. The original
  // sender has to be dropped before this loop, or it would keep the channel open until the
  // deadline.
  while (auto value = rx.recv(CancellationToken::none(), Deadline::after(kGuard))) {
    ++seen[*value];
    int producer = *value / kEach;
    EXPECT_EQ(*value % kEach, next[producer]++) << "values of one producer arrive in order";
  }
  // Joined only after draining: with 8 slots, producers would stay blocked in send if the main
  // thread waited for them first.
  for (auto& t : producers) t.join();
  // Catches both a lost value, counted 0, and one delivered twice.
  for (int count : seen) EXPECT_EQ(count, 1);
}

TEST(UnboundedMpsc, SendNeverWaitsAndDropsItsValueOnceClosed) {
  constexpr int kMany = 10000;  // far beyond any bounded channel's room
  auto [tx, rx] = mpsc::unbounded_channel<std::shared_ptr<int>>();
  for (int i = 0; i < kMany; ++i) ASSERT_TRUE(tx.send(std::make_shared<int>(i)));
  auto copy = tx;
  EXPECT_FALSE(copy.is_closed());

  rx.close();
  auto late = std::make_shared<int>(-1);
  // Watches the value without owning it, so it expires as soon as the channel's side lets go.
  // Unlike the bounded send, this one returns only true or false and does not hand the value back.
  std::weak_ptr<int> late_seen = late;
  EXPECT_FALSE(copy.send(std::move(late)));
  EXPECT_TRUE(late_seen.expired()) << "a send after close drops its value";
  EXPECT_TRUE(tx.is_closed());

  for (int i = 0; i < kMany; ++i) {
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(**got, i) << "values queued before close arrive in order";
  }
  // The receiver closed the channel itself, so once the queue is empty it reports closed even
  // though both senders still exist.
  EXPECT_EQ(rx.recv(CancellationToken::none()).error(), WaitError::kClosed);

  auto [tx2, rx2] = mpsc::unbounded_channel<int>();
  { auto gone = std::move(rx2); }
  EXPECT_FALSE(tx2.send(1)) << "the receiver is gone";
}

TEST(UnboundedMpsc, ReceiverWaitsLikeTheBoundedOne) {
  auto [tx, rx] = mpsc::unbounded_channel<std::string>();

  ManualClock clock;
  auto timed = std::async(std::launch::async,
                          [&rx, &clock] { return rx.recv(CancellationToken::none(), Deadline::after(clock, 5s)); });
  // The reader computes its deadline from the clock when it starts. Advancing before that would
  // put the deadline at 10 seconds, which the clock would never reach.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  EXPECT_EQ(timed.get().error(), WaitError::kTimedOut);

  CancellationToken token;
  auto cancelled = std::async(std::launch::async, [&rx, &token] { return rx.recv(token); });
  // May come before or after the reader blocks; both orders must end in kCancelled.
  token.cancel();
  EXPECT_EQ(cancelled.get().error(), WaitError::kCancelled);

  auto woken = std::async(std::launch::async,
                          [&rx] { return rx.recv(CancellationToken::none(), Deadline::after(kGuard)); });
  ASSERT_TRUE(tx.send("hello"));
  EXPECT_EQ(woken.get().value(), "hello");

  { auto last = std::move(tx); }
  EXPECT_EQ(rx.recv(CancellationToken::none(), Deadline::after(kGuard)).error(), WaitError::kClosed)
      << "closed once every sender is gone";
}

// ---- oneshot ----

TEST(Oneshot, Semantics) {
  {
    SCOPED_TRACE("value sent then received once");
    auto [tx, rx] = oneshot::channel<int>();
    // With the sender alive and nothing sent, the state is empty, not closed.
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_EQ(rx.try_recv().error(), TryRecvError::kEmpty);
    ASSERT_TRUE(tx.send(4));
    EXPECT_EQ(tx.send(5).error().value, 5);  // only one value
    EXPECT_EQ(rx.recv(CancellationToken::none()).value(), 4);
    // Once the value is taken, nothing more can come, so the receiver sees closed although the
    // sender object still exists.
    EXPECT_EQ(rx.recv(CancellationToken::none()).error(), WaitError::kClosed);
  }
  {
    SCOPED_TRACE("sender dropped without sending");
    auto [tx, rx] = oneshot::channel<int>();
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.recv(CancellationToken::none()).error(), WaitError::kClosed);
  }
  {
    SCOPED_TRACE("receiver dropped: send hands the value back");
    auto [tx, rx] = oneshot::channel<std::unique_ptr<int>>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    // The value is move-only, so getting 9 back shows that a failed send returns the very object
    // it was given.
    auto sent = tx.send(std::make_unique<int>(9));
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(*sent.error().value, 9);
  }
  {
    SCOPED_TRACE("a waiting receiver wakes when the sender is dropped on another thread");
    auto [tx, rx] = oneshot::channel<int>();
    // The drop may happen before or during the receive; the result must be closed either way.
    std::thread dropper([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(rx.recv(CancellationToken::none(), Deadline::after(kGuard)).error(), WaitError::kClosed);
    dropper.join();
  }
}

// ---- watch ----

TEST(Watch, LatestValueAndCoalescedChanges) {
  // The initial value counts as seen, so a new receiver reports no change until the first send.
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_EQ(*rx.borrow(), 0);
  EXPECT_FALSE(rx.has_changed().value());

  tx.send(1);
  tx.send(2);
  tx.send(3);
  EXPECT_TRUE(rx.has_changed().value());
  // Marks the latest value as seen, which is why has_changed() is false again below without
  // another call.
  ASSERT_TRUE(rx.changed(CancellationToken::none()));  // three sends, one change
  EXPECT_EQ(*rx.borrow(), 3);
  EXPECT_FALSE(rx.has_changed().value());

  auto late = tx.subscribe();  // has seen the current value
  EXPECT_FALSE(late.has_changed().value());
  // Edits the stored value in place, 3 + 10 = 13, and counts as a change just like a send.
  tx.modify([](int& v) { v += 10; });
  // Reads and marks as seen in one step. Only this receiver has now seen 13; rx has not, and the
  // checks after the sender is gone depend on that difference.
  EXPECT_EQ(*late.borrow_and_update(), 13);
  EXPECT_FALSE(late.has_changed().value());
  EXPECT_EQ(tx.receiver_count(), 2u);

  // A change made before the sender went away is still seen, then kClosed.
  { auto gone = std::move(tx); }
  ASSERT_TRUE(rx.changed(CancellationToken::none()));
  EXPECT_EQ(*rx.borrow(), 13);
  EXPECT_EQ(rx.changed(CancellationToken::none()).error(), WaitError::kClosed);
  // This receiver had already seen 13, so it gets kClosed at once, without the one last change
  // that rx was still given.
  EXPECT_EQ(late.changed(CancellationToken::none()).error(), WaitError::kClosed);
}

TEST(Watch, WaitingReceiverWakesOnSend) {
  auto [tx, rx] = watch::channel<std::string>("idle");
  // The receiver is copied here, before the send, with the initial value as seen. A send that
  // comes before the thread starts is therefore still an unseen change, and the wait cannot miss
  // it.
  auto waiter = std::async(std::launch::async, [rx = rx]() mutable {
    auto changed = rx.changed(CancellationToken::none(), Deadline::after(kGuard));
    return changed ? *rx.borrow() : std::string("no change");
  });
  tx.send("busy");
  ASSERT_EQ(waiter.wait_for(kGuard), std::future_status::ready);
  EXPECT_EQ(waiter.get(), "busy");
}

// ---- broadcast ----

enum class BcOp { kSend, kRecv, kDropSender, kDropReceiver, kSubscribe };

// One scripted step. The receiver is an index: 0 is the one created with the channel, and each
// subscribe step adds the next number.
struct BcStep {
  BcOp op;
  int value;  // for kSend, and the expected value of kRecv
  std::optional<broadcast::RecvError> error = std::nullopt;  // the expected failure of kRecv / kSend
  int receiver = 0;
};

TEST(Broadcast, Semantics) {
  using broadcast::RecvError;
  using Kind = RecvError::Kind;
  // The scripts assume the 3 slots given below. After sends 1 to 5 the slots hold 3, 4 and 5, so a
  // receiver that has read nothing is told it missed 2 and continues with 3. One that had read 1
  // before sends up to 6 finds 4, 5 and 6 left and has missed 2 and 3. Having read 1 with only 4
  // sent, it has lost nothing, as 2 is still kept.
  const struct {
    std::string_view name;
    std::vector<BcStep> steps;
  } cases[] = {
      {"every receiver gets every value",
       {{BcOp::kSubscribe, 0},
        {BcOp::kSend, 1},
        {BcOp::kSend, 2},
        {BcOp::kRecv, 1, std::nullopt, 0},
        {BcOp::kRecv, 1, std::nullopt, 1},
        {BcOp::kRecv, 2, std::nullopt, 1},
        {BcOp::kRecv, 2, std::nullopt, 0},
        {BcOp::kRecv, 0, RecvError(Kind::kEmpty), 0}}},
      {"a lagging receiver is told how many it missed and continues",
       {{BcOp::kSend, 1},
        {BcOp::kSend, 2},
        {BcOp::kSend, 3},
        {BcOp::kSend, 4},
        {BcOp::kSend, 5},
        {BcOp::kRecv, 0, RecvError(Kind::kLagged, 2)},
        {BcOp::kRecv, 3},
        {BcOp::kSend, 6},
        {BcOp::kRecv, 4},
        {BcOp::kRecv, 5},
        {BcOp::kRecv, 6},
        {BcOp::kRecv, 0, RecvError(Kind::kEmpty)}}},
      {"a receiver part way through what it saw sent is told of the values overwritten since",
       {{BcOp::kSend, 1},
        {BcOp::kSend, 2},
        {BcOp::kRecv, 1},
        {BcOp::kSend, 3},
        {BcOp::kSend, 4},
        {BcOp::kSend, 5},
        {BcOp::kSend, 6},
        {BcOp::kRecv, 0, RecvError(Kind::kLagged, 2)},
        {BcOp::kRecv, 4},
        {BcOp::kRecv, 5},
        {BcOp::kRecv, 6},
        {BcOp::kRecv, 0, RecvError(Kind::kEmpty)}}},
      {"a receiver reads on across the send that first reuses a slot",
       {{BcOp::kSend, 1},
        {BcOp::kSend, 2},
        {BcOp::kRecv, 1},
        {BcOp::kSend, 3},
        {BcOp::kSend, 4},
        {BcOp::kRecv, 2},
        {BcOp::kRecv, 3},
        {BcOp::kRecv, 4},
        {BcOp::kRecv, 0, RecvError(Kind::kEmpty)}}},
      {"a subscriber sees only values sent after it subscribed",
       {{BcOp::kSend, 1}, {BcOp::kSubscribe, 0}, {BcOp::kSend, 2}, {BcOp::kRecv, 2, std::nullopt, 1}}},
      {"closed after the last sender, once the receiver has read what is left",
       {{BcOp::kSend, 1},
        {BcOp::kDropSender, 0},
        {BcOp::kRecv, 1},
        {BcOp::kRecv, 0, RecvError(Kind::kClosed)}}},
      {"a send with no receiver hands the value back",
       {{BcOp::kDropReceiver, 0}, {BcOp::kSend, 8, RecvError(Kind::kClosed)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [first_tx, first_rx] = broadcast::channel<int>(3);
    std::optional<broadcast::Sender<int>> tx(std::move(first_tx));
    // Dropping a receiver empties its entry without erasing it, so the indices used by later steps
    // stay valid.
    std::vector<std::optional<broadcast::Receiver<int>>> rx;
    rx.emplace_back(std::move(first_rx));
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const BcStep& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      switch (step.op) {
        case BcOp::kSend: {
          auto sent = tx->send(step.value);
          // An expected error on a send step says only that the send must fail; its kind is not
          // compared.
          EXPECT_EQ(sent.has_value(), !step.error.has_value());
          if (!sent) {
            EXPECT_EQ(sent.error().value, step.value);
          }
          break;
        }
        case BcOp::kRecv: {
          auto got = rx.at(step.receiver)->try_recv();
          if (step.error) {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error(), *step.error);
          } else {
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, step.value);
          }
          break;
        }
        case BcOp::kDropSender:
          // Receivers stay alive and may still read what is buffered, but a script must not send
          // or subscribe after this step.
          tx.reset();
          break;
        case BcOp::kDropReceiver:
          rx.at(step.receiver).reset();
          break;
        case BcOp::kSubscribe:
          rx.emplace_back(tx->subscribe());
          break;
      }
    }
  }
}

// A channel of many slots whose receivers keep up must not hold what they
// have read: an event log's live channel carries large events for the whole
// life of the program.
TEST(Broadcast, LetsGoOfAValueOnceEveryReceiverItWasSentToHasIt) {
  // With 64 slots and only four sends nothing is ever overwritten, so each value that expires here
  // was let go because of reading or dropping.
  auto [tx, first] = broadcast::channel<std::shared_ptr<int>>(64);
  std::optional<broadcast::Receiver<std::shared_ptr<int>>> second(tx.subscribe());
  // Gives the value to the channel and returns a weak pointer to it, so a test can see when the
  // last owner is gone.
  auto send = [&tx = tx](int n) {
    auto value = std::make_shared<int>(n);
    std::weak_ptr<int> watch = value;
    EXPECT_TRUE(tx.send(std::move(value)).has_value());
    return watch;
  };

  const auto a = send(1);
  // The received copy is a temporary that dies with this statement, so it cannot be what keeps the
  // value alive in the next check.
  ASSERT_TRUE(first.try_recv().has_value());
  EXPECT_FALSE(a.expired()) << "kept for the receiver that has not read it";
  {
    // Held in a scope of its own: the reader is the sole owner inside it, and the value must be
    // gone right after it.
    auto got = second->try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->use_count(), 1) << "the last reader takes the value out of the channel";
  }
  EXPECT_TRUE(a.expired());

  // A receiver that goes without reading counts as having read.
  const auto b = send(2);
  const auto c = send(3);
  // The dropped receiver had read neither 2 nor 3. The first receiver's next read therefore frees
  // 2, while 3 stays because the first receiver still has to read it.
  second.reset();
  ASSERT_TRUE(first.try_recv().has_value());
  EXPECT_TRUE(b.expired());
  EXPECT_FALSE(c.expired());
  auto late = tx.subscribe();  // sees nothing sent before it, so holds nothing back
  ASSERT_TRUE(first.try_recv().has_value());
  EXPECT_TRUE(c.expired());

  // Gone with values still unread by itself alone: they go with it.
  const auto d = send(4);
  ASSERT_TRUE(first.try_recv().has_value());
  EXPECT_FALSE(d.expired());
  { auto gone = std::move(late); }
  EXPECT_TRUE(d.expired());
}

TEST(Broadcast, WaitingReceiversAllWake) {
  auto [tx, rx] = broadcast::channel<int>(16);
  std::vector<std::future<int>> readers;
  for (int i = 0; i < 3; ++i) {
    // Subscribing happens in the capture, on this thread, before the send. The readers therefore
    // get 42 even if their threads start to receive after it was sent.
    readers.push_back(std::async(std::launch::async, [r = tx.subscribe()]() mutable {
      auto got = r.recv(CancellationToken::none(), Deadline::after(kGuard));
      // A failed receive becomes -1, which the comparison with 42 rejects.
      return got ? *got : -1;
    }));
  }
  ASSERT_EQ(tx.send(42).value(), 4u);  // three readers and rx
  for (auto& reader : readers) EXPECT_EQ(reader.get(), 42);
}

// Receivers read sent values without the channel's lock while a sender keeps
// overwriting slots: every value arrives whole and in order, and what was
// missed is accounted for exactly, across blocks of slots and wrap-around.
TEST(Broadcast, ReceiverRacingAnOverwritingSenderAccountsForEveryValue) {
  constexpr int kValues = 20'000;
  // Long enough not to fit a string's inline buffer, so a torn copy shows.
  auto text = [](int i) { return "value number " + std::to_string(i) + " of the stream"; };
  // The smallest buffer overwrites on every send after the first, while the larger ones leave the
  // receiver more room to fall behind.
  for (std::size_t capacity : {std::size_t{1}, std::size_t{3}, std::size_t{100}}) {
    SCOPED_TRACE("capacity " + std::to_string(capacity));
    auto [tx, rx] = broadcast::channel<std::string>(capacity);
    // The thread owns the only sender, so the channel closes when the thread is done, and that
    // ends the loop below.
    std::jthread sender([&text, tx = std::move(tx)]() mutable {
      for (int i = 0; i < kValues; ++i) ASSERT_TRUE(tx.send(text(i)).has_value());
    });
    // Advances by one for a received value and by the reported number for a lag. With 5 expected
    // and 10 missed, the next value must be number 15, so a wrong count fails at the very next
    // comparison.
    std::uint64_t expected = 0;  // the number of the next value
    std::uint64_t delivered = 0;
    for (;;) {
      auto got = rx.recv(CancellationToken::none(), Deadline::after(kGuard));
      if (!got && got.error().kind == broadcast::RecvError::Kind::kLagged) {
        ASSERT_GT(got.error().missed, 0u);
        expected += got.error().missed;
        continue;
      }
      if (!got) {
        // Lag was handled above, so a deadline running out would fail here instead of passing for
        // the end of the stream.
        EXPECT_EQ(got.error().kind, broadcast::RecvError::Kind::kClosed);
        break;
      }
      ASSERT_EQ(*got, text(static_cast<int>(expected)));
      ++expected;
      ++delivered;
    }
    EXPECT_EQ(expected, static_cast<std::uint64_t>(kValues)) << "delivered and missed add up to what was sent";
    // Once the sender stops, nothing can overwrite the last values, so at least a full buffer is
    // delivered: 100 of them for capacity 100.
    EXPECT_GE(delivered, std::min<std::uint64_t>(capacity, kValues)) << "what is kept at the end is read";
  }
}

}  // namespace
}  // namespace platform::async
