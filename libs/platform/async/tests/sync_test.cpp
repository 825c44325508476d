// Semaphore, Mutex, RwLock and Notify.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/async/mutex.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/rwlock.hpp"
#include "platform/async/semaphore.hpp"

#include "guard.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;

// Blocks (with a guard) until `sem` has `count` waiters.
void wait_for_waiters(const Semaphore& sem, std::size_t count) {
  auto until = std::chrono::steady_clock::now() + kGuard;
  while (sem.waiter_count() < count) {
    // A failed assertion returns from this helper only; the calling test carries on.
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "waiters never queued";
    std::this_thread::yield();
  }
}

TEST(Semaphore, ServesWaitersInArrivalOrder) {
  Semaphore sem(0);
  std::mutex order_mutex;
  std::vector<std::string> order;
  // Hands the permit back through the future, so it stays held until the test releases it. The
  // name is recorded while the permit is held, which makes the order of the entries the order of
  // service.
  auto waiter = [&](std::string name, std::size_t count) {
    return std::async(std::launch::async, [&, name, count] {
      auto permit = sem.acquire_many(count, CancellationToken::none(), Deadline::after(kGuard));
      std::lock_guard lock(order_mutex);
      order.push_back(permit ? name : name + " failed");
      return permit ? std::optional<Permit>(std::move(*permit)) : std::nullopt;
    });
  };
  auto big = waiter("big", 2);
  // Each waiter must be queued before the next one starts, or the arrival order would be up to the
  // scheduler.
  wait_for_waiters(sem, 1);
  auto small = waiter("small", 1);
  wait_for_waiters(sem, 2);

  // One permit would fit "small", but "big" came first.
  sem.add_permits(1);
  // The permit counts as available although it is set aside in effect: "big" needs two and stays
  // at the head of the queue.
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_EQ(sem.waiter_count(), 2u);
  EXPECT_EQ(sem.try_acquire().error(), TryAcquireError::kNoPermits) << "a try never jumps the queue";

  sem.add_permits(1);
  auto big_permit = big.get();
  ASSERT_TRUE(big_permit.has_value());
  EXPECT_EQ(big_permit->count(), 2u);
  big_permit->release();  // frees two: "small" takes one
  auto small_permit = small.get();
  ASSERT_TRUE(small_permit.has_value());
  EXPECT_EQ(order, (std::vector<std::string>{"big", "small"}));
  // "big" gave back two and "small" still holds one, which leaves one.
  EXPECT_EQ(sem.available_permits(), 1u);
}

TEST(Semaphore, CloseFailsEveryWaiterAndLaterAcquires) {
  Semaphore sem(1);
  // Takes the only permit, so the acquires below have to queue. They have no deadline, and only
  // close can end them.
  auto held = sem.try_acquire();
  ASSERT_TRUE(held.has_value());
  std::vector<std::future<tl::expected<Permit, WaitError>>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] { return sem.acquire(CancellationToken::none()); }));
    wait_for_waiters(sem, static_cast<std::size_t>(i) + 1);
  }
  sem.close();
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(w.get().error(), WaitError::kClosed);
  }
  EXPECT_TRUE(sem.is_closed());
  EXPECT_EQ(sem.acquire(CancellationToken::none()).error(), WaitError::kClosed);
  // No permit is free either, but closed takes precedence over kNoPermits.
  EXPECT_EQ(sem.try_acquire().error(), TryAcquireError::kClosed);
}

TEST(Semaphore, PermitMovesThroughAOneshotToAnotherThread) {
  Semaphore sem(1);
  auto [tx, rx] = oneshot::channel<Permit>();
  ASSERT_TRUE(tx.send(std::move(*sem.try_acquire())));
  // A permit inside the channel still counts as taken.
  EXPECT_EQ(sem.available_permits(), 0u);
  std::thread holder([rx = std::move(rx)]() mutable {
    auto permit = rx.recv(CancellationToken::none());
    ASSERT_TRUE(permit.has_value());
    EXPECT_EQ(permit->count(), 1u);
  });  // the permit is released when the thread's copy goes
  holder.join();
  EXPECT_EQ(sem.available_permits(), 1u);

  auto forgotten = sem.try_acquire();
  // Forgetting gives up the permit without returning it, so the semaphore stays one permit short.
  forgotten->forget();
  EXPECT_EQ(sem.available_permits(), 0u);
}

