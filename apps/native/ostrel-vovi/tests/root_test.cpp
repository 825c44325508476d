/*
 * Drives the memory profile's opening screen on a headless page, from waiting through failure and
 * retry to the opened app frame. Each fixture mounts Root with an opener under the test's control;
 * that opener runs away from the test's thread and may block there, while the test pumps the main
 * thread by hand to let results reach the page. Counters guarded by a mutex tell the test how many
 * openings have begun. What is provided to the reactor's root must be in place before Root is
 * mounted.
 */
#include "ostrel_vovi/memory_live_root/root.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>

#include <ostrel_vovi_updates/views.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::memory_live_root {
namespace {

using platform::async::CancellationToken;
using platform::async::Deadline;

// Full stops at the end of the error are folded into one before the advice is added: "Disk is
// full..." and "Disk is full." give the same message, and an error without a stop gains one. The
// writer case is found by a phrase inside the text, so a prefix or a trailing "(pid 4)" does not
// hide it, and its message drops the raw error altogether.
TEST(ProblemPage, TitleAndMessage) {
  const struct {
    std::string_view name;
    std::string_view error;
    std::string_view title;
    std::string_view message;
  } cases[] = {
      {"one full stop", "Disk is full.", "Your memory did not open", "Disk is full. Try again, or restart Ostrel Vovi."},
      {"several full stops", "Disk is full...", "Your memory did not open",
       "Disk is full. Try again, or restart Ostrel Vovi."},
      {"no full stop", "Native profile is busy or unavailable", "Your memory did not open",
       "Native profile is busy or unavailable. Try again, or restart Ostrel Vovi."},
      {"writer text", "This Vovi memory profile already has a writer", "Ostrel Vovi is already open",
       "Another Ostrel Vovi on this computer is using your memory. Quit it, then try again."},
      {"writer text inside a sentence", "Opening failed: the profile already has a writer (pid 4).",
       "Ostrel Vovi is already open",
       "Another Ostrel Vovi on this computer is using your memory. Quit it, then try again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto page = problem_page(c.error);
    EXPECT_EQ(page.title, c.title);
    EXPECT_EQ(page.message, c.message);
  }
}

// Results handed to the opener one at a time; each call waits for the next.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  // A queue, so a test may give a result before the opener asks for it; results are handed out in
  // the order given.
  std::deque<OpenResult> results;
  int calls = 0;

  void give(OpenResult result) {
    std::lock_guard lock(mutex);
    results.push_back(std::move(result));
    changed.notify_all();
  }
  // Runs on the opener's thread. Nothing signals the condition variable on cancellation, so the
  // wait wakes every 5 ms to look at the token; without that a cancelled opening would sit here
  // until the next result.
  OpenResult take(const CancellationToken& token) {
    std::unique_lock lock(mutex);
    // Counted before the wait, so wait_calls sees an opening that has begun, not one that has
    // finished.
    ++calls;
    changed.notify_all();
    while (results.empty()) {
      if (token.is_cancelled()) return tl::unexpected(std::string("cancelled"));
      changed.wait_for(lock, std::chrono::milliseconds(5));
    }
    auto out = std::move(results.front());
    results.pop_front();
    return out;
  }
  // Waits (with a generous guard) until the opener was called `n` times.
  bool wait_calls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
  }
};

// The order of the first members matters: the page is built on the main thread object, and the
// reactor on the main thread, the runtime and the page.
struct RootFixture : ::testing::Test {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  testing_support::MirrorDom page{main};
  platform::reactive::Reactor reactor{main, runtime.handle(), page};
  Gate gate;
  // Held as a std::function so that a derived fixture can put its own in place before SetUp copies
  // it into the ProfileOpener.
  std::function<OpenResult(const CancellationToken&)> opener = [this](const CancellationToken& token) {
    return gate.take(token);
  };
  // What the update prompt's slot shows.
  std::function<platform::reactive::VNode()> prompt = [] {
    return platform::reactive::el("aside").attr("id", "update-slot");
  };

  // Slots and opener are provided before the mount, so Root finds both when it is first built.
  void SetUp() override {
    page.connect(reactor);
    page.load();
    main.run_pending();
    app::Slots slots;
    slots.update_prompt = prompt;
    reactor.root().provide(std::move(slots));
    reactor.root().provide(ProfileOpener{opener});
    reactor.mount(platform::reactive::component<Root>());
    main.run_pending();
  }

