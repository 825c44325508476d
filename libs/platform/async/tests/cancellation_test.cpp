// Every kind of wait ends because of its token: each waiter below blocks with
// a deadline on a manual clock that never moves, so only the cancellation can
// end it; a real-time guard catches a wait that would hang.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string_view>

#include "platform/async/broadcast.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/main_thread.hpp"
#include "platform/async/mpsc.hpp"
#include "platform/async/mutex.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/rwlock.hpp"
#include "platform/async/select.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/sleep.hpp"
#include "platform/async/watch.hpp"

#include "guard.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;

// Turns any wait's result into one word, so the table can compare unlike result types with plain
// strings. The error type picks the branch at compile time, and an error type without a branch
// gives "other", which fails the comparison with "cancelled" instead of passing unnoticed.
template <class T, class E>
std::string outcome(const tl::expected<T, E>& result) {
  if (result) return "value";
  if constexpr (std::is_same_v<E, WaitError>) return std::string(describe(result.error()));
  if constexpr (std::is_same_v<E, JoinError>) return result.error().kind == JoinError::Kind::kCancelled ? "cancelled" : result.error().message();
  if constexpr (std::is_same_v<E, broadcast::RecvError>) return result.error().message();
  if constexpr (std::is_same_v<E, SendError<int>>) return std::string(describe(result.error().reason));
  return "other";
}

TEST(Cancellation, EveryKindOfWaitEndsBecauseOfItsToken) {
  // The objects the waits block on; none of them will ever be ready.
  auto [mpsc_tx, mpsc_rx] = mpsc::channel<int>(1);
  ASSERT_TRUE(mpsc_tx.try_send(0));  // full
  auto [empty_tx, empty_rx] = mpsc::channel<int>(1);
  auto [once_tx, once_rx] = oneshot::channel<int>();
  auto [watch_tx, watch_rx] = watch::channel<int>(0);
  auto [bc_tx, bc_rx] = broadcast::channel<int>(4);
  Semaphore sem(0);
  Mutex<> mutex;
  // This guard and the read guard below live to the end of the test; letting either go early would
  // let the lock or write row succeed with "value".
  auto held = mutex.try_lock();
  RwLock<int> rwlock{0};
  auto reading = rwlock.try_read();
  Notify notify;
  Runtime runtime;
  // Separate from the token each row cancels: it keeps the blocking call and the task running, so
  // that joining them has something to wait for until the last line of the test.
  CancellationToken stuck_token;
  auto future = runtime.spawn_blocking([stuck_token] { (void)stuck_token.cancelled(); });
  auto task = runtime.spawn("stuck", [stuck_token] { (void)stuck_token.cancelled(); });
  TestMainThread main_thread;
  CancellationToken other;
  auto [sel_tx, sel_rx] = mpsc::channel<int>(1);

  using Wait = std::function<std::string(const CancellationToken&, Deadline)>;
  // Each row starts one wait with the given token and deadline and returns its outcome as text. A
  // new row needs an object that stays unready for the whole loop, because the rows share the
  // objects above.
  const struct {
    std::string_view name;
    Wait wait;
  } waits[] = {
      {"mpsc recv", [&, &rx = empty_rx](auto& t, auto d) { return outcome(rx.recv(t, d)); }},
      {"mpsc send", [&, &tx = mpsc_tx](auto& t, auto d) { return outcome(tx.send(1, t, d)); }},
      {"oneshot recv", [&, &rx = once_rx](auto& t, auto d) { return outcome(rx.recv(t, d)); }},
      {"watch changed", [&, &rx = watch_rx](auto& t, auto d) { return outcome(rx.changed(t, d)); }},
      {"broadcast recv", [&, &rx = bc_rx](auto& t, auto d) { return outcome(rx.recv(t, d)); }},
      {"semaphore acquire", [&](auto& t, auto d) { return outcome(sem.acquire(t, d)); }},
      {"mutex lock", [&](auto& t, auto d) { return outcome(mutex.lock(t, d)); }},
      {"rwlock write", [&](auto& t, auto d) { return outcome(rwlock.write(t, d)); }},
      {"notify", [&](auto& t, auto d) { return outcome(notify.notified(t, d)); }},
      {"sleep", [&](auto& t, auto d) { return outcome(sleep_until(d, t)); }},
      {"another token", [&](auto& t, auto d) {
         // Nobody cancels the other token, so the select can end only through the token passed to
         // it.
         auto op = other.cancelled_op();
         return outcome(select(t, d, op));
       }},
      {"future get", [&](auto& t, auto d) { return outcome(future.get(t, d)); }},
      {"task join", [&](auto& t, auto d) { return outcome(task.join(t, d)); }},
      {"main thread run_one", [&](auto& t, auto d) { return outcome(main_thread.run_one(t, d)); }},
      {"select over two channels", [&, &rx = sel_rx](auto& t, auto d) {
         // The oneshot receiver already served an earlier row, so this row also relies on a
         // cancelled wait leaving its receiver usable.
         auto a = rx.recv_op();
         auto b = once_rx.recv_op();
         return outcome(select(t, d, a, b));
       }},
  };
  // Clock and tokens are new for each row, so one row's cancellation cannot reach the next.
  for (const auto& w : waits) {
    SCOPED_TRACE(w.name);
    ManualClock clock;  // never advanced
    CancellationToken parent;
    CancellationToken token = parent.child();
    auto waiting = std::async(std::launch::async, [&] { return w.wait(token, Deadline::after(clock, 1h)); });
    // Cancelling before the waiter sleeps would only test a token that is already cancelled;
    // seeing one sleeper on the clock proves that the wait has really begun.
    ASSERT_TRUE(clock.wait_for_sleepers(1, kGuard)) << "the wait never blocked";
    parent.cancel();  // through the parent: children are cancelled with it
    // Checked before get(), which has no time limit of its own and would block on a wait that
    // missed the cancellation.
    ASSERT_EQ(waiting.wait_for(kGuard), std::future_status::ready);
    EXPECT_EQ(waiting.get(), "cancelled");
  }
  stuck_token.cancel();
}