// There is no expectation to check: the test passes if the late release runs without touching the
// destroyed semaphore.
TEST(Semaphore, PermitOutlivesSemaphore) {
  std::optional<Permit> permit;
  {
    Semaphore sem(2);
    permit.emplace(std::move(*sem.try_acquire()));
  }
  permit.reset();  // gives back to a semaphore only its permits still refer to
}

TEST(Mutex, GuardsTheValueAndMovesBetweenThreads) {
  Mutex<std::vector<int>> mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Four threads push 200 entries each, so an unguarded push would show as a wrong size or a
      // crash instead of 800.
      for (int i = 0; i < 200; ++i) {
        auto guard = mutex.lock(CancellationToken::none());
        ASSERT_TRUE(guard.has_value());
        (*guard)->push_back(t);
      }
    });
  }
  for (auto& t : threads) t.join();
  // The guard is a temporary that unlocks at the end of this statement, so the next try_lock can
  // succeed.
  EXPECT_EQ((*mutex.try_lock())->size(), 800u);

  // A guard taken here is unlocked by another thread.
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_FALSE(mutex.try_lock().has_value());
  // The guard moves into the closure, and the join makes sure the unlock has happened before the
  // lock is tried again.
  std::thread([g = std::move(*guard)]() mutable { g.unlock(); }).join();
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(LockWaits, EndByDeadlineOrCancellation) {
  ManualClock clock;
  Mutex<> mutex;
  RwLock<int> rwlock{0};
  auto held_mutex = mutex.try_lock();
  auto held_read = rwlock.try_read();
  ASSERT_TRUE(held_mutex && held_read);

  // Wraps different locks in one signature, so the same deadline and cancellation checks run on
  // each. An empty result means the lock was taken, which would be a failure here because it is
  // held throughout.
  const struct {
    std::string_view name;
    std::function<std::optional<WaitError>(const CancellationToken&, Deadline)> wait;
  } waits[] = {
      {"mutex lock",
       [&](const CancellationToken& t, Deadline d) -> std::optional<WaitError> {
         auto g = mutex.lock(t, d);
         return g ? std::nullopt : std::optional(g.error());
       }},
      {"write lock while read-locked",
       [&](const CancellationToken& t, Deadline d) -> std::optional<WaitError> {
         auto g = rwlock.write(t, d);
         return g ? std::nullopt : std::optional(g.error());
       }},
  };
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    {
      SCOPED_TRACE("deadline");
      auto waiting = std::async(std::launch::async, [&] {
        return w.wait(CancellationToken::none(), Deadline::after(clock, 5s));
      });
      // The waiter computes its deadline itself, so it must be parked before the clock moves.
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      clock.advance(4s);
      // A poll that does not block: at 4s of the 5s the wait must still be going. The further 1s
      // brings it exactly to the deadline, which counts as expired.
      EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
      clock.advance(1s);
      ASSERT_EQ(waiting.wait_for(kGuard), std::future_status::ready);
      EXPECT_EQ(waiting.get(), WaitError::kTimedOut);
    }
    {
      SCOPED_TRACE("cancellation");
      CancellationToken token;
      auto waiting = std::async(std::launch::async, [&] { return w.wait(token, Deadline::after(clock, 1h)); });
      // The clock is not moved in this part, so the hour never passes and only the token can end
      // the wait.
      ASSERT_TRUE(clock.wait_for_sleepers(1));
      token.cancel();
      ASSERT_EQ(waiting.wait_for(kGuard), std::future_status::ready);
      EXPECT_EQ(waiting.get(), WaitError::kCancelled);
    }
  }
}

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  RwLock<int> lock{0};
  auto first = lock.try_read();
  auto second = lock.try_read();
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(lock.try_write().has_value());

  auto writer = std::async(std::launch::async, [&] {
    auto w = lock.write(CancellationToken::none(), Deadline::after(kGuard));
    if (w) **w = 5;
    return w.has_value();
  });
  // Once the writer waits, a new reader does not get in ahead of it.
  auto until = std::chrono::steady_clock::now() + kGuard;
  // Until the writer has queued, each try succeeds and its temporary guard is released at once.
  // The first refusal shows that the writer is waiting, since only readers hold the lock.
  while (lock.try_read().has_value()) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
  // The writer needs both readers gone; one release would not be enough.
  first->unlock();
  second->unlock();
  ASSERT_TRUE(writer.get());
  auto after = lock.try_read();
  ASSERT_TRUE(after.has_value());
  // The first star opens the expected, the second goes through the guard to the value.
  EXPECT_EQ(**after, 5);
}