  // Pumps the main thread until the condition holds, for at most 20 seconds of real time. The
  // assertion ends this helper alone; a caller goes on to its next line.
  void run_until(const std::function<bool()>& done) {
    auto ran = main.run_until(done, CancellationToken::none(),
                              Deadline::after(platform::async::Clock::real(), std::chrono::seconds(20)));
    ASSERT_TRUE(ran.has_value());
  }
  bool shows(std::string_view text) { return page.by_text(text) != nullptr; }
};

TEST_F(RootFixture, WaitsThenShowsTheFailureAndRetries) {
  const auto* status = page.by_role("status");
  // The gate is still empty, so the opening cannot have finished and the waiting page must be up.
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->text_content(), "Opening your memory profile\u2026");
  EXPECT_NE(page.serialize().find("<style>"), std::string::npos);
  EXPECT_NE(page.by_id("update-slot"), nullptr);

  gate.give(tl::unexpected(std::string("Disk is full.")));
  run_until([&] { return page.by_id("profile-retry") != nullptr; });
  const auto* alert = page.by_role("alert");
  ASSERT_NE(alert, nullptr);
  EXPECT_TRUE(alert->has_class("profile-problem"));
  EXPECT_TRUE(shows("Your memory did not open"));
  EXPECT_TRUE(shows("Disk is full. Try again, or restart Ostrel Vovi."));
  const auto* retry = page.by_id("profile-retry");
  EXPECT_EQ(*retry->attr("class"), "button primary");
  EXPECT_EQ(*retry->attr("type"), "button");
  EXPECT_EQ(retry->text_content(), "Try again");
  EXPECT_NE(page.by_id("update-slot"), nullptr);

  // The error page stays while the second attempt runs.
  page.click(*retry);
  main.run_pending();
  // No second result has been given yet, so the retry is now held inside the gate and the checks
  // below see the page in mid-attempt.
  ASSERT_TRUE(gate.wait_calls(2));
  main.run_pending();
  EXPECT_TRUE(shows("Your memory did not open"));
  EXPECT_EQ(page.by_role("status"), nullptr);

  gate.give(native_access::profile::OpenProfile{});
  run_until([&] { return !page.by_class("app").empty(); });
  EXPECT_EQ(page.by_role("alert"), nullptr);
  // One update prompt, after the frame as after Root's own pages.
  EXPECT_EQ(page.serialize().find("update-slot"), page.serialize().rfind("update-slot"));
  // The comparison above also holds when the slot is missing, since both searches then give npos;
  // this check rules that out.
  EXPECT_NE(page.by_id("update-slot"), nullptr);
  // The frame renders the same style blocks as Root's own pages.
  EXPECT_NE(page.serialize().find("<style>"), std::string::npos);
}

TEST_F(RootFixture, AnotherWriterShowsTheAlreadyOpenPage) {
  gate.give(tl::unexpected(std::string("This Vovi memory profile already has a writer")));
  run_until([&] { return shows("Ostrel Vovi is already open"); });
  EXPECT_TRUE(shows("Another Ostrel Vovi on this computer is using your memory. Quit it, then try again."));
  EXPECT_NE(page.by_id("profile-retry"), nullptr);
}

// An opener that takes the profile's writer lock and then waits on an event,
// paying no heed to cancellation; the lock is released when the opened
// profile's last handle goes.
struct SlowWriterFixture : RootFixture {
  // Guards the counters and the flag below, which the opener's thread, the test and whichever
  // thread drops a lease all touch.
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  int holding = 0;       // openings holding the lock now
  int most_holding = 0;  // the most at once
  bool release = false;

  // Replaces the opener in the constructor, ahead of SetUp. Call 1 fails at once to bring up the
  // retry button, call 2 takes the lock and waits for release, and later calls succeed straight
  // away.
  SlowWriterFixture() {
    opener = [this](const CancellationToken&) -> OpenResult {
      std::unique_lock lock(mutex);
      const int call = ++calls;
      changed.notify_all();
      if (call == 1) return tl::unexpected(std::string("Disk is full."));
      most_holding = std::max(most_holding, ++holding);
      native_access::profile::OpenProfile opened;
      // The lease points at no object; its callable does the work of counting the holder out. It
      // takes the mutex, so a last handle must not be dropped by a thread that already holds it.
      opened.writer = native_access::profile::WriterLease(nullptr, [this](auto) {
        std::lock_guard released(mutex);
        --holding;
        changed.notify_all();
      });
      // Waiting gives up the mutex, so the test can still read the counters while this opening
      // counts as a lock holder.
      if (call == 2) changed.wait(lock, [&] { return release; });
      return opened;
    };
  }
  bool wait_calls(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(20), [&] { return calls >= n; });
  }
};

