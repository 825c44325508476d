// Scope tasks: cancelled with their scope, their posts dropped once it goes;
// root tasks outlive views; resources drop superseded results.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include <platform/async/oneshot.hpp>
#include <platform/reactive/resource.hpp>

#include "harness.hpp"

namespace platform::reactive::test {
namespace {

using namespace std::chrono_literals;

// Spawns one task on mount; what the task does comes from the test.
struct TaskProps {
  // Runs in the spawned task and not on the interface thread, so what it captures by reference
  // must stay alive until the task has ended.
  Callback<void(TaskLink&)> body;
  bool operator==(const TaskProps&) const = default;
};
// Starts its task on the first render, in the scope it was constructed with, so unmounting cancels
// the task. A later render neither starts a second task nor changes the body of the running one.
class Worker final : public Component<TaskProps> {
 public:
  explicit Worker(Scope& s) : scope_(s) {}
  VNode render(const TaskProps& p) override {
    if (!started_) {
      started_ = true;
      // The task gets its own copy, because p is a reference that need not be valid once render
      // has returned.
      auto body = p.body;
      scope_.spawn("worker", [body](TaskLink& link) { body(link); });
    }
    return el("p").text("working");
  }

 private:
  Scope& scope_;
  bool started_ = false;
};

// Pumps the test's thread until done returns true, for at most 30 seconds. A timeout fails the
// ASSERT, which returns from this helper only and not from the test that called it.
template <class Done>
void run_until(Harness& h, Done&& done) {
  ASSERT_TRUE(h.main.run_until(done, async::CancellationToken::none(), async::Deadline::after(30s)));
}

TEST(Tasks, UnmountCancelsTheTaskAndDropsItsQueuedPosts) {
  Harness h;
  auto shown = h.reactor.root().signal(true);
  // The first channel tells the test that the post has been queued, the second whether the task
  // saw its cancellation.
  auto [posted_tx, posted_rx] = async::oneshot::channel<bool>();
  auto [ended_tx, ended_rx] = async::oneshot::channel<bool>();
  std::atomic<int> ran{0};
  // The senders sit behind shared pointers so that copies of this callback, in the props and in
  // the task, all use the same ones.
  Callback<void(TaskLink&)> body = [&, posted = std::make_shared<decltype(posted_tx)>(std::move(posted_tx)),
                                    ended = std::make_shared<decltype(ended_tx)>(std::move(ended_tx))](TaskLink& link) {
    link.post([&] { ++ran; });
    (void)posted->send(true);
    // The wait yields a value when the token is cancelled and none when the deadline passes, so
    // has_value tells the two apart.
    auto waited = link.token().cancelled(async::Deadline::after(30s));
    (void)ended->send(waited.has_value());
  };
  h.reactor.mount(view([&]() -> VNode { return shown.get() ? component<Worker>(TaskProps{body}) : VNode(); }));
  // This blocks the interface thread without pumping it, so the post is known to be queued and
  // cannot have run yet.
  ASSERT_TRUE(posted_rx.recv(async::CancellationToken::none(), async::Deadline::after(30s)));

  shown.set(false);  // unmounts the worker before its post runs
  auto ended = ended_rx.recv(async::CancellationToken::none(), async::Deadline::after(30s));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(*ended) << "the task saw its token cancelled";
  // Had the post survived the unmount, it would run here and make the count 1.
  h.settle();
  EXPECT_EQ(ran.load(), 0) << "the queued post was dropped unrun";
}

TEST(Tasks, CallRunsOnTheInterfaceThreadWhileTheScopeLives) {
  Harness h;
  auto shown = h.reactor.root().signal(true);
  auto count = h.reactor.root().signal(0);
  auto [tx, rx] = async::oneshot::channel<std::string>();
  auto [first_tx, first_rx] = async::oneshot::channel<int>();
  // Holds the task between its two calls; the test cancels this token merely as a signal to go on.
  auto gate = std::make_shared<async::CancellationToken>();
  Callback<void(TaskLink&)> body = [&, tx = std::make_shared<decltype(tx)>(std::move(tx)),
                                    first_tx = std::make_shared<decltype(first_tx)>(std::move(first_tx)),
                                    gate](TaskLink& link) {
    // The task blocks here until the interface thread has run the function, then receives the
    // function's return value.
    auto first = link.call([&] {
      EXPECT_TRUE(h.main.is_current());
      count.set(count.peek() + 1);
      return count.peek();
    });
    (void)first_tx->send(first.value_or(-1));
    (void)gate->cancelled(async::Deadline::after(30s));  // wait for the test to unmount us
    // By now the scope is gone, so the call returns kCancelled and its function does not run.
    auto second = link.call([&] { return 99; });
    (void)tx->send(second ? "ran" : second.error() == async::WaitError::kCancelled ? "cancelled" : "closed");
  };
  h.reactor.mount(view([&]() -> VNode {
    return el("div").text(std::to_string(count.get())).child(shown.get() ? component<Worker>(TaskProps{body}) : VNode());
  }));
  // Pumping has to come before the blocking receive below, since the task's first call can finish
  // only while this thread runs pending work.
  run_until(h, [&] { return count.peek() == 1; });
  auto first = first_rx.recv(async::CancellationToken::none(), async::Deadline::after(30s));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, 1) << "the call gave the interface thread's result";
  EXPECT_EQ(h.page.serialize(), "<div>1<p>working</p></div>") << "the call's write rendered";
  // The view is unmounted before the gate opens. The other way round, the second call could still
  // find its scope alive.
  shown.set(false);
  gate->cancel();
  auto result = rx.recv(async::CancellationToken::none(), async::Deadline::after(30s));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "cancelled");
}

