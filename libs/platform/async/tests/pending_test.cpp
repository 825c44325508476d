// A pending outcome: the value, the caller's cancellation and deadline as
// such, and the component's own failure for work that did not complete.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/async/notify.hpp"
#include "platform/async/pending.hpp"
#include "platform/async/runtime.hpp"

#include "guard.hpp"
#include "platform/log/log.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;


// A component's result and its failure for work that did not complete.
using Result = tl::expected<int, std::string>;
// Passed to each pending outcome to turn a runtime failure into the component's own error; the
// prefix shows in the tests that a message came this way.
Result incomplete(const JoinError& error) { return tl::unexpected("incomplete: " + error.message()); }
Result failed(const std::string& text) { return tl::unexpected(text); }

TEST(Pending, TheCallersWaitEndsAsSuchAndTheWorkGoesOn) {
  Runtime runtime;
  ManualClock clock;
  Notify release;
  // The work blocks until notified, which keeps the outcome unready while the caller's waits below
  // end early.
  Pending<Result> pending(runtime.spawn_blocking([&release]() -> Result {
                            if (!release.notified(kNoCancel, Deadline::after(kGuard))) return failed("guard");
                            return 7;
                          }),
                          incomplete);

  CancellationToken stop;
  stop.cancel();
  EXPECT_EQ(pending.wait(stop).error(), WaitError::kCancelled);
  // A deadline equal to the clock's present time has already passed, so the wait times out
  // although the clock never moves.
  EXPECT_EQ(pending.wait(kNoCancel, Deadline::at(clock, clock.now())).error(), WaitError::kTimedOut);
  EXPECT_FALSE(pending.is_ready());

  release.notify_one();
  // Neither early wait took the outcome, so the 7 is still there; taking it is what makes the
  // second get() fail.
  EXPECT_EQ(pending.get(), Result(7));
  EXPECT_EQ(pending.get(), failed("incomplete: The outcome was already taken"));
}

TEST(Pending, WorkThatDidNotCompleteIsTheComponentsFailure) {
  platform::log::Capture capture;  // the panic is logged
  Runtime runtime;
  Pending<Result> threw(runtime.spawn_blocking("index", []() -> Result { throw std::runtime_error("disk on fire"); }),
                        incomplete);
  // The name given to the spawn appears in the message between the panic prefix and the
  // exception's text.
  EXPECT_EQ(threw.get(), failed("incomplete: Task panicked: index: disk on fire"));

  Pending<Result> task(runtime.spawn("task", [](const CancellationToken&) -> Result { return 3; }), incomplete);
  auto joined = task.wait(kNoCancel, Deadline::after(kGuard));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*joined, Result(3));

  (void)runtime.shutdown(Deadline::after(kGuard));
  // Spawning after shutdown still returns a future; the refusal only shows as the outcome.
  Pending<Result> refused(runtime.spawn_blocking([]() -> Result { return 1; }), incomplete);
  EXPECT_EQ(refused.get(), failed("incomplete: The runtime is shut down"));
}

TEST(Pending, ReadyAndMapped) {
  auto ready = Pending<Result>::ready(5, incomplete);
  EXPECT_TRUE(ready.is_ready());
  // The mapping receives failures too and has to pass them on unchanged; dereferencing the result
  // without the check would be wrong for an error.
  auto doubled = std::move(ready).then([](Result r) { return r ? Result(*r * 2) : r; });
  EXPECT_EQ(doubled.get(), Result(10));
  EXPECT_EQ(doubled.get(), failed("incomplete: The outcome was already taken"))
      << "taken twice: the inner failure passes through the mapping";

  // A mapped wait that ends early ends as such, and the outcome stays.
  Runtime runtime;
  Notify release;
  auto slow = Pending<Result>(runtime.spawn_blocking([&release]() -> Result {
                                (void)release.notified(kNoCancel, Deadline::after(kGuard));
                                return 1;
                              }),
                              incomplete)
                  .then([](Result r) { return r ? Result(*r + 1) : r; });
  CancellationToken stop;
  stop.cancel();
  EXPECT_EQ(slow.wait(stop).error(), WaitError::kCancelled);
  release.notify_one();
  // The work returns 1 and the mapping adds 1, once, even though an earlier wait on the same
  // outcome was cancelled.
  EXPECT_EQ(slow.get(), Result(2));
}

}  // namespace
}  // namespace platform::async
