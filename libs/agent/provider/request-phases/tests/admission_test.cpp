/*
 * Checks which gate, if any, answers a request, depending on the scope and the task it is made in.
 * Test gates refuse with their own name and record the authorities they were asked about, so an
 * outcome shows which gate spoke and an empty record shows that none was asked. The first tests
 * stay on one thread; the later ones hand work to a runtime, with and without the scope's context,
 * and run several scopes side by side.
 */
#include "ostrel_request_phases/admission.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <vector>

#include "platform/async/runtime.hpp"

namespace ostrel_request_phases::admission {
namespace {

using platform::async::CancellationToken;
using platform::async::Deadline;
using platform::async::TaskContext;

// The longest wait for a job or task, so that a stuck one fails its test instead of hanging it. It
// is a limit, not a delay.
constexpr auto kGuard = std::chrono::seconds(30);

// Refuses every identified request with its own name and records what it saw.
class RecordingGate : public Admission {
 public:
  explicit RecordingGate(std::string name) : name_(std::move(name)) {}

  // Refuses whatever it is asked, so an admitted request proves that this gate was not consulted.
  // The lock is needed because a job and a task may ask the same gate at once.
  Outcome admit(CredentialAuthority authority, const CancellationToken&) override {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(authority));
    return tl::unexpected("refused by " + name_);
  }

  // Returns a copy made under the lock, so the caller can read it while other threads still add
  // records.
  std::vector<CredentialAuthority> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::vector<CredentialAuthority> seen_;
};

// Admits unidentified requests too.
class OpenGate : public RecordingGate {
 public:
  OpenGate() : RecordingGate("open") {}
  // Overrides only the answer for requests without an authority; identified ones are still
  // refused, with "refused by open".
  Outcome admit_unidentified(const CancellationToken&) override {
    ++unidentified;
    return {};
  }
  std::atomic<int> unidentified{0};
};

// "configured" is a slot source, so derive needs no identity and gives an equal record on each
// call, which lets tests compare against a fresh one.
CredentialAuthority configured() { return *derive("configured", std::nullopt); }

TEST(Admission, OutsideAnyScopeRequestsAreAdmittedWithoutAGate) {
  // Made but never installed: a gate that merely exists must not be asked.
  auto gate = std::make_shared<RecordingGate>("unused");
  EXPECT_TRUE(admit(configured()));
  EXPECT_TRUE(admit_unidentified());
  EXPECT_TRUE(gate->seen().empty());
  // A scope with an empty gate is no gate.
  EXPECT_TRUE(scope(nullptr, [] { return admit(configured()); }));
}

TEST(Admission, ScopeInstallsTheGateForTheCallOnly) {
  auto gate = std::make_shared<RecordingGate>("outer");
  Outcome inside = scope(gate, [] { return admit(configured()); });
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error(), "refused by outer");
  ASSERT_EQ(gate->seen().size(), 1u);
  EXPECT_EQ(gate->seen()[0], configured());
  EXPECT_TRUE(admit(configured())) << "the gate is gone after the scope";
}

TEST(Admission, InnerScopeReplacesTheOuterGateUntilItEnds) {
  auto outer = std::make_shared<RecordingGate>("outer");
  auto inner = std::make_shared<RecordingGate>("inner");
  scope(outer, [&] {
    // Reading error() is valid only on a refusal, which the recording gates guarantee. The second
    // request shows that the outer gate is back once the inner scope returns.
    EXPECT_EQ(scope(inner, [] { return admit(configured()); }).error(), "refused by inner");
    EXPECT_EQ(admit(configured()).error(), "refused by outer");
  });
  EXPECT_EQ(inner->seen().size(), 1u);
  EXPECT_EQ(outer->seen().size(), 1u);
}