TEST(Tasks, ACallCutShortByItsOwnTokenNeverRunsAfterwards) {
  Harness h;
  auto ran = std::make_shared<std::atomic<int>>(0);
  auto stop = std::make_shared<async::CancellationToken>();
  auto [tx, rx] = async::oneshot::channel<std::string>();
  // The root scope stays alive throughout, so the narrowed token alone can end the call.
  h.reactor.root().spawn("narrowed call", [ran, stop, tx = std::move(tx)](TaskLink& link) mutable {
    int local = 0;  // the frame the call refers to; gone once the task ends
    // The function refers to local in the task's frame. Running it after the call has given up
    // would write to a frame that may be gone.
    auto got = link.narrowed(*stop).call([&local, ran] {
      ++local;
      ++*ran;
    });
    (void)tx.send(got ? "ran" : got.error() == async::WaitError::kCancelled ? "cancelled" : "closed");
  });
  // The interface thread is not pumped: the call waits until its token ends it.
  stop->cancel();
  auto result = rx.recv(async::CancellationToken::none(), async::Deadline::after(30s));
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, "cancelled");
  // This is the first pumping since the task was spawned, so a call left in the queue would get
  // its chance to run here.
  h.settle();
  EXPECT_EQ(ran->load(), 0) << "the abandoned call's function was dropped unrun";
}

TEST(Tasks, RootTasksOutliveViews) {
  Harness h;
  auto shown = h.reactor.root().signal(true);
  auto synced = h.reactor.root().signal(std::string("no"));
  auto go = std::make_shared<async::CancellationToken>();
  h.reactor.mount(view([&]() -> VNode { return shown.get() ? el("p").text(synced.get()) : VNode(); }));
  // The signal is captured by value; the copy refers to the same state, so a write through it is
  // seen by the view and by the test.
  h.reactor.root().spawn("sync pass", [go, synced](TaskLink& link) {
    (void)go->cancelled(async::Deadline::after(30s));
    link.post([synced] { synced.set("yes"); });
  });
  // The view goes away before the task is let on, so the write happens while no view shows the
  // value.
  shown.set(false);
  go->cancel();
  run_until(h, [&] { return synced.peek() == "yes"; });
  shown.set(true);
  EXPECT_EQ(h.page.serialize(), "<p>yes</p>");
}

