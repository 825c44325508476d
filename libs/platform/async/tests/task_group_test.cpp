// Task groups: the first failure cancels the rest, every task is joined
// (also one that ignores its token), and groups nest.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "platform/async/notify.hpp"
#include "platform/async/runtime.hpp"
#include "platform/async/task_group.hpp"

#include "guard.hpp"
#include "platform/log/log.hpp"

namespace platform::async {
namespace {

using namespace std::chrono_literals;


// The `why` text comes back through the join error's optional `error`, which holds a value when a
// task returned a `Failed`.
struct Failed {
  std::string why;
};
using Group = TaskGroup<Failed>;
using Kind = TaskGroupError<Failed>::Kind;
using Outcome = tl::expected<void, Failed>;

// A task that waits for its token and counts how it ended.
auto waits_for_cancel(std::atomic<int>& cancelled) {
  // The task keeps a reference to the counter, so the counter must be declared before the group
  // and outlive it.
  return [&cancelled](const CancellationToken& token) -> Outcome {
    // The guard bounds the wait: a token that is never cancelled ends the task with an error and
    // leaves the counter short, rather than blocking the join forever.
    if (!token.cancelled(Deadline::after(kGuard))) return tl::unexpected(Failed{"never cancelled"});
    ++cancelled;
    return tl::unexpected(Failed{"cancelled"});  // a later failure: dropped
  };
}

TEST(TaskGroup, FirstFailureCancelsTheSiblingsAndIsWhatJoinGives) {
  const struct {
    std::string_view name;
    bool throws;
    Kind kind;
    // A panic's message ends with the exception's text; a returned error's message names only the
    // task, so "bad input" is looked up separately below.
    std::string message;
  } cases[] = {
      {"a task returns its error", false, Kind::kFailed, "Task failed: fails"},
      {"a task throws", true, Kind::kPanicked, "Task panicked: fails: disk on fire"},
  };
  platform::log::Capture capture;  // the panic is logged
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime;
    std::atomic<int> cancelled{0};
    Group group(runtime.handle());
    group.spawn("sibling 1", waits_for_cancel(cancelled));
    group.spawn("sibling 2", waits_for_cancel(cancelled));
    group.spawn("fails", [throws = c.throws]() -> Outcome {
      if (throws) throw std::runtime_error("disk on fire");
      return tl::unexpected(Failed{"bad input"});
    });
    auto joined = group.join(kNoCancel, Deadline::after(kGuard));
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, c.kind);
    EXPECT_EQ(joined.error().task, "fails");
    EXPECT_EQ(joined.error().message(), c.message);
    // Only a returned error has a `Failed` to read; a thrown exception made none.
    if (c.kind == Kind::kFailed) {
      EXPECT_EQ(joined.error().error->why, "bad input");
    }
    // The count can be read without further waiting because the join returns only after both
    // siblings have ended, although the failure came first.
    EXPECT_EQ(cancelled.load(), 2) << "both siblings saw their tokens cancelled and were joined";
    EXPECT_TRUE(group.token().is_cancelled());
    // The failure stays the group's outcome.
    EXPECT_EQ(group.join(kNoCancel).error().task, "fails");
  }
}

TEST(TaskGroup, SuccessWhenEveryTaskSucceedsIncludingOnesSpawnedByATask) {
  Runtime runtime;
  std::atomic<int> ran{0};
  Group group(runtime.handle());
  for (int i = 0; i < 4; ++i) {
    // Each worker spawns into the group it runs in, possibly while the join is already waiting, so
    // the join must also cover tasks added late. Four workers and the four tasks they spawn each
    // add one, which gives 8.
    group.spawn("worker", [&group, &ran](const CancellationToken&) -> Outcome {
      group.spawn("spawned by a task", [&ran] { ++ran; });
      ++ran;
      return {};
    });
  }
  EXPECT_TRUE(group.join(kNoCancel, Deadline::after(kGuard)).has_value());
  EXPECT_EQ(ran.load(), 8);
  EXPECT_FALSE(group.token().is_cancelled());
}

