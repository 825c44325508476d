// A call bounded on the calling thread: how a race between the stop, the
// answer and the deadline is settled, one timer serving calls one after
// another and one inside another, a call that throws, a runtime shut down
// before or during the call, and the empty task context the call runs in.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/async/task_context.hpp>

#include "../src/bounded.hpp"

namespace ostrel_vovi_memory_tools::bounded {
namespace {

using platform::async::CancellationToken;
using platform::async::Deadline;
using platform::async::ManualClock;
using platform::async::Runtime;
using platform::async::RuntimeOptions;

constexpr std::chrono::seconds kLimit{300};

// A runtime on a manual clock, so that the deadline passes only when told.
struct Timed {
  ManualClock clock;
  Runtime runtime{RuntimeOptions{512, std::chrono::seconds{10}, &clock}};
  platform::async::RuntimeHandle handle = runtime.handle();
  DeadlineTimer timer{handle};
  CancellationToken stop;

  Deadline deadline() const { return Deadline::after(clock, kLimit); }
};

TEST(Bounded, TheStopThenTheAnswerThenTheDeadline) {
  struct Case {
    std::string_view name;
    // Runs as the call; its answer.
    std::function<int(Timed&, const CancellationToken&)> call;
    Ended ended;
    bool token_cancelled;  // what the call's token said when it returned
  };
  const Case cases[] = {
      {"an answer before anything else", [](Timed&, const CancellationToken&) { return 7; }, Ended::kAnswered, false},
      {"a stop while the call waits",
       [](Timed& t, const CancellationToken& token) {
         t.stop.cancel();
         (void)token.cancelled();
         return 7;
       },
       Ended::kStopped, true},
      {"a stop that came with an answer",
       [](Timed& t, const CancellationToken&) {
         t.stop.cancel();
         return 7;
       },
       Ended::kStopped, true},
      {"the deadline, then an answer",
       [](Timed& t, const CancellationToken& token) {
         EXPECT_TRUE(t.clock.wait_for_sleepers(1));
         t.clock.advance(kLimit);
         (void)token.cancelled();
         return 7;
       },
       Ended::kTimedOut, true},
      {"an answer just before the deadline",
       [](Timed& t, const CancellationToken&) {
         EXPECT_TRUE(t.clock.wait_for_sleepers(1));
         t.clock.advance(kLimit - std::chrono::seconds{1});
         return 7;
       },
       Ended::kAnswered, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Timed t;
    bool cancelled_at_return = false;
    auto bounded = run(t.timer, "memory.tool", t.stop, t.deadline(), [&](const CancellationToken& token) {
      const int answer = c.call(t, token);
      cancelled_at_return = token.is_cancelled();
      return answer;
    });
    EXPECT_EQ(bounded.ended, c.ended);
    ASSERT_TRUE(bounded.answer);
    EXPECT_EQ(*bounded.answer, 7);
    EXPECT_EQ(cancelled_at_return, c.token_cancelled);
  }
}

TEST(Bounded, OneTimerKeepsEachCallsOwnDeadline) {
  Timed t;
  // The first call leaves the timer asleep until its deadline; the next one,
  // due sooner, still ends at its own, while a call inside it that is due
  // later runs on untouched.
  auto first = run(t.timer, "memory.tool", t.stop, t.deadline(), [&](const CancellationToken&) {
    EXPECT_TRUE(t.clock.wait_for_sleepers(1));
    return 1;
  });
  EXPECT_EQ(first.ended, Ended::kAnswered);
  const Deadline soon = Deadline::after(t.clock, std::chrono::seconds{10});
  bool outer_cancelled = false;
  bool inner_cancelled = true;
  auto second = run(t.timer, "memory.tool", t.stop, soon, [&](const CancellationToken& token) {
    auto inner = run(t.timer, "memory.tool_review", t.stop, t.deadline(), [&](const CancellationToken& own) {
      t.clock.advance(std::chrono::seconds{10});
      outer_cancelled = token.cancelled(Deadline::after(std::chrono::seconds{30})).has_value();
      inner_cancelled = own.is_cancelled();
      return 2;
    });
    EXPECT_EQ(inner.ended, Ended::kAnswered);
    return 3;
  });
  EXPECT_TRUE(outer_cancelled);
  EXPECT_FALSE(inner_cancelled);
  EXPECT_EQ(second.ended, Ended::kTimedOut);
  ASSERT_TRUE(second.answer);
  EXPECT_EQ(*second.answer, 3);
}

TEST(Bounded, ARuntimeShutDownDuringTheCallCancelsIt) {
  Timed t;
  bool cancelled = false;
  auto bounded = run(t.timer, "memory.tool", t.stop, t.deadline(), [&](const CancellationToken& token) {
    (void)t.runtime.shutdown(Deadline::after(std::chrono::seconds{5}));
    cancelled = token.cancelled(Deadline::after(std::chrono::seconds{30})).has_value();
    return 7;
  });
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(bounded.ended, Ended::kAnswered);
  // A call armed on the timer the runtime ended does not run.
  bool ran = false;
  auto later = run(t.timer, "memory.tool", t.stop, t.deadline(), [&](const CancellationToken&) {
    ran = true;
    return 7;
  });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(later.failure.empty());
}

TEST(Bounded, ACallThatThrowsIsAFailureNamedLikeATask) {
  Timed t;
  auto bounded = run(t.timer, "memory.tool", t.stop, t.deadline(), [](const CancellationToken&) -> int {
    throw std::runtime_error("broken");
  });
  EXPECT_EQ(bounded.ended, Ended::kAnswered);
  EXPECT_FALSE(bounded.answer);
  EXPECT_NE(bounded.failure.find("memory.tool"), std::string::npos) << bounded.failure;
  EXPECT_NE(bounded.failure.find("broken"), std::string::npos) << bounded.failure;
}

TEST(Bounded, AShutDownRuntimeRunsNothing) {
  Timed t;
  (void)t.runtime.shutdown(Deadline::after(std::chrono::seconds{5}));
  bool ran = false;
  auto bounded = run(t.timer, "memory.tool", t.stop, t.deadline(), [&](const CancellationToken&) {
    ran = true;
    return 7;
  });
  EXPECT_FALSE(ran);
  EXPECT_FALSE(bounded.answer);
  EXPECT_FALSE(bounded.failure.empty());
}

TEST(Bounded, TheCallRunsInAnEmptyTaskContext) {
  static const platform::async::TaskLocal<int> kMarker;
  Timed t;
  const auto outer = platform::async::TaskContext::current().with(kMarker, 1);
  const bool seen = outer.run([&] {
    auto bounded = run(t.timer, "memory.tool", t.stop, t.deadline(), [](const CancellationToken&) {
      return platform::async::TaskContext::current().get(kMarker) != nullptr;
    });
    return bounded.answer.value_or(true);
  });
  EXPECT_FALSE(seen);
  EXPECT_EQ(platform::async::TaskContext::current().get(kMarker), nullptr);
}

}  // namespace
}  // namespace ostrel_vovi_memory_tools::bounded