TEST_F(SlowWriterFixture, TryAgainDuringARetryWaitsForTheCancelledOpeningToLetGo) {
  run_until([&] { return page.by_id("profile-retry") != nullptr; });
  page.click(*page.by_id("profile-retry"));
  main.run_pending();
  ASSERT_TRUE(wait_calls(2));
  // A second "Try again" while the first retry holds the lock: the next
  // opening waits instead of running beside it.
  page.click(*page.by_id("profile-retry"));
  main.run_pending();
  {
    std::unique_lock lock(mutex);
    // Proves an absence, so it has to sit out the full 100 ms: a third call within that time would
    // mean the retries overlap.
    EXPECT_FALSE(changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return calls >= 3; }));
    release = true;
    changed.notify_all();
  }
  ASSERT_TRUE(wait_calls(3));
  run_until([&] { return !page.by_class("app").empty(); });
  std::lock_guard lock(mutex);
  EXPECT_EQ(calls, 3);
  // Had the third opening run beside the second, holding would have reached 2 and this maximum
  // would have kept it.
  EXPECT_EQ(most_holding, 1);
  // The cancelled second profile has given its lease back; the one left belongs to the third, now
  // used by the frame.
  EXPECT_EQ(holding, 1);
}


// The real update prompt over an updater whose watch runs until it is
// cancelled: the prompt keeps its place while the profile opens.
struct UpdateWatchFixture : RootFixture {
  // Shared pointers, copied into the watch callback, so the counters live as long as the callback
  // does.
  std::shared_ptr<std::atomic<int>> started = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> cancelled = std::make_shared<std::atomic<int>>(0);

  // The updater and the prompt are set before the base SetUp, which copies the prompt into the
  // slots and mounts Root.
  void SetUp() override {
    ostrel_vovi_updates::Updater updater;
    updater.watch = [started = started, cancelled = cancelled](const CancellationToken& token) {
      ++*started;
      (void)token.cancelled();
      // Reached after the wait for cancellation returns, so this counts watches that were ended,
      // not ones still running.
      ++*cancelled;
      return std::optional<std::string>();
    };
    ostrel_vovi_updates::provide(reactor.root(), std::move(updater));
    prompt = [] { return platform::reactive::component<ostrel_vovi_updates::UpdatePrompt>(); };
    RootFixture::SetUp();
  }
  // Keeps pumping the main thread while it waits, since the count may depend on work queued there;
  // gives up after 20 seconds and reports whether n was reached.
  bool settled(const std::atomic<int>& count, int n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (count.load() < n && std::chrono::steady_clock::now() < until) {
      main.run_pending();
      std::this_thread::yield();
    }
    return count.load() >= n;
  }
};

// Takes the prompt across three pages: waiting, failure and frame. A prompt rebuilt at either
// change would start a second watch or cancel the first, and the two counters would show it.
TEST_F(UpdateWatchFixture, OneWatchRunsFromTheWaitingPageThroughTheFailureToTheFrame) {
  ASSERT_TRUE(settled(*started, 1));
  gate.give(tl::unexpected(std::string("Disk is full.")));
  run_until([&] { return page.by_id("profile-retry") != nullptr; });
  page.click(*page.by_id("profile-retry"));
  main.run_pending();
  ASSERT_TRUE(gate.wait_calls(2));
  gate.give(native_access::profile::OpenProfile{});
  run_until([&] { return !page.by_class("app").empty(); });
  main.run_pending();
  EXPECT_EQ(started->load(), 1);
  EXPECT_EQ(cancelled->load(), 0) << "the watch was cancelled by a page change";

  // Only the prompt's own end ends it.
  reactor.mount(platform::reactive::VNode());
  // Mounting an empty node has taken the whole tree away, prompt included, which is what cancels
  // the watch.
  main.run_pending();
  EXPECT_TRUE(settled(*cancelled, 1));
  EXPECT_EQ(started->load(), 1);
}

}  // namespace
}  // namespace ostrel_vovi::memory_live_root