TEST(TaskGroup, ATaskThatIgnoresItsTokenIsStillWaitedFor) {
  // The straggler waits for `release`, which is sent only once the group is
  // cancelled; whoever leaves the group must then see it finished.
  const struct {
    std::string_view name;
    bool join_first;
  } cases[] = {
      {"join after the first failure", true},
      {"leaving the scope without a join", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime runtime;
    // These outlive the group's scope below, since the straggler and the releaser refer to them
    // until they end.
    Notify release;
    std::atomic<bool> straggler_done{false};
    std::thread releaser;
    {
      Group group(runtime.handle());
      // The releaser is a plain thread outside the group, so the group does not wait for it. It
      // turns the cancellation of the group's token into the notification that the straggler
      // needs.
      releaser = std::thread([&release, cancelled = group.token()] {
        if (cancelled.cancelled(Deadline::after(kGuard))) release.notify_one();
      });
      group.spawn("ignores its token", [&] {
        (void)release.notified(kNoCancel, Deadline::after(kGuard));
        straggler_done = true;
      });
      if (c.join_first) {
        // A join whose deadline passes leaves the task running.
        ManualClock clock;
        // The manual clock is never advanced, so a deadline at its current time has already passed
        // and the join gives up while the straggler still runs.
        auto early = group.join(kNoCancel, Deadline::at(clock, clock.now()));
        ASSERT_FALSE(early.has_value());
        EXPECT_EQ(early.error().kind, Kind::kTimedOut);
        CancellationToken stop;
        stop.cancel();
        // A cancelled token given to `join` ends only that wait. Neither this result nor the
        // timeout becomes the group's outcome, as the join after the real failure shows.
        EXPECT_EQ(group.join(stop).error().kind, Kind::kCancelled);

        // This failure sets off the chain: the group's token is cancelled, the releaser notifies,
        // the straggler finishes, and only then can the join return.
        group.spawn("fails", []() -> Outcome { return tl::unexpected(Failed{"no"}); });
        auto joined = group.join(kNoCancel, Deadline::after(kGuard));
        ASSERT_FALSE(joined.has_value());
        EXPECT_EQ(joined.error().task, "fails");
        EXPECT_TRUE(straggler_done.load());
      }
    }
    // Without a join no task has failed, so leaving the scope must itself cancel the token and
    // then wait for the straggler.
    EXPECT_TRUE(straggler_done.load());
    releaser.join();
  }
}

TEST(TaskGroup, NestedGroupsCancelDownAndFailUp) {
  Runtime runtime;
  auto handle = runtime.handle();

  // Cancelling the outer group's parent reaches the inner group's tasks, and
  // the inner group ends before the task that owns it.
  CancellationToken turn;
  std::atomic<int> inner_cancelled{0};
  {
    Group outer(handle, turn);
    for (int i = 0; i < 2; ++i) {
      // The inner group takes the owner's token as its parent, which is how a cancellation of
      // `turn` travels through the outer group down to the leaves.
      outer.spawn("owner", [&inner_cancelled, handle](const CancellationToken& token) -> Outcome {
        std::atomic<int> open{0};
        Group inner(handle, token);
        for (int j = 0; j < 2; ++j) {
          // Counted before the spawn, so that a leaf that ends at once cannot decrement first.
          ++open;
          // A leaf returns nothing, so ending on cancellation counts as success; both the inner
          // and the outer join therefore succeed.
          inner.spawn("leaf", [&](const CancellationToken& leaf) {
            if (leaf.cancelled(Deadline::after(kGuard))) ++inner_cancelled;
            --open;
          });
        }
        // Waits with `kNoCancel`, not the owner's token: that token gets cancelled, and the join
        // would then give up before the leaves had ended.
        if (!inner.join(kNoCancel, Deadline::after(kGuard))) return tl::unexpected(Failed{"inner join"});
        if (open.load() != 0) return tl::unexpected(Failed{"inner tasks outlived their join"});
        return {};
      });
    }
    // An owner may start only after this point. Its leaves must still run and find their tokens
    // cancelled for the count to reach 4, two owners with two leaves each.
    turn.cancel();
    EXPECT_TRUE(outer.join(kNoCancel, Deadline::after(kGuard)).has_value());
  }
  EXPECT_EQ(inner_cancelled.load(), 4);

  // An inner failure becomes the owner's failure, which cancels the outer group.
  std::atomic<int> outer_cancelled{0};
  Group outer(handle);
  outer.spawn("sibling", waits_for_cancel(outer_cancelled));
  outer.spawn("owner", [handle](const CancellationToken& token) -> Outcome {
    Group inner(handle, token);
    inner.spawn("leaf", []() -> Outcome { return tl::unexpected(Failed{"leaf broke"}); });
    auto joined = inner.join(kNoCancel, Deadline::after(kGuard));
    // A join error without a `Failed`, such as a timeout, would give "inner: ?" here.
    if (!joined) return tl::unexpected(Failed{"inner: " + joined.error().error.value_or(Failed{"?"}).why});
    return {};
  });
  auto joined = outer.join(kNoCancel, Deadline::after(kGuard));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().task, "owner");
  EXPECT_EQ(joined.error().error->why, "inner: leaf broke");
  EXPECT_EQ(outer_cancelled.load(), 1);
}

}  // namespace
}  // namespace platform::async
