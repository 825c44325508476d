/*
 * Checks that a lease on a key shuts out other holders within the process, across processes and
 * over time. A lease is a value whose destruction releases it, and a try against a held one fails
 * with kChanged. Helper processes report by lines such as held or busy, and a test reads that line
 * before it relies on the helper's state. Where waiting is tested on a ManualClock, the test first
 * sees the waiter asleep and then moves the clock, since the opposite order could leave it
 * sleeping. The parameterised tests run for both store kinds, the PrivateJsonLease ones for
 * private stores.
 */
#include <signal.h>
#include <sys/wait.h>

#include <future>
#include <string_view>

#include <platform/async/runtime.hpp>

#include "brenvik_storage/json.hpp"
#include "test_support.hpp"

namespace brenvik_storage::json {
namespace {

namespace fs = std::filesystem;
using testing_support::Child;
using storage_test::FailedWithMessage;
using storage_test::helper_path;
using storage_test::mode_of;
using storage_test::Succeeded;
using storage_test::TempDir;
using std::chrono::milliseconds;

using storage_test::kChanged;
using storage_test::kind_name;

// Every test gets a fresh temporary folder. The fixture only names the store's root and does not
// create it, so a test can tell whether the store touched the disk.
class Leases : public ::testing::TestWithParam<StoreKind> {
 protected:
  TempDir temp_;
  // Built from temp_, which must therefore stay declared before it: members are initialised in
  // declaration order.
  fs::path root_ = temp_ / "store";
};

INSTANTIATE_TEST_SUITE_P(BothKinds, Leases, ::testing::Values(StoreKind::Plain, StoreKind::Private),
                         [](const auto& info) { return info.param == StoreKind::Plain ? "Plain" : "Private"; });

// The lease is the lock on the file, not the file's existence: the lock file is still there at the
// end, and a new lease on it is granted all the same.
TEST_P(Leases, OperationLeaseExcludesUntilDropped) {
  platform::async::Runtime runtime;
  const JsonStorage store(root_, GetParam(), runtime.handle());
  const Key key = {"session_writer", "vovi", "ses_1"};
  auto first = store.try_operation_lease(key).get();
  ASSERT_THAT(first, Succeeded());
  const fs::path file = root_ / "session_writer" / "vovi" / "ses_1.running.lock";
  // The umask applies to the plain branch alone, because & binds tighter than the conditional.
  // With a umask of 027 a plain store gives 0640, while a private one must show exactly 0600.
  EXPECT_EQ(mode_of(file), GetParam() == StoreKind::Private ? 0600u : 0644u & ~storage_test::current_umask());
  EXPECT_THAT(store.try_operation_lease(key).get(), FailedWithMessage(kChanged));
  {
    Child other(helper_path(), {"hold-operation-lease", kind_name(GetParam()), root_.string(), "session_writer",
                                "vovi", "ses_1"});
    EXPECT_EQ(other.line(), "busy");
  }
  { auto released = std::move(*first); }
  // The block above moved the lease into a local that ended at its closing brace, and that end
  // released it. The variable first still exists but no longer holds the lock.
  auto again = store.try_operation_lease(key).get();
  EXPECT_THAT(again, Succeeded());
  EXPECT_TRUE(fs::exists(file));
}

// The try on the calling thread takes the same lock file as the pooled try:
// each excludes the other, in this process and in another.
TEST_P(Leases, BlockingTryAndPooledTryExcludeEachOther) {
  platform::async::Runtime runtime;
  const JsonStorage store(root_, GetParam(), runtime.handle());
  const Key key = {"session_writer", "vovi", "ses_1"};
  // The blocking form hands back the result itself, so there is no get() as with the pooled form.
  auto first = store.try_operation_lease_blocking(key);
  ASSERT_THAT(first, Succeeded());
  const fs::path file = root_ / "session_writer" / "vovi" / "ses_1.running.lock";
  EXPECT_EQ(mode_of(file), GetParam() == StoreKind::Private ? 0600u : 0644u & ~storage_test::current_umask());
  EXPECT_THAT(store.try_operation_lease(key).get(), FailedWithMessage(kChanged));
  EXPECT_THAT(store.try_operation_lease_blocking(key), FailedWithMessage(kChanged));
  {
    Child other(helper_path(), {"hold-operation-lease", kind_name(GetParam()), root_.string(), "session_writer",
                                "vovi", "ses_1"});
    EXPECT_EQ(other.line(), "busy");
  }
  { auto released = std::move(*first); }
  // Now the roles are swapped: the pooled try holds the lease and the blocking one is refused.
  auto pooled = store.try_operation_lease(key).get();
  ASSERT_THAT(pooled, Succeeded());
  EXPECT_THAT(store.try_operation_lease_blocking(key), FailedWithMessage(kChanged));
  { auto released = std::move(*pooled); }
  // The lease granted here is a temporary and is released when the statement ends.
  EXPECT_THAT(store.try_operation_lease_blocking(key), Succeeded());
  // A bad key reports its own refusal and not kChanged, so a caller can tell a wrong key from a
  // busy one.
  EXPECT_THAT(store.try_operation_lease_blocking({}), FailedWithMessage("Invalid key: Key cannot be empty"));
  EXPECT_THAT(store.try_operation_lease_blocking({"a", ".."}),
              FailedWithMessage("Invalid key: Invalid key component: .."));
}

TEST_P(Leases, ALeaseHeldByAnotherProcessIsFreedWhenItDies) {
  platform::async::Runtime runtime;
  const JsonStorage store(root_, GetParam(), runtime.handle());
  Child holder(helper_path(), {"hold-operation-lease", kind_name(GetParam()), root_.string(), "job"});
  // The helper must say held before the next try; without this wait the test could get in first
  // and take the lease itself.
  ASSERT_EQ(holder.line(), "held");
  EXPECT_THAT(store.try_operation_lease({"job"}).get(), FailedWithMessage(kChanged));
  holder.kill();
  // There is one try and no retry, so the lock has to be free by the time kill() returns.
  EXPECT_THAT(store.try_operation_lease({"job"}).get(), Succeeded());
}

// Lease descriptors are close-on-exec: a process that dies holding a lease
// frees it even when a child it started lives on.
TEST_P(Leases, AChildOfTheHolderDoesNotKeepTheLease) {
  platform::async::Runtime runtime;
  const JsonStorage store(root_, GetParam(), runtime.handle());
  Child holder(helper_path(), {"lease-and-spawn", kind_name(GetParam()), root_.string(), "job"});
  const auto line = holder.line();
  ASSERT_TRUE(line && line->starts_with("held ")) << line.value_or("(nothing)");
  // The pid follows the five characters of "held ", so "held 4711" gives 4711.
  const pid_t grandchild = std::stoi(line->substr(5));
  holder.kill();
  // The grandchild is still alive at this point, which is the whole test. EXPECT and not ASSERT,
  // because a failed ASSERT would return before the grandchild is killed.
  EXPECT_THAT(store.try_operation_lease({"job"}).get(), Succeeded());
  ::kill(grandchild, SIGKILL);
  ::waitpid(grandchild, nullptr, 0);
}

TEST_P(Leases, WaitingWithNoAttemptsFailsAtOnce) {
  platform::async::Runtime runtime;
  const JsonStorage store(root_, GetParam(), runtime.handle());
  EXPECT_THAT(store.wait_operation_lease({"job"}, 0, milliseconds(10)).get(), FailedWithMessage(kChanged));
  // With zero attempts not even a first try is made. The missing root shows that neither building
  // the store nor the wait created a folder or a lock file.
  EXPECT_FALSE(fs::exists(root_));
}

// The pauses of a waiting lease run on the runtime's clock in a task of their
// own: with a single blocking-pool thread, other storage work still runs.
TEST_P(Leases, WaitingNeverHoldsABlockingPoolThread) {
  // The runtime keeps a pointer to the clock, so the clock is declared first and destroyed last.
  platform::async::ManualClock clock;
  platform::async::Runtime runtime({.max_blocking_threads = 1, .clock = &clock});
  const JsonStorage store(root_, GetParam(), runtime.handle());
  ASSERT_THAT(store.write({"other"}, 1).get(), Succeeded());
  auto held = store.try_operation_lease({"job"}).get();
  ASSERT_THAT(held, Succeeded());

  // The lease stays held throughout, so three attempts mean three pauses of 50 ms, 150 ms on the
  // manual clock, and then failure.
  auto waiting = store.wait_operation_lease({"job"}, 3, milliseconds(50));
  for (int pause = 1; pause <= 3; ++pause) {
    SCOPED_TRACE(pause);
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_FALSE(waiting.is_ready());
    // While the waiter pauses, the only pool thread is free: a read runs...
    auto read = store.read<int>({"other"}).wait(platform::async::CancellationToken::none(),
                                                platform::async::Deadline::after(std::chrono::seconds(30)));
    // There are two layers to check: the outer value says the wait ended in time, the inner one
    // that the read worked. The 30-second deadline turns a starved read into a failed test instead
    // of a hang.
    ASSERT_TRUE(read.has_value());
    ASSERT_THAT(*read, Succeeded());
    // ...and so does a job that keeps it until the pause is over, so that the
    // waiter's next try queues behind it and cannot pause again meanwhile.
    std::promise<void> started;
    std::promise<void> gate;
    auto pinned = runtime.spawn_blocking([&started, opened = gate.get_future()]() mutable {
      started.set_value();
      opened.wait();
      return 0;
    });
    // The job must own the only thread before the clock moves. Otherwise the waiter's next try
    // could run first, fail and sleep again, and the count of sleepers might not be seen at zero.
    started.get_future().wait();
    clock.advance(milliseconds(50));
    ASSERT_TRUE(storage_test::wait_until([&] { return clock.sleepers() == 0; }));
    gate.set_value();
    // Waits for the job to end before this round's promises go out of scope, since the job refers
    // to started.
    ASSERT_TRUE(pinned.get(platform::async::CancellationToken::none()).has_value());
  }
  EXPECT_THAT(waiting.get(), FailedWithMessage(kChanged));
}

TEST_P(Leases, WaitingGetsTheLeaseOnceItIsReleased) {
  platform::async::ManualClock clock;
  platform::async::Runtime runtime({.clock = &clock});
  const JsonStorage store(root_, GetParam(), runtime.handle());
  auto held = store.try_operation_lease({"job"}).get();
  ASSERT_THAT(held, Succeeded());
  auto waiting = store.wait_operation_lease({"job"}, 5, milliseconds(10));
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  // The caller's own cancellation and deadline end its wait as such, not as a
  // storage failure, and the lease wait goes on.
  platform::async::CancellationToken stop;
  stop.cancel();
  auto cancelled = waiting.wait(stop);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error(), platform::async::WaitError::kCancelled);
  // The deadline equals the clock's current time, so it has already been reached and the wait
  // times out without moving the clock and waking the lease wait.
  auto timed_out = waiting.wait(platform::async::CancellationToken::none(),
                                platform::async::Deadline::at(clock, clock.now()));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), platform::async::WaitError::kTimedOut);
  { auto released = std::move(*held); }
  // The release has to come before this step. If the waiter tried while the lease was held, it
  // would sleep again, and with no further advance get() would hang.
  clock.advance(milliseconds(10));
  EXPECT_THAT(waiting.get(), Succeeded());
}