// Readers that got in while no writer was about, a writer waiting for them,
// then a reader and a writer queued behind it: served in arrival order.
TEST(RwLock, ReadersAndWritersQueuedBehindADrainingWriterAreServedInArrivalOrder) {
  ManualClock clock;  // never advanced: only counts the parked waits
  RwLock<int> lock{0};
  auto early = lock.try_read();
  ASSERT_TRUE(early.has_value());
  std::mutex order_mutex;
  std::vector<std::string> order;
  // The writers and the reader note their turn while still holding the lock, so the entries cannot
  // swap after the fact. The mutex protects the vector itself.
  auto note = [&](std::string what) {
    std::lock_guard guard(order_mutex);
    order.push_back(std::move(what));
  };
  auto first_writer = std::async(std::launch::async, [&] {
    auto w = lock.write(kNoCancel, Deadline::after(clock, 1h));
    if (!w) return note("first writer failed");
    **w = 1;
    note("first writer");
  });
  // Each sleeper count confirms that one more thread is parked before the next starts, which fixes
  // the arrival order: writer, reader, writer.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  auto reader = std::async(std::launch::async, [&] {
    auto r = lock.read(kNoCancel, Deadline::after(clock, 1h));
    note(r ? "reader saw " + std::to_string(**r) : "reader failed");
  });
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  auto second_writer = std::async(std::launch::async, [&] {
    auto w = lock.write(kNoCancel, Deadline::after(clock, 1h));
    if (!w) return note("second writer failed");
    **w = 2;
    note("second writer");
  });
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  // Only a reader holds the lock here, yet a new one is refused because writers are waiting.
  EXPECT_FALSE(lock.try_read().has_value());

  // One release starts the whole chain; each waiter then lets the next one in when its guard goes.
  early->unlock();
  first_writer.get();
  reader.get();
  second_writer.get();
  // The value proves the reader's place: 0 would put it ahead of the first writer, 2 behind the
  // second.
  EXPECT_EQ(order, (std::vector<std::string>{"first writer", "reader saw 1", "second writer"}));
  auto after = lock.try_write();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(**after, 2);
}

