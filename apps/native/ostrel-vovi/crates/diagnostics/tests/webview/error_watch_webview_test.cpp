// The error script in the real engine: a thrown error and a rejected promise
// reach record_ui_error, and a second evaluation in the page adds no listener.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <ostrel_vovi_diagnostics/views.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/webview.hpp>

namespace {

namespace reactive = platform::reactive;
using ::testing::HasSubstr;
using testing_support::WebView;

// Borrowed from `main`, which sets it before any test runs; the fixture uses it without a null
// check.
WebView* g_view = nullptr;

struct Recorded {
  std::string surface, message, stack;
};

struct ErrorWatchInView : ::testing::Test {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  std::unique_ptr<reactive::Reactor> reactor;
  std::vector<Recorded> recorded;

  // The message handler, context and views are all in place before the page loads, so nothing the
  // page sends early is missed. The wait ends once the page is ready and has applied every update
  // sent to it.
  ErrorWatchInView() {
    reactor = std::make_unique<reactive::Reactor>(main, runtime.handle(), *g_view);
    g_view->on_message([this](const std::string& m) { reactor->receive(m); });
    ostrel_vovi_diagnostics::Diagnostics d;
    d.record_ui_error = [this](std::string_view s, std::string_view m, std::string_view st) {
      recorded.push_back({std::string(s), std::string(m), std::string(st)});
    };
    reactor->root().provide(std::move(d));
    // Two watches: the second evaluation of the script must add nothing.
    reactor->mount(reactive::fragment(
        {reactive::component<ostrel_vovi_diagnostics::ErrorWatch>(), reactive::component<ostrel_vovi_diagnostics::ErrorWatch>()}));
    g_view->load();
    reactive::Reactor& r = *reactor;
    EXPECT_TRUE(g_view->run_until([&] {
      main.run_pending();
      return r.page_ready() && r.applied_seq() == r.sent_seq();
    }));
  }
  // The handler captures this fixture and the view outlives it, so the handler is removed before
  // the fields are destroyed.
  ~ErrorWatchInView() override { g_view->on_message({}); }

  bool wait_for(std::size_t n) {
    return g_view->run_until([&] {
      // Messages from the page turn into records only when the main thread's work runs, so each
      // poll runs it first.
      main.run_pending();
      return recorded.size() >= n;
    });
  }
  // Lets the page run its timers and send what it has.
  void drain() {
    (void)g_view->evaluate("new Promise(r => setTimeout(() => r(true), 50))");
    main.run_pending();
  }
};

TEST_F(ErrorWatchInView, ThrownErrorsAndRejectionsAreRecordedOnce) {
  ASSERT_TRUE(g_view->evaluate("window.__voviErrors === true").has_value());
  EXPECT_EQ(*g_view->evaluate("window.__voviErrors === true"), "true");

  // The timer makes the error uncaught in the page instead of failing the evaluation itself, and
  // the closing `true` gives the evaluation a plain result.
  ASSERT_TRUE(g_view->evaluate("setTimeout(() => { throw new Error('boom'); }, 0); true"));
  ASSERT_TRUE(wait_for(1));
  // Waiting for one record would not reveal a second. Draining gives a doubled listener time to
  // report before the exact count is checked.
  drain();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].surface, "webview");
  EXPECT_THAT(recorded[0].message, HasSubstr("boom"));
  EXPECT_FALSE(recorded[0].stack.empty());

  ASSERT_TRUE(g_view->evaluate("Promise.reject('plain words'); true"));
  ASSERT_TRUE(wait_for(2));
  drain();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[1].message, "unhandled rejection: plain words");
  EXPECT_EQ(recorded[1].stack, "");
}

}  // namespace

// One web view serves the whole run. If it cannot start, no test runs and the exit code is 1. The
// borrowed pointer is cleared before the view is destroyed.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto view = WebView::start();
  if (!view) {
    std::fprintf(stderr, "web view: %s\n", view.error().c_str());
    return 1;
  }
  g_view = view->get();
  const int rc = RUN_ALL_TESTS();
  g_view = nullptr;
  view->reset();
  return rc;
}