// A foreign process holding a versioned document's lock keeps one pool thread
// waiting in flock; reads go on meanwhile, and the write completes once the
// lock is released.
TEST_P(Leases, VersionedWriteWaitsForTheDocumentLockOfAnotherProcess) {
  platform::async::Runtime runtime;
  const JsonStorage store(root_, GetParam(), runtime.handle());
  // The last argument is the revision the writer expects: 0 for a document that does not exist
  // yet. The write returns the new revision, so this makes 1 and the later write, expecting 1,
  // makes 2.
  ASSERT_THAT(store.write_versioned({"conv"}, 1, 0).get(), Succeeded());
  const fs::path lock = root_ / "conv.lock";
  const std::vector<std::string> args = GetParam() == StoreKind::Private
                                           ? std::vector<std::string>{"hold-lease", root_.string(), lock.string()}
                                           : std::vector<std::string>{"hold-flock", lock.string()};
  Child holder(helper_path(), args);
  ASSERT_EQ(holder.line(), "held");

  auto writing = store.write_versioned({"conv"}, 2, 1);
  // Reads do not take the document lock: they return revision 1 while the write is still queued
  // behind the other process.
  for (int i = 0; i < 4; ++i) {
    auto read = store.read_versioned<int>({"conv"}).get();
    ASSERT_THAT(read, Succeeded());
    EXPECT_EQ((*read)->revision, 1u);
  }
  EXPECT_FALSE(writing.is_ready());
  holder.write_line("release");
  EXPECT_EQ(holder.wait(), 0);
  auto written = writing.get();
  ASSERT_THAT(written, Succeeded());
  EXPECT_EQ(*written, 2u);
}

