// The update views on the mirror page with a scripted Updater whose calls
// wait for the test's go-ahead.
#include "ostrel_vovi_updates/views.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/wait.hpp>

namespace ostrel_vovi_updates {
namespace {

namespace reactive = platform::reactive;
using platform::async::CancellationToken;
using platform::async::Deadline;

// Answers handed to the scripted callbacks, one per call.
struct Script {
  std::mutex mutex;
  std::vector<CheckResult> checks;    // guarded by mutex
  std::vector<std::string> installs;  // guarded by mutex
  // Set by a test before it releases the watch, and read by the callback after its wait, so it is
  // used without the mutex.
  std::optional<std::string> watch_result;
  testing_support::Event release_watch;
  testing_support::Event release_check;
  // The call counts are atomic because the callbacks raise them from tasks while the test reads
  // them on its own thread.
  std::atomic<int> watch_calls{0};
  std::atomic<int> check_calls{0};
  std::atomic<int> install_calls{0};
};

// Members are destroyed in reverse order, so the reactor goes before the page, runtime and main
// thread it was built on. The destructor body runs before that and sets both events, so a callback
// still waiting can finish.
struct UpdateViews : ::testing::Test {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  testing_support::MirrorDom page{main};
  reactive::Reactor reactor{main, runtime.handle(), page};
  std::shared_ptr<Script> script = std::make_shared<Script>();

  UpdateViews() {
    page.connect(reactor);
    page.load();
    main.run_pending();
  }
  // Lets blocked scripted calls end before the reactor goes.
  ~UpdateViews() override {
    script->release_watch.set();
    script->release_check.set();
  }

  // Must run before mount_both, because the prompt looks up the updater and starts its watch when
  // it is constructed. The callbacks hold their own shared pointer to the script, so it lives as
  // long as they do.
  void provide_updater() {
    auto s = script;
    Updater updater;
    updater.watch = [s](const CancellationToken&) -> std::optional<std::string> {
      ++s->watch_calls;
      if (!s->release_watch.wait()) return std::nullopt;
      return s->watch_result;
    };
    updater.check_now = [s](const CancellationToken&) -> CheckResult {
      ++s->check_calls;
      (void)s->release_check.wait();
      // Locked after the wait, so a blocked check does not hold the mutex. Taking the front needs
      // a scripted answer for each call: a test that allows two checks must supply two results.
      std::lock_guard lock(s->mutex);
      CheckResult next = s->checks.front();
      s->checks.erase(s->checks.begin());
      return next;
    };
    updater.install_now = [s](const CancellationToken&) {
      ++s->install_calls;
      std::lock_guard lock(s->mutex);
      std::string next = s->installs.front();
      s->installs.erase(s->installs.begin());
      return next;
    };
    provide(reactor.root(), std::move(updater));
  }

  void mount_both() {
    reactor.mount(
        reactive::fragment({reactive::component<UpdatePrompt>(), reactive::component<CheckForUpdates>()}));
    main.run_pending();
  }

