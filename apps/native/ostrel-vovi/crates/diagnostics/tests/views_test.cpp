/*
 * Runs the diagnostics views against a mirror of the page instead of a real web view. The fixture
 * supplies a `Diagnostics` whose callbacks write to, or read from, its own fields, so a test
 * steers the views by setting fields and checks them by what was recorded. Tests provide the
 * context, mount a view, then run the main thread's pending work before looking at the page.
 * Script replies and clicks are played in by hand, and again need the main thread to run before
 * their effects show.
 */
#include "ostrel_vovi_diagnostics/views.hpp"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/json.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>

namespace ostrel_vovi_diagnostics {
namespace {

namespace json = platform::json;
namespace reactive = platform::reactive;
using platform::async::CancellationToken;
using platform::async::Deadline;
using reactive::VNode;
using ::testing::ElementsAre;

struct Recorded {
  std::string surface, message, stack;
  bool operator==(const Recorded&) const = default;
};

// The order of the fields matters: `page` is built from `main`, and `reactor` from `main`,
// `runtime` and `page`. Destruction runs the other way, so the reactor goes before the things it
// was given.
struct ViewFixture : ::testing::Test {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  testing_support::MirrorDom page{main};
  reactive::Reactor reactor{main, runtime.handle(), page};
  std::vector<Recorded> recorded;
  std::vector<std::string> notices;
  std::size_t count = 0;
  tl::expected<std::string, std::string> bundle = std::string("/home/u/Downloads/b.zip");

  ViewFixture() {
    page.connect(reactor);
    page.load();
    main.run_pending();
  }

  // Call this before mounting, since `ErrorWatch` and `PageBoundary` look the context up only
  // once. The lambdas capture the fixture, not values, so `count` and `bundle` may still be
  // changed afterwards.
  void provide(std::optional<std::string> notice = std::nullopt) {
    Diagnostics d;
    d.crash_folder = "/home/u/.local/state/ai.ostrel.vovi/crashes";
    d.notice = std::move(notice);
    d.record_ui_error = [this](std::string_view s, std::string_view m, std::string_view st) {
      recorded.push_back({std::string(s), std::string(m), std::string(st)});
    };
    d.crash_count = [this] { return count; };
    d.save_support_bundle = [this] { return bundle; };
    reactor.root().provide(std::move(d));
  }

  Notify notify() {
    return Notify([this](const std::string& text) { notices.push_back(text); });
  }

