// Tasks, the blocking pool, shutdown, panics, task context and the main
// thread seam.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/async/main_thread.hpp"
#include "platform/async/notify.hpp"
#include "platform/async/oneshot.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/semaphore.hpp"
#include "platform/async/task_context.hpp"

#include "guard.hpp"
#include "platform/log/log.hpp"
#include "platform/log/span.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;


// Runs the runtime end to end: spawned tasks and blocking jobs, cancellation, shutdown, values
// carried between threads, and a queue of work drained by the test thread. Work starts through
// spawn or spawn_blocking, and its outcome comes back through join or get as a value or a
// JoinError. Where a test needs a task to be at a known point, it uses a Notify, a semaphore or a
// manual clock instead of sleeping. Many waits carry a kGuard deadline, so a lost wake-up fails
// the test instead of hanging it.
TEST(Runtime, TaskResultJoinAndAbort) {
  Runtime runtime;
  auto answer = runtime.spawn("answer", [](const CancellationToken&) { return 42; });
  EXPECT_EQ(answer.name(), "answer");
  EXPECT_EQ(answer.join(kNoCancel, Deadline::after(kGuard)).value(), 42);
  EXPECT_TRUE(answer.is_finished());
  // The first join took the result out of the task, so a second one gets kTaken and not 42 again.
  EXPECT_EQ(answer.join(kNoCancel).error().kind, JoinError::Kind::kTaken);

  auto waits = runtime.spawn("waits for abort", [](const CancellationToken& token) {
    // cancelled() has a value if the token was cancelled and an error if the guard ran out first,
    // so the string tells which of the two ended the wait.
    return token.cancelled(Deadline::after(kGuard)).has_value() ? std::string("stopped") : std::string("timed out");
  });
  EXPECT_FALSE(waits.is_finished());
  // Abort works through the token: the task function still returns normally, so join yields its
  // string and not an error.
  waits.abort();
  EXPECT_EQ(waits.join(kNoCancel, Deadline::after(kGuard)).value(), "stopped");
}

TEST(Runtime, DroppingTheHandleDoesNotStopTheTask) {
  Runtime runtime;
  Notify go;
  auto [done_tx, done_rx] = oneshot::channel<std::string>();
  {
    // The closure owns the sender. If dropping the handle cancelled the token, notified would
    // fail, the sender would go unused, and recv below would have no value.
    auto handle = runtime.spawn("detached", [&go, tx = std::move(done_tx)](const CancellationToken& token) mutable {
      if (go.notified(token, Deadline::after(kGuard))) (void)tx.send("ran to the end");
    });
  }  // handle dropped while the task waits
  // The task may not be waiting yet. Notify then stores the notification as a permit, so either
  // order works.
  go.notify_one();
  EXPECT_EQ(done_rx.recv(kNoCancel, Deadline::after(kGuard)).value(), "ran to the end");
}

TEST(Runtime, ParentTokenCancelsTheTask) {
  Runtime runtime;
  CancellationToken parent;
  auto task = runtime.spawn("child", parent, [](const CancellationToken& token) {
    return token.cancelled(Deadline::after(kGuard)).has_value();
  });
  // This may run before the task has started. A cancelled token stays cancelled, so the task still
  // sees it.
  parent.cancel();
  EXPECT_TRUE(task.join(kNoCancel).value());
}