  // Runs main-thread work until the condition holds, for at most 20 seconds of real time. A
  // timeout is a fatal failure that returns from this helper, not from the test that called it.
  void run_until(const std::function<bool()>& done) {
    ASSERT_TRUE(main.run_until(done, CancellationToken::none(),
                               Deadline::after(platform::async::Clock::real(), std::chrono::seconds(20))));
  }
  // The marker keeps a missing element apart from one that is present with empty text, as the
  // check status is before the first check.
  std::string text_of(std::string_view id) const {
    const auto* node = page.by_id(id);
    return node != nullptr ? node->text_content() : "<none>";
  }
  bool disabled(std::string_view id) const {
    const auto* node = page.by_id(id);
    return node != nullptr && node->attr("disabled") != nullptr;
  }
  // Reads the bar's first child, the status paragraph, so the button's label is not part of the
  // text.
  std::string bar_text() const {
    const auto bars = page.by_class("update-bar");
    return bars.empty() ? "<none>" : bars[0]->children.at(0)->text_content();
  }
};

// Both views render an empty node without an updater, so the whole page serializes to nothing.
TEST_F(UpdateViews, WithoutAnUpdaterNothingShowsAndNothingIsChecked) {
  mount_both();
  EXPECT_EQ(page.serialize(), "");
}

TEST_F(UpdateViews, ACheckShowsItsStatesAndAFoundUpdateShowsThePrompt) {
  provide_updater();
  script->checks = {check_result::Nothing{}, check_result::Failed{"could not reach the update server. Try again later."},
                    check_result::Waiting{"v0.2.0"}};
  // Released before mounting, so the three checks below answer without a further go-ahead. The
  // watch stays blocked, which leaves the manual check as the one source of an offer.
  script->release_check.set();
  mount_both();
  ASSERT_TRUE(page.by_id("check-updates"));
  EXPECT_EQ(text_of("check-updates"), "Check for updates");
  EXPECT_EQ(text_of("update-check-status"), "");
  EXPECT_EQ(bar_text(), "<none>");

  const struct {
    std::string_view status;
  } steps[] = {
      {"Ostrel Vovi is up to date."},
      {"Could not check for updates: could not reach the update server. Try again later."},
      {"Ostrel Vovi v0.2.0 is available. Use Restart to update to install it."},
  };
  // The scripted answers are taken from the front, so the steps must stay in the order of the
  // checks list. Each status differs from the one before, so a wait cannot be met by the previous
  // step's text.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status);
    page.click(*page.by_id("check-updates"));
    run_until([&] { return text_of("update-check-status") == step.status; });
    EXPECT_EQ(text_of("check-updates"), "Check for updates");
    EXPECT_FALSE(disabled("check-updates"));
  }
  // The prompt appears at once, before any background check found anything.
  EXPECT_EQ(bar_text(), "Ostrel Vovi v0.2.0 is ready.");
  EXPECT_EQ(script->check_calls, 3);
}

TEST_F(UpdateViews, WhileCheckingASecondClickStartsNothing) {
  provide_updater();
  // One answer is enough, because the second click must not reach the callback.
  script->checks = {check_result::Nothing{}};
  mount_both();
  page.click(*page.by_id("check-updates"));
  main.run_pending();
  EXPECT_EQ(text_of("check-updates"), "Checking\u2026");
  EXPECT_TRUE(disabled("check-updates"));
  page.click(*page.by_id("check-updates"));
  main.run_pending();
  // Released after the second click, so the first check is still running when that click comes.
  script->release_check.set();
  run_until([&] { return text_of("update-check-status") == "Ostrel Vovi is up to date."; });
  EXPECT_EQ(script->check_calls, 1);
}

TEST_F(UpdateViews, TheWatchShowsThePromptAndAFailedInstallOffersTryAgain) {
  provide_updater();
  script->watch_result = "v1.2.0";
  // One failure for each of the two install attempts; the texts differ so that the second can be
  // told from the first.
  script->installs = {"could not install the update: unpacking: truncated gzip input", "no update is waiting"};
  mount_both();
  // The watch starts on the runtime's thread and posts nothing to the main
  // thread until it is released, so its start is polled for.
  ASSERT_TRUE(testing_support::wait_until([&] { return script->watch_calls == 1; }));
  EXPECT_EQ(script->watch_calls, 1);
  EXPECT_EQ(bar_text(), "<none>");
  script->release_watch.set();
  run_until([&] { return bar_text() == "Ostrel Vovi v1.2.0 is ready."; });
  EXPECT_EQ(text_of("install-update"), "Restart to update");

  page.click(*page.by_id("install-update"));
  main.run_pending();
  // Waits past the installing text, which begins differently, until the failure is shown.
  run_until([&] { return bar_text().starts_with("The update to"); });
  EXPECT_EQ(bar_text(),
            "The update to v1.2.0 did not install: could not install the update: unpacking: truncated gzip input");
  EXPECT_EQ(text_of("install-update"), "Try again");
  EXPECT_FALSE(disabled("install-update"));

  page.click(*page.by_id("install-update"));
  EXPECT_EQ(script->install_calls, 1);  // the task has not run yet
  main.run_pending();
  // Waits for the whole text, since the first failure begins with the same words.
  run_until([&] { return bar_text() == "The update to v1.2.0 did not install: no update is waiting"; });
  EXPECT_EQ(script->install_calls, 2);
  EXPECT_EQ(script->watch_calls, 1);
}

// A failure belongs to the version that failed: a newer offer found
// afterwards is ready to install, and "Try again" comes back with its version.
TEST_F(UpdateViews, ANewerOfferAfterAFailedInstallIsReadyAgain) {
  provide_updater();
  script->watch_result = "1.2.0";
  // A single install answer: the test retries nothing and expects one install call at the end.
  script->installs = {"the update is not signed by Ostrel: signature mismatch"};
  script->checks = {check_result::Waiting{"1.3.0"}};
  script->release_check.set();
  mount_both();
  // The watch alone makes the first offer, 1.2.0; the check that finds 1.3.0 does not run until
  // its button is clicked.
  script->release_watch.set();
  run_until([&] { return bar_text() == "Ostrel Vovi 1.2.0 is ready."; });
  page.click(*page.by_id("install-update"));
  main.run_pending();
  run_until([&] { return text_of("install-update") == "Try again"; });

  // The check replaces the offer with 1.3.0 while the stored failure still names 1.2.0. The
  // versions no longer match, so the bar drops the failure text and the button returns to its
  // first label.
  page.click(*page.by_id("check-updates"));
  main.run_pending();
  run_until([&] { return bar_text() == "Ostrel Vovi 1.3.0 is ready."; });
  EXPECT_EQ(text_of("install-update"), "Restart to update");
  EXPECT_FALSE(disabled("install-update"));
  EXPECT_EQ(script->install_calls, 1);
}

}  // namespace
}  // namespace ostrel_vovi_updates