  // Needed where a result comes from a runtime thread, which `run_pending` alone would not wait
  // for. The limit is 20 seconds on the real clock. A failed assertion here returns from this
  // helper only, and the calling test goes on.
  void run_until(const std::function<bool()>& done) {
    ASSERT_TRUE(main.run_until(done, CancellationToken::none(),
                               Deadline::after(platform::async::Clock::real(), std::chrono::seconds(20))));
  }
};

json::Value error_message(std::string surface, std::string message, std::string stack) {
  json::Object o;
  o.insert_or_assign("surface", json::Value(std::move(surface)));
  o.insert_or_assign("message", json::Value(std::move(message)));
  o.insert_or_assign("stack", json::Value(std::move(stack)));
  // An unknown member, present in every message built here, shows that the reader ignores what it
  // does not need.
  o.insert_or_assign("extra", json::Value(1));
  return json::Value(std::move(o));
}

// Of four replies, the first two are recorded, the third is a bare string and ends the watch, and
// the fourth is well formed but comes too late.
TEST_F(ViewFixture, ErrorWatchRecordsUntilAMalformedMessage) {
  provide("the previous run crashed: …");
  page.on_demand("error_watch");
  reactor.mount(reactive::component<ErrorWatch>(ErrorWatchProps{notify()}));
  main.run_pending();
  ASSERT_EQ(page.evals().size(), 1u);
  EXPECT_EQ(page.evals()[0].src, error_script());
  const auto e = page.evals()[0].e;
  page.reply(e, error_message("webview", "x is undefined", "at f (app.js:1:2)"));
  page.reply(e, error_message("webview", "y", ""));
  page.reply(e, json::Value("not an error"));
  page.reply(e, error_message("webview", "after the end", ""));
  main.run_pending();
  EXPECT_THAT(recorded, ElementsAre(Recorded{"webview", "x is undefined", "at f (app.js:1:2)"},
                                    Recorded{"webview", "y", ""}));
  // The notice is the fixed text, once, not the report's own message.
  EXPECT_THAT(notices, ElementsAre(std::string(kStartNotice)));
  EXPECT_EQ(page.serialize(), "");
}

TEST_F(ViewFixture, ErrorWatchWithoutAnUncleanEndGivesNoNotice) {
  provide();
  reactor.mount(reactive::component<ErrorWatch>(ErrorWatchProps{notify()}));
  main.run_pending();
  EXPECT_TRUE(notices.empty());
  // The script is evaluated all the same; only the notice depends on the previous run.
  EXPECT_EQ(page.evals().size(), 1u);
}

TEST_F(ViewFixture, WithoutDiagnosticsNothingIsWatchedOrShown) {
  reactor.mount(reactive::fragment({reactive::component<ErrorWatch>(ErrorWatchProps{notify()}),
                                    reactive::component<DiagnosticsSection>(DiagnosticsSectionProps{notify()})}));
  main.run_pending();
  EXPECT_TRUE(page.evals().empty());
  EXPECT_EQ(page.serialize(), "");
}

TEST(WebviewErrors, ReadingMessages) {
  EXPECT_TRUE(read_webview_error(error_message("a", "b", "c")));
  // The three refusals differ: `stack` is missing, `message` is a number, and the value is an
  // array rather than an object.
  EXPECT_FALSE(read_webview_error(json::parse(R"({"surface":"a","message":"b"})").value()));
  EXPECT_FALSE(read_webview_error(json::parse(R"({"surface":"a","message":1,"stack":""})").value()));
  EXPECT_FALSE(read_webview_error(json::Value(json::Array{})));
}

// Fails its first render, then renders.
int g_failures_left = 0;
class FlakyPage final : public reactive::Component<> {
 public:
  // The counter is outside the class, so it survives if the page is constructed again. With 1 set,
  // the first render lowers it to 0 and throws, and the next one succeeds.
  VNode render(const reactive::NoProps&) override {
    if (g_failures_left > 0) {
      --g_failures_left;
      throw std::runtime_error("settings exploded");
    }
    return reactive::el("p").attr("id", "page").text("settings page");
  }
};

TEST_F(ViewFixture, PageBoundaryRecordsTheFailureAndTryAgainRendersThePage) {
  provide();
  g_failures_left = 1;
  reactor.mount(reactive::component<PageBoundary>(
      PageBoundaryProps{"settings", reactive::component<FlakyPage>()}));
  main.run_pending();
  const auto* alert = page.by_role("alert");
  ASSERT_NE(alert, nullptr);
  EXPECT_EQ(*alert->attr("class"), "utility-page page-error");
  EXPECT_NE(page.by_text("This view stopped working"), nullptr);
  EXPECT_NE(page.by_text("A report was saved on this device. Your conversations are not affected."), nullptr);
  ASSERT_FALSE(recorded.empty());
  EXPECT_EQ(recorded[0].surface, "settings");
  // A substring is enough, as the boundary decides how the exception's text is worded.
  EXPECT_THAT(recorded[0].message, ::testing::HasSubstr("settings exploded"));
  EXPECT_EQ(recorded[0].stack, "");

  const auto* again = page.by_text("Try again");
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(*again->attr("class"), "button secondary");
  page.click(*again);
  main.run_pending();
  // Both checks are needed: the page must be back and the alert must be gone.
  EXPECT_NE(page.by_id("page"), nullptr);
  EXPECT_EQ(page.by_role("alert"), nullptr);
}

TEST_F(ViewFixture, SectionCountTexts) {
  const struct {
    std::size_t count;
    std::string_view text;
  } cases[] = {{0, "No crash reports on this device."}, {1, "1 crash report on this device."},
               {12, "12 crash reports on this device."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(count_text(c.count), c.text);
  }
  provide();
  // Set after `provide` but before mounting, because the section asks for the count while it
  // renders.
  count = 12;
  reactor.mount(reactive::component<DiagnosticsSection>(DiagnosticsSectionProps{notify()}));
  main.run_pending();
  EXPECT_NE(page.by_text("12 crash reports on this device."), nullptr);
  const auto* folder = page.by_text("/home/u/.local/state/ai.ostrel.vovi/crashes");
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(*folder->attr("class"), "diagnostics-folder");
  const auto* heading = page.by_id("diagnostics-heading");
  ASSERT_NE(heading, nullptr);
  EXPECT_EQ(heading->text_content(), "Diagnostics");
}

TEST_F(ViewFixture, SavingABundleTellsWhereOrWhy) {
  provide();
  reactor.mount(reactive::component<DiagnosticsSection>(DiagnosticsSectionProps{notify()}));
  main.run_pending();
  const auto* button = page.by_id("save-support-bundle");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(*button->attr("class"), "button secondary small");
  page.click(*button);
  run_until([&] { return notices.size() == 1; });
  EXPECT_EQ(notices[0], "Support bundle saved to /home/u/Downloads/b.zip");

  // The first save has already reported by now, so no task is reading `bundle` while it changes.
  // The same callback then returns the error, which shows that the result is fetched per click.
  bundle = tl::unexpected(std::string("/x/b.zip: File exists"));
  page.click(*page.by_id("save-support-bundle"));
  run_until([&] { return notices.size() == 2; });
  EXPECT_EQ(notices[1], "Could not save a support bundle: /x/b.zip: File exists");
}

}  // namespace
}  // namespace ostrel_vovi_diagnostics