// A writer that gives up, whether it waited for readers or for another
// writer, leaves the lock as it found it.
TEST(RwLock, AWriterThatGivesUpLetsReadersAndLaterWritersIn) {
  // Covers both ways of giving up against both things a writer can be waiting for.
  const struct {
    std::string_view name;
    bool behind_writer;
    bool cancel;
  } cases[] = {
      {"timed out waiting for readers", false, false},
      {"cancelled waiting for readers", false, true},
      {"timed out behind a writer", true, false},
      {"cancelled behind a writer", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    RwLock<int> lock{0};
    // Exactly one of these is filled, depending on the case, and it holds the lock that the writer
    // waits for.
    std::optional<RwLock<int>::ReadGuard> reading;
    std::optional<RwLock<int>::WriteGuard> writing;
    if (c.behind_writer)
      writing = lock.try_write();
    else
      reading = lock.try_read();
    ASSERT_TRUE(reading.has_value() || writing.has_value());
    CancellationToken token;
    auto waiting = std::async(std::launch::async, [&] {
      auto w = lock.write(token, Deadline::after(clock, 5s));
      return w ? std::nullopt : std::optional(w.error());
    });
    // Makes sure the writer is really waiting, so that giving up has a queued claim to undo.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    if (c.cancel)
      token.cancel();
    else
      clock.advance(5s);
    ASSERT_EQ(waiting.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(waiting.get(), c.cancel ? WaitError::kCancelled : WaitError::kTimedOut);

    if (c.behind_writer) {
      EXPECT_FALSE(lock.try_read().has_value()) << "the first writer still holds it";
      // The guard object stays in its optional but no longer holds the lock, so its later
      // destruction releases nothing.
      writing->unlock();
    }
    // In the reader cases the first reader still holds the lock. A claim left behind by the writer
    // would turn this one away.
    auto other = lock.try_read();
    EXPECT_TRUE(other.has_value()) << "readers get in again";
    EXPECT_FALSE(lock.try_write().has_value());
    other.reset();
    // Does nothing in the writer cases, where it was never filled. After it no reader is left, so
    // the write must succeed.
    reading.reset();
    EXPECT_TRUE(lock.try_write().has_value());
  }
}

// Moving a guard onto a held one gives the held lock back once, never twice.
TEST(RwLock, AssigningAGuardReleasesTheOneItReplaces) {
  RwLock<int> lock{0};
  {
    // Two shared holds. The assignment gives up the one in a and takes over the one in b, so one
    // remains: a writer is refused until a is reset.
    auto a = lock.try_read();
    auto b = lock.try_read();
    ASSERT_TRUE(a && b);
    *a = std::move(*b);
    b.reset();  // moved from: releases nothing
    EXPECT_FALSE(lock.try_write().has_value());
    a.reset();
  }
  {
    auto w = lock.try_write();
    ASSERT_TRUE(w.has_value());
    auto moved = std::move(*w);
    // The hold has moved on, so destroying the source must not free the lock.
    w.reset();
    EXPECT_FALSE(lock.try_read().has_value());
    // Going through a reference makes the next line a self-assignment without naming the same
    // variable on both sides.
    auto& same = moved;
    moved = std::move(same);
    EXPECT_FALSE(lock.try_read().has_value()) << "self-assignment keeps the lock";
    moved.unlock();
    // The second unlock has nothing to release. If it counted again, the checks below could find
    // the lock in a wrong state.
    moved.unlock();
  }
  auto after = lock.try_write();
  ASSERT_TRUE(after.has_value()) << "every reader and writer gave the lock back once";
  after->unlock();
  auto reading = lock.try_read();
  ASSERT_TRUE(reading.has_value());
  // Two readers at once show that the lock can still be shared after all the moves, not just taken
  // once.
  auto another = lock.try_read();
  ASSERT_TRUE(another.has_value());
}

TEST(RwLock, ReadWithReturnsWhatTheFunctionReturnsAndReleasesOnThrow) {
  RwLock<std::string> lock{"kept"};
  // The callable's result comes back inside an expected, because the wait for the lock can itself
  // fail.
  auto size = lock.read_with(kNoCancel, [](const std::string& s) { return s.size(); });
  ASSERT_TRUE(size.has_value());
  EXPECT_EQ(*size, 4u);
  // The callable returns a reference into the locked value, but the result is read after the lock
  // is gone, so it has to be a copy. Binding to const auto& keeps the returned expected alive.
  const auto& copied = lock.read_with(kNoCancel, [](const std::string& s) -> const std::string& { return s; });
  ASSERT_TRUE(copied.has_value());
  EXPECT_EQ(*copied, "kept");
  int calls = 0;
  // A callable without a result still yields an expected; having a value only says that the lock
  // was obtained and the call made.
  EXPECT_TRUE(lock.read_with(kNoCancel, [&](const std::string&) { ++calls; }).has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_THROW((void)lock.read_with(kNoCancel, [](const std::string&) -> int { throw std::runtime_error("boom"); }),
               std::runtime_error);
  EXPECT_TRUE(lock.try_write().has_value()) << "the throw gave the shared lock back";

  // Behind a held writer it waits, and gives up on the deadline.
  ManualClock clock;
  auto held = lock.try_write();
  ASSERT_TRUE(held.has_value());
  auto waiting = std::async(std::launch::async, [&] {
    return lock.read_with(
        kNoCancel, [](const std::string& s) { return s; }, Deadline::after(clock, 5s));
  });
  // The clock may move only once the reader is parked, as its 5s start when it builds the
  // deadline.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  auto got = waiting.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), WaitError::kTimedOut);
}

// Readers of every kind beside writers that commit and writers that give up:
// no reader sees half a write, and the lock ends free.
TEST(RwLock, ReadersNeverSeeHalfAWrite) {
  // Writers raise both fields under one lock, so a reader that finds them different has seen an
  // unfinished write.
  struct Pair {
    int a = 0;
    int b = 0;
  };
  RwLock<Pair> lock;
  constexpr int kWrites = 300;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  auto check = [&](const Pair& p) {
    // Counted and not asserted here because this runs on many threads; the total is checked once
    // they have all ended.
    if (p.a != p.b) torn.fetch_add(1);
  };
  std::vector<std::thread> threads;
  for (int r = 0; r < 4; ++r) {
    threads.emplace_back([&, r] {
      while (!done.load()) {
        // With four threads, 0 and 3 use read_with, 1 uses a timed read and 2 uses try_read.
        switch (r % 3) {
          case 0: (void)lock.read_with(kNoCancel, check); break;
          case 1:
            if (auto g = lock.read(kNoCancel, Deadline::after(kGuard))) check(**g);
            break;
          default:
            if (auto g = lock.try_read()) check(**g);
        }
      }
    });
  }
  std::atomic<int> committed{0};
  // Gives readers time to see half of the write if they can.
  auto bump = [&](Pair& p) {
    // Must be called with the write lock held: the fields are plain ints and differ between the
    // two increments.
    ++p.a;
    std::this_thread::yield();
    ++p.b;
    committed.fetch_add(1);
  };
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWrites; ++i) {
        auto g = lock.write(kNoCancel, Deadline::after(kGuard));
        // A write that timed out changes nothing and is not counted, so the final comparison still
        // holds.
        if (!g) continue;
        bump(**g);
      }
    });
  }
  // Writers with no time to wait: most give up, beside readers or a writer.
  threads.emplace_back([&] {
    for (int i = 0; i < kWrites; ++i) {
      CancellationToken token;
      // Even rounds start with a cancelled token. Odd rounds rely on a deadline of 0, 1 or 2
      // microseconds: round 1 gets 1, round 3 gets 0, round 5 gets 2.
      if (i % 2 == 0) token.cancel();
      if (auto g = lock.write(token, Deadline::after(std::chrono::microseconds(i % 3)))) {
        bump(**g);
      }
      // The guard from the attempt above went out of scope with its if, so this thread is not
      // blocked by its own lock.
      if (auto g = lock.try_write()) {
        bump(**g);
      }
    }
  });
  // Threads 0 to 3 are readers, 4 and 5 the patient writers, 6 the impatient one. Writers are
  // joined first because the readers loop until done is set.
  threads[4].join();
  threads[5].join();
  threads[6].join();
  done.store(true);
  for (int t = 0; t < 4; ++t) threads[t].join();
  EXPECT_EQ(torn.load(), 0);
  auto last = lock.try_write();
  ASSERT_TRUE(last.has_value());
  // Each successful write adds one to a and one to the counter, so a lost or doubled write would
  // make them differ.
  EXPECT_EQ((*last)->a, committed.load());
}