// This lease locks profile.lock, the same file a versioned write of that document locks, unlike an
// operation lease with its running.lock. That is why it holds versioned writers back.
TEST(PrivateJsonLease, ExcludesOtherHoldersAndVersionedWriters) {
  platform::async::Runtime runtime;
  TempDir temp;
  const JsonStorage store(temp / "store", StoreKind::Private, runtime.handle());
  auto lease = store.try_private_json_lease_blocking({"profile"});
  ASSERT_THAT(lease, Succeeded());
  EXPECT_EQ(mode_of(temp / "store" / "profile.lock"), 0600u);
  EXPECT_THAT(store.try_private_json_lease_blocking({"profile"}), FailedWithMessage(kChanged));
  // A zero time-out still tries once.
  EXPECT_THAT(store.wait_private_json_lease_blocking({"profile"}, std::chrono::nanoseconds(0)),
              FailedWithMessage(kChanged));
  // The time-out is checked apart from the lock: the lease is still held here, yet the answer is
  // the time-out refusal and not kChanged.
  EXPECT_THAT(store.wait_private_json_lease_blocking({"profile"}, std::chrono::nanoseconds::max()),
              FailedWithMessage("Invalid key: Invalid private lease timeout"));

  // A versioned writer on another thread waits for the lease.
  std::optional<Pending<std::uint64_t>> writing;
  // A write begun on the lease holder's own thread is an error in debug builds, so another thread
  // begins it. join() waits only for the write to be started; the write itself can finish only
  // after the release below.
  std::thread([&] { writing.emplace(store.write_versioned({"profile"}, 1, 0)); }).join();
  { auto released = std::move(*lease); }
  EXPECT_THAT(writing->get(), Succeeded());

  auto free = store.wait_private_json_lease_blocking({"profile"}, std::chrono::nanoseconds(0));
  EXPECT_THAT(free, Succeeded());
  EXPECT_THAT(store.try_private_json_lease_blocking({"a", ".."}),
              FailedWithMessage("Invalid key: Invalid key component: .."));
}