TEST(Tasks, AResourceLoadsFailsRestartsAndDropsSupersededRuns) {
  Harness h;
  Scope& s = h.reactor.root();
  auto input = s.signal(1);
  // Each run waits for its own gate, so the test decides the order they end in.
  std::mutex mutex;
  // Both the test and the task threads look gates up, hence the mutex. Whichever asks first
  // creates the entry, and the returned copy shares its state, so cancelling one copy wakes a wait
  // on another.
  std::map<int, async::CancellationToken> gates;
  auto gate = [&](int n) {
    std::lock_guard lock(mutex);
    return gates[n];
  };
  std::atomic<int> runs{0};
  auto res = make_resource<int, std::string>(s, "load", [&] { return input.get(); },
      [&](const int& n, TaskLink& link) -> tl::expected<std::string, std::string> {
        ++runs;
        link.post([] {});  // wakes the test's loop to look at `runs`
        // The wait watches the gate and not the link's token, so run 2 stays here until the test
        // opens its gate, after run 3 has ended.
        auto waited = gate(n).cancelled(async::Deadline::after(30s));
        if (link.token().is_cancelled()) return tl::unexpected(std::string("cancelled"));
        if (!waited) return tl::unexpected(std::string("timed out"));
        if (n < 0) return tl::unexpected(std::string("negative"));
        return "value " + std::to_string(n);
      });
  h.reactor.mount(view([&] {
    const auto& st = res.get();
    std::string shown = st.status == ResourceStatus::kLoading ? "loading" : st.status == ResourceStatus::kReady ? *st.value : "failed: " + st.error;
    return el("p").text(shown);
  }));
  EXPECT_EQ(h.page.serialize(), "<p>loading</p>");
  gate(1).cancel();
  run_until(h, [&] { return res.peek().status == ResourceStatus::kReady; });
  EXPECT_EQ(h.page.serialize(), "<p>value 1</p>");

  // Run 2 is superseded by run 3 before it ends; run 3 ends first, then 2.
  input.set(2);
  // Run 2 has to be under way before the input changes again; otherwise run 3 might replace a task
  // that never started.
  run_until(h, [&] { return runs.load() == 2; });
  input.set(3);
  run_until(h, [&] { return runs.load() == 3; });
  gate(3).cancel();
  run_until(h, [&] { return res.peek().status == ResourceStatus::kReady; });
  gate(2).cancel();
  // Waiting for every task ensures that run 2 is over as well, so a late result from it would be
  // in the queue by the settle below and would show up in the final check.
  h.runtime.shutdown(async::Deadline::never());  // every task has ended
  h.settle();
  EXPECT_EQ(h.page.serialize(), "<p>value 3</p>");
}

TEST(Tasks, AFailedResourceRestarts) {
  Harness h;
  Scope& s = h.reactor.root();
  std::atomic<int> attempt{0};
  // The input is always 0 and reads no signal, so only restart can bring about the second attempt.
  // The first attempt fails with "offline" and the second returns 42.
  auto res = make_resource<int, int>(s, "flaky", [] { return 0; },
      [&](const int&, TaskLink&) -> tl::expected<int, std::string> {
        if (++attempt == 1) return tl::unexpected(std::string("offline"));
        return 42;
      });
  run_until(h, [&] { return res.peek().status == ResourceStatus::kFailed; });
  EXPECT_EQ(res.peek().error, "offline");
  h.reactor.batch([&] { res.restart(); });
  // The restart has taken effect once the batch returns. Nothing has been pumped since, so the new
  // result cannot have replaced kLoading yet.
  EXPECT_EQ(res.peek().status, ResourceStatus::kLoading);
  run_until(h, [&] { return res.peek().status == ResourceStatus::kReady; });
  EXPECT_EQ(res.peek().value, 42);
}

}  // namespace
}  // namespace platform::reactive::test