TEST(Notify, PermitIsStoredOnceAndNotifyWaitersStoresNothing) {
  Notify notify;
  ManualClock clock;
  // A deadline that has already passed turns notified into a poll: it takes a stored permit if
  // there is one and otherwise times out without blocking.
  auto expired = Deadline::at(clock, clock.now());

  notify.notify_one();
  notify.notify_one();  // a permit, not a count
  EXPECT_TRUE(notify.notified(CancellationToken::none(), expired).has_value());
  // Two notifications left one permit, and the call above used it up.
  EXPECT_EQ(notify.notified(CancellationToken::none(), expired).error(), WaitError::kTimedOut);

  notify.notify_waiters();  // nobody waits: nothing is kept
  EXPECT_EQ(notify.notified(CancellationToken::none(), expired).error(), WaitError::kTimedOut);

  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      return notify.notified(CancellationToken::none(), Deadline::after(clock, 1h)).has_value();
    }));
  }
  // notify_waiters reaches only threads that already wait, so all three must be parked before it
  // is called.
  ASSERT_TRUE(clock.wait_for_sleepers(3));
  notify.notify_waiters();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

TEST(Notify, NotifyOneWakesExactlyOneWaiter) {
  Notify notify;
  ManualClock clock;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 2; ++i) {
    waiters.emplace_back([&] {
      if (notify.notified(CancellationToken::none(), Deadline::after(clock, 1h))) ++woken;
    });
  }
  // Both must be waiting first; otherwise the notification could be stored as a permit and not
  // wake anyone.
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  notify.notify_one();
  // One waiter ends; the other still sleeps on the clock.
  auto until = std::chrono::steady_clock::now() + kGuard;
  // Waits in real time, because the manual clock does not move in this test.
  while (woken.load() == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::yield();
  }
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // Had the first notification woken both threads, the count could already be 2 here.
  EXPECT_EQ(woken.load(), 1);
  // Releases the remaining waiter; without it the join would never return, since its hour on the
  // clock does not pass.
  notify.notify_one();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(woken.load(), 2);
}

}  // namespace
}  // namespace platform::async