TEST(Runtime, ExceptionIsLoggedWithTheTaskNameAndSurfacedToTheJoiner) {
  platform::log::Capture capture;
  Runtime runtime;
  // The return type is spelled out because a lambda that only throws would otherwise be deduced as
  // void.
  auto task = runtime.spawn("summariser", []() -> int { throw std::runtime_error("disk on fire"); });
  auto joined = task.join(kNoCancel, Deadline::after(kGuard));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().kind, JoinError::Kind::kPanicked);
  EXPECT_EQ(joined.error().message(), "Task panicked: summariser: disk on fire");

  // An int has no what() text, so this covers exceptions that do not derive from std::exception,
  // and the blocking pool as well.
  auto job = runtime.spawn_blocking("index", [] { throw 7; });
  EXPECT_EQ(job.get(kNoCancel, Deadline::after(kGuard)).error().kind, JoinError::Kind::kPanicked);

  auto records = capture.records();
  // Both failures log the same message, so only the "task" field tells them apart. It is tested
  // before it is dereferenced because a record may lack it.
  auto logged = [&](std::string_view name) {
    for (const auto& r : records) {
      if (r.message == "Task panicked" && r.field("task") && *r.field("task") == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(logged("summariser"));
  EXPECT_TRUE(logged("index"));
  // The runtime still works after a panic.
  EXPECT_EQ(runtime.spawn_blocking([] { return 1; }).get(kNoCancel).value(), 1);
}

TEST(BlockingPool, JobsWaitingOnFurtherJobsDoNotDeadlock) {
  constexpr int kJobs = 48;
  Runtime runtime;
  auto handle = runtime.handle();
  std::vector<Future<int>> outer;
  for (int i = 0; i < kJobs; ++i) {
    // Each outer job keeps its thread while it waits for an inner job. If the pool stopped at 48
    // threads, outer jobs could hold all of them and no inner job would ever run.
    outer.push_back(runtime.spawn_blocking([handle, i]() mutable {
      auto inner = handle.spawn_blocking([i] { return i * 2; });
      // A failed wait becomes -1, which never equals i * 2 for these non-negative i, so it shows
      // up as a mismatch below.
      return inner.get(CancellationToken::none(), Deadline::after(kGuard)).value_or(-1);
    }));
  }
  for (int i = 0; i < kJobs; ++i) EXPECT_EQ(outer[i].get(kNoCancel, Deadline::after(kGuard)).value(), i * 2);
}

TEST(BlockingPool, GrowsUntilEveryWaitingJobHasAThread) {
  // Every job waits until all of them run at once: only a pool that starts a
  // thread for each queued job gets there.
  constexpr std::size_t kJobs = 32;
  Runtime runtime;
  // It starts empty, so 32 permits exist only after all 32 jobs have added theirs. With 31 threads
  // the count would stop at 31 and the acquires would time out.
  Semaphore arrived(0);
  std::vector<Future<bool>> jobs;
  for (std::size_t i = 0; i < kJobs; ++i) {
    jobs.push_back(runtime.spawn_blocking([&arrived] {
      arrived.add_permits(1);
      // All arrived once kJobs permits exist at the same time.
      auto all = arrived.acquire_many(kJobs, CancellationToken::none(), Deadline::after(kGuard));
      if (!all) return false;
      return true;  // the permits go back for the next job
    }));
  }
  for (auto& job : jobs) EXPECT_TRUE(job.get(kNoCancel, Deadline::after(kGuard)).value());
}

TEST(BlockingPool, CeilingQueuesJobsBeyondIt) {
  RuntimeOptions options;
  options.max_blocking_threads = 2;
  Runtime runtime(options);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<Future<void>> jobs;
  for (int i = 0; i < 8; ++i) {
    jobs.push_back(runtime.spawn_blocking([&] {
      int now = ++running;
      int seen = most.load();
      // Raises the recorded maximum without a lock. A failed exchange reloads seen: with now = 2
      // and seen = 1, if another job stores 2 first, seen becomes 2 and the loop ends.
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      // Stretches the time a job counts as running, which gives overlapping jobs a chance to be
      // counted.
      std::this_thread::yield();
      --running;
    }));
  }
  for (auto& job : jobs) EXPECT_TRUE(job.get(kNoCancel, Deadline::after(kGuard)).has_value());
  // An upper bound and not an equality, since the scheduler may never overlap two jobs.
  EXPECT_LE(most.load(), 2);
}

TEST(Runtime, ShutdownCancelsTasksAndReportsWhatDidNotEnd) {
  ManualClock clock;
  Runtime runtime;
  // One stored permit each: the job may not have started waiting when it is released.
  Notify release_stubborn;
  Notify release_job;
  auto cooperative = runtime.spawn("cooperative", [](const CancellationToken& token) {
    return token.cancelled().has_value();
  });
  auto stubborn = runtime.spawn("stubborn", [&] {
    // Ignores its token: only the test ends it.
    (void)release_stubborn.notified(CancellationToken::none(), Deadline::after(kGuard));
  });
  auto blocking = runtime.spawn_blocking("slow job", [&] {
    (void)release_job.notified(CancellationToken::none(), Deadline::after(kGuard));
  });

  // Shutdown blocks until the work ends or the deadline passes, so it runs on another thread while
  // this one moves the clock.
  auto report = std::async(std::launch::async, [&] { return runtime.shutdown(Deadline::after(clock, 5s)); });
  // Nothing but shutdown cancels this task, so its end proves that the cancellation arrived. It
  // also finishes before the deadline can pass.
  EXPECT_TRUE(cooperative.join(kNoCancel, Deadline::after(kGuard)).value());
  // The deadline is computed on the other thread. Advancing before it exists would put it at 10s
  // on a clock that stops at 5s, and shutdown would never time out.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  ShutdownReport got = report.get();
  EXPECT_FALSE(got.complete());
  EXPECT_EQ(got.unfinished_tasks, std::vector<std::string>{"stubborn"});
  EXPECT_EQ(got.unfinished_jobs, std::vector<std::string>{"slow job"});

  // After shutdown the runtime refuses work.
  EXPECT_TRUE(runtime.handle().is_shut_down());
  // Refused work still returns a handle; the refusal shows only when the handle is joined.
  EXPECT_EQ(runtime.spawn("late", [] {}).join(kNoCancel).error().kind, JoinError::Kind::kRejected);
  EXPECT_EQ(runtime.spawn_blocking([] { return 1; }).get(kNoCancel).error().kind, JoinError::Kind::kRejected);

  // Left running, the work still ends on its own and reports its outcome.
  release_stubborn.notify_one();
  release_job.notify_one();
  // Both pieces of work refer to the notifies on this stack, so they must end before the test
  // returns.
  EXPECT_TRUE(stubborn.join(kNoCancel, Deadline::after(kGuard)).has_value());
  EXPECT_TRUE(blocking.get(kNoCancel, Deadline::after(kGuard)).has_value());
}

TEST(Runtime, ShutdownOfCooperativeWorkIsComplete) {
  Runtime runtime;
  std::vector<JoinHandle<void>> tasks;
  for (int i = 0; i < 8; ++i) {
    tasks.push_back(runtime.spawn("worker " + std::to_string(i), [](const CancellationToken& token) {
      (void)token.cancelled();
    }));
  }
  // No task is aborted or released beforehand: the cancellation sent by shutdown is the only thing
  // that ends these waits.
  EXPECT_TRUE(runtime.shutdown(Deadline::after(kGuard)).complete());
}

// A key shared by the tests below. Its value exists only inside scope, and get returns null
// outside one.
inline const TaskLocal<std::string> kOperation;

TEST(TaskContext, ValuesAreSeenInScopeAndHandedOverOnlyExplicitly) {
  Runtime runtime;
  EXPECT_EQ(kOperation.get(), nullptr);
  kOperation.scope("turn 7", [&] {
    ASSERT_NE(kOperation.get(), nullptr);
    EXPECT_EQ(*kOperation.get(), "turn 7");

    // Nested scopes shadow and restore.
    kOperation.scope("inner", [] { EXPECT_EQ(*kOperation.get(), "inner"); });
    EXPECT_EQ(*kOperation.get(), "turn 7");

    // Reads the key on whichever thread runs it, and returns a copy because the pointer is only
    // good while the scope lasts.
    auto seen = [] { return kOperation.get() ? *kOperation.get() : std::string("none"); };
    EXPECT_EQ(runtime.spawn("not inherited", seen).join(kNoCancel).value(), "none");
    EXPECT_EQ(runtime.spawn_blocking(seen).get(kNoCancel).value(), "none");
    // Captures what is in scope at this moment; bind wraps a callable so that it runs with those
    // values on the other thread.
    auto context = TaskContext::current();
    EXPECT_EQ(runtime.spawn_blocking(context.bind(seen)).get(kNoCancel).value(), "turn 7");
    EXPECT_EQ(runtime.spawn("handed over", context.bind(seen)).join(kNoCancel).value(), "turn 7");
  });
  EXPECT_EQ(kOperation.get(), nullptr);

  // A pool thread that ran bound work starts the next job empty again.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(runtime.spawn_blocking([] { return kOperation.get() == nullptr; }).get(kNoCancel).value(), true);
  }
}

TEST(TaskContext, CarriesTheCurrentLogSpanIntoBoundWorkOnly) {
  Runtime runtime;
  platform::log::Capture capture;
  auto span = platform::log::Span::open(platform::log::Level::kInfo, "t", "turn", {});
  auto log_here = [](const char* message) { platform::log::Logger("t").info(message); };
  {
    // Opening the span did not make it current; entering does, until this guard goes at the end of
    // the block.
    auto entered = span.enter();
    auto context = TaskContext::current();
    EXPECT_TRUE(runtime.spawn_blocking(context.bind([&] { log_here("bound"); })).get(kNoCancel).has_value());
    EXPECT_TRUE(runtime.spawn_blocking([&] { log_here("unbound"); }).get(kNoCancel).has_value());
    // Setting a task local keeps the current span, so this record still belongs to it.
    kOperation.scope("scoped", [&] { log_here("scoped"); });
  }
  // The pool thread that ran bound work is back to no span.
  EXPECT_TRUE(runtime.spawn_blocking([&] { log_here("after"); }).get(kNoCancel).has_value());
  log_here("outside");

  std::map<std::string, std::uint64_t> owner;
  // Each message is logged once, so no entry overwrites another. A span of 0 means the record was
  // logged outside any span.
  for (const auto& record : capture.records()) owner[record.message] = record.span;
  EXPECT_EQ(owner.at("bound"), span.data()->id());
  EXPECT_EQ(owner.at("scoped"), span.data()->id());
  EXPECT_EQ(owner.at("unbound"), 0u);
  EXPECT_EQ(owner.at("after"), 0u);
  EXPECT_EQ(owner.at("outside"), 0u);
}

TEST(TaskContext, ScopeRestoresWhenTheScopedCallThrows) {
  EXPECT_THROW(kOperation.scope("x", []() -> int { throw std::runtime_error("no"); }), std::runtime_error);
  EXPECT_EQ(kOperation.get(), nullptr);
}

TEST(MainThread, PostedWorkRunsOnTheMainThreadInOrder) {
  TestMainThread main_thread;
  Runtime runtime;
  std::vector<int> order;
  std::atomic<bool> all_on_main{true};
  auto poster = runtime.spawn("poster", [&] {
    EXPECT_FALSE(main_thread.is_current());
    for (int i = 0; i < 3; ++i) {
      // i is captured by value because the loop moves on before the work runs. order needs no
      // lock: posted work runs on the thread that also checks it.
      main_thread.post([&, i] {
        if (!main_thread.is_current()) all_on_main = false;
        order.push_back(i);
      });
    }
  });
  ASSERT_TRUE(main_thread.run_until([&] { return order.size() == 3; }, kNoCancel, Deadline::after(kGuard)));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(all_on_main);
  EXPECT_TRUE(main_thread.is_current());

  main_thread.post([&] { main_thread.post([&] { order.push_back(4); }); });
  // The outer item posts another while the queue is being drained, and that one runs in the same
  // call, which makes two.
  EXPECT_EQ(main_thread.run_pending(), 2u);
  EXPECT_EQ(order.back(), 4);

  main_thread.stop();
  // Work posted after stop is dropped, not queued, and run_one reports kClosed at once instead of
  // waiting for more.
  main_thread.post([&] { order.push_back(99); });
  EXPECT_EQ(main_thread.pending(), 0u);
  EXPECT_EQ(main_thread.run_one(kNoCancel).error(), WaitError::kClosed);
  poster.join(kNoCancel);
}

}  // namespace
}  // namespace platform::async