TEST(Cancellation, ChildrenCallbacksAndGuards) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  grandchild.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(child.is_cancelled()) << "cancelling a child leaves its parent alone";

  int calls = 0;
  auto registration = child.on_cancel([&] { ++calls; });
  // Adds 100 rather than 1, so a callback that ran despite being unregistered would show as 101 in
  // the count below.
  auto dropped = child.on_cancel([&] { calls += 100; });
  dropped.reset();  // unregistered: never runs
  root.cancel();
  // The second cancel must not run the callback again: the count stays at 1.
  root.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(root.child().is_cancelled()) << "a child of a cancelled token is born cancelled";

  int late = 0;
  auto now = child.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a cancelled token runs the callback at once";

  CancellationToken guarded;
  { auto guard = guarded.cancel_on_drop(); }
  EXPECT_TRUE(guarded.is_cancelled());
  CancellationToken kept;
  {
    auto guard = kept.cancel_on_drop();
    guard.disarm();
  }
  EXPECT_FALSE(kept.is_cancelled());

  // The shared none token ignores cancel(); otherwise this call would end every later wait that
  // uses it.
  CancellationToken::none().cancel();
  EXPECT_FALSE(CancellationToken::none().is_cancelled());

  CancellationToken a, b;
  // Either parent is enough: cancelling b cancels the combined token, while a stays untouched.
  CancellationToken both = child_of_both(a, b);
  b.cancel();
  EXPECT_TRUE(both.is_cancelled());
  EXPECT_FALSE(a.is_cancelled());
}

TEST(Cancellation, UnregisteringWaitsForARunningCallback) {
  CancellationToken token;
  std::atomic<bool> inside{false};
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  // The callback reports that it has started and then spins until released, which holds the
  // cancelling thread inside it while another thread unregisters.
  auto registration = token.on_cancel([&] {
    inside = true;
    while (!release) std::this_thread::yield();
    finished = true;
  });
  std::thread canceller([&] { token.cancel(); });
  while (!inside) std::this_thread::yield();
  auto unregister = std::async(std::launch::async, [&] {
    registration.reset();
    return finished.load();  // reset returned only after the callback did
  });
  // Lets the callback finish. Whether reset() has begun by now or not, it may return only once
  // finished is set, so the check holds in both orders.
  release = true;
  EXPECT_TRUE(unregister.get());
  canceller.join();
}

}  // namespace
}  // namespace platform::async