TEST(Admission, DefaultUnidentifiedAdmissionRefuses) {
  // RecordingGate does not override admit_unidentified, so the base class answers with its
  // refusal.
  auto refusing = std::make_shared<RecordingGate>("g");
  Outcome refused = scope(refusing, [] { return admit_unidentified(); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Actual credential authority is unavailable");

  auto open = std::make_shared<OpenGate>();
  EXPECT_TRUE(scope(open, [] { return admit_unidentified(); }));
  EXPECT_EQ(open->unidentified.load(), 1);
}

TEST(Admission, AThrowingGateRefuses) {
  struct Throwing : Admission {
    Outcome admit(CredentialAuthority, const CancellationToken&) override { throw std::runtime_error("boom"); }
  };
  // The exception is caught in the free admit and becomes a refusal made of a fixed prefix and
  // what(); it does not reach the code inside the scope.
  Outcome outcome = scope(std::make_shared<Throwing>(), [] { return admit(configured()); });
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Request admission failed: boom");
}

TEST(Admission, WorkHandedOverExplicitlySeesTheGate) {
  platform::async::Runtime runtime;
  auto gate = std::make_shared<RecordingGate>("handed");
  auto [job, task] = scope(gate, [&] {
    // The scope's own context goes with the work it hands over.
    auto context = TaskContext::current();
    // bind wraps the work together with the context. The job may therefore start after the scope
    // has ended and still find the gate.
    auto job = runtime.spawn_blocking(context.bind([] { return admit(configured()); }));
    auto task = runtime.spawn("bound request",
                              context.bind([](const CancellationToken& cancel) { return admit(configured(), cancel); }));
    return std::pair(std::move(job), std::move(task));
  });
  // These results have two layers: the outer one tells whether the work finished in time, the
  // inner one is the admission's outcome.
  auto job_outcome = job.get(CancellationToken::none(), Deadline::after(kGuard));
  auto task_outcome = task.join(CancellationToken::none(), Deadline::after(kGuard));
  ASSERT_TRUE(job_outcome);
  ASSERT_TRUE(task_outcome);
  EXPECT_EQ(job_outcome->error(), "refused by handed");
  EXPECT_EQ(task_outcome->error(), "refused by handed");
  EXPECT_EQ(gate->seen().size(), 2u);
}

TEST(Admission, ACallMovedToAnotherTaskRunsWithoutAGateAndIsAdmitted) {
  platform::async::Runtime runtime;
  auto gate = std::make_shared<RecordingGate>("scoped");
  auto [job, task] = scope(gate, [&] {
    // Started inside the scope but without bind, so neither the job nor the task carries the gate
    // with it.
    auto job = runtime.spawn_blocking([] { return admit(configured()); });
    auto task = runtime.spawn("moved request", [] { return admit_unidentified(); });
    return std::pair(std::move(job), std::move(task));
  });
  auto job_outcome = job.get(CancellationToken::none(), Deadline::after(kGuard));
  auto task_outcome = task.join(CancellationToken::none(), Deadline::after(kGuard));
  ASSERT_TRUE(job_outcome);
  ASSERT_TRUE(task_outcome);
  EXPECT_TRUE(*job_outcome);
  EXPECT_TRUE(*task_outcome);
  // This gate would have refused both requests, so their admission together with an empty record
  // shows it was never reached.
  EXPECT_TRUE(gate->seen().empty());
}

TEST(Admission, ConcurrentTasksEachSeeOnlyTheirOwnGate) {
  platform::async::Runtime runtime;
  constexpr int kTasks = 8;
  // Each task waits here until all eight have arrived, so the runtime must be able to run eight of
  // them at once; otherwise the joins below run into their deadline.
  std::latch all_inside(kTasks);
  std::vector<std::shared_ptr<RecordingGate>> gates;
  std::vector<platform::async::JoinHandle<std::string>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    gates.push_back(std::make_shared<RecordingGate>("task " + std::to_string(i)));
    // The gate pointer is copied into the task, because gates.back() refers to a vector that still
    // grows. The latch is taken by reference and must outlive the waiting tasks.
    tasks.push_back(runtime.spawn("scoped task", [gate = gates.back(), &all_inside] {
      return scope(gate, [&all_inside] {
        // Every task is inside its scope before any asks its gate.
        all_inside.arrive_and_wait();
        return admit(*derive("stored_key", std::nullopt)).error();
      });
    }));
  }
  for (int i = 0; i < kTasks; ++i) {
    auto refusal = tasks[i].join(CancellationToken::none(), Deadline::after(kGuard));
    ASSERT_TRUE(refusal);
    // The number in the text ties each refusal to its own task; a gate leaking between threads
    // would show another number, or a record count other than one.
    EXPECT_EQ(*refusal, "refused by task " + std::to_string(i));
    EXPECT_EQ(gates[i]->seen().size(), 1u);
  }
}

}  // namespace
}  // namespace ostrel_request_phases::admission