// The wait polls on the runtime's clock: a manual clock drives it through its
// time-out, a release and a cancellation without any real waiting.
TEST(PrivateJsonLease, TheWaitRunsOnTheRuntimesClock) {
  enum class Then { kTimeOut, kRelease, kCancel };
  const struct {
    std::string_view name;
    Then then;
    bool leased;
  } cases[] = {
      {"the time-out passes", Then::kTimeOut, false},
      {"the holder lets go", Then::kRelease, true},
      {"the caller cancels", Then::kCancel, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::async::ManualClock clock;
    platform::async::Runtime runtime({.clock = &clock});
    TempDir temp;
    const JsonStorage store(temp / "store", StoreKind::Private, runtime.handle());
    auto held = store.try_private_json_lease_blocking({"profile"});
    ASSERT_THAT(held, Succeeded());
    platform::async::CancellationToken token;
    // The wait blocks its caller, so it runs on a thread of its own while this one moves the
    // clock.
    auto waiting = std::async(std::launch::async, [&] {
      return store.wait_private_json_lease_blocking({"profile"}, std::chrono::seconds(2), token);
    });
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "it waits for the clock";
    switch (c.then) {
      case Then::kTimeOut:
        // One step as long as the whole time-out, so the waiter wakes with no time left.
        clock.advance(std::chrono::seconds(2));
        break;
      case Then::kRelease:
        // The lease is gone before the clock moves, so the waiter's next try
        // finds it free; otherwise it could try first and sleep again.
        { auto released = std::move(*held); }
        held = fail(StorageError::concurrent_modification());
        // 25 ms is far below the two-second time-out, so success here must come from a poll along
        // the way. The step must cover at least one polling pause, or the waiter would sleep on.
        clock.advance(std::chrono::milliseconds(25));
        break;
      case Then::kCancel:
        // The clock stands still in this case, so the cancellation alone has to wake the sleeper.
        token.cancel();
        break;
    }
    auto got = waiting.get();
    if (c.leased) {
      EXPECT_THAT(got, Succeeded());
    } else {
      // A time-out and a cancellation both end as kChanged here, whereas waiting on a Pending
      // reports them as a WaitError.
      EXPECT_THAT(got, FailedWithMessage(kChanged));
    }
  }
}

TEST(PrivateJsonLease, AVersionedWriteUnderOnesOwnLeaseIsCaughtInDebugBuilds) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds only";
#else
  platform::async::Runtime runtime;
  TempDir temp;
  const JsonStorage store(temp / "store", StoreKind::Private, runtime.handle());
  auto lease = store.try_private_json_lease_blocking({"profile"});
  ASSERT_THAT(lease, Succeeded());
  // The write needs the lock this very thread holds, so without the debug check get() would wait
  // for a release that cannot come. That is also why release builds skip the test.
  auto written = store.write_versioned({"profile"}, 1, 0).get();
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), StorageError::Kind::LockPoisoned);
  EXPECT_FALSE(fs::exists(temp / "store" / "profile.json"));
#endif
}

}  // namespace
}  // namespace brenvik_storage::json
