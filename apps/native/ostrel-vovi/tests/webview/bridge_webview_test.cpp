// The web-view scripts in the real engine: what each does to a page, and
// that each is a no-op where its target is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <ostrel_vovi/app/app.hpp>
#include <ostrel_vovi/app/ui.hpp>
#include <ostrel_vovi/bridge.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/webview.hpp>

namespace {

using namespace platform::reactive;
namespace bridge = ostrel_vovi::bridge;
using testing_support::WebView;

// Borrowed pointer to the one web view that all tests share: main sets it before the tests run and
// clears it before the view is destroyed, so nothing may use it outside a run.
WebView* g_view = nullptr;

// The scripts find their targets by these ids. The "outside" button lies beyond the menu, and
// "hold" wraps both a plain span and an input because a mousedown is treated differently on the
// two.
class Page final : public Component<> {
 public:
  VNode render(const NoProps&) override {
    return el("div")
        .child(el("dialog").attr("id", "dlg").text("hello"))
        .child(el("div")
                   .attr("id", "menu")
                   .attr("role", "menu")
                   .child(el("button").attr("id", "m1").text("one"))
                   .child(el("button").attr("id", "m2").text("two"))
                   .child(el("button").attr("id", "m3").text("three")))
        .child(el("button").attr("id", "outside").text("outside"))
        .child(el("div").attr("id", "hold").child(el("span").attr("id", "plain").text("x"))
                   .child(el("input").attr("id", "inner")));
  }
};

// Members are destroyed in reverse order, so the reactor goes before the runtime and main thread
// it was built on. Keep it declared after them.
struct BridgeInView : ::testing::Test {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  std::unique_ptr<Reactor> reactor;

  BridgeInView() {
    reactor = std::make_unique<Reactor>(main, runtime.handle(), *g_view);
    // Connected before the page loads, so that what the page posts while starting already reaches
    // this reactor.
    g_view->on_message([this](const std::string& m) { reactor->receive(m); });
    reactor->mount(component<Page>());
    g_view->load();
    // A failed assertion in here returns only from settle, but gtest skips the test body after a
    // fatal failure in the constructor.
    settle();
  }
  // The view outlives the fixture and its handler captures this, so the handler is replaced before
  // the members go away.
  ~BridgeInView() override { g_view->on_message({}); }

  // Polls until the page is ready and has applied the last sequence number sent. Each poll also
  // runs the tasks queued for the main thread, which nothing else here would run.
  void settle() {
    Reactor& r = *reactor;
    const bool caught_up = g_view->run_until([&] {
      main.run_pending();
      return r.page_ready() && r.applied_seq() == r.sent_seq();
    });
    ASSERT_TRUE(caught_up) << "the web view did not catch up";
  }

  // Runs `script` as the bridge would and waits for its end; the page's error
  // text, or "" when it ran cleanly.
  std::string run(const std::string& label, const std::string& script) {
    bool ended = false;
    std::string error;
    EvalCallbacks callbacks;
    callbacks.on_end = [&](const EvalEnd& end) {
      ended = true;
      // An empty result means success to the callers, so a failure without a message is given the
      // text "closed".
      if (end.kind != EvalEnd::Kind::kDone) error = end.message.empty() ? "closed" : end.message;
    };
    auto handle = bridge::eval(*reactor, label, script, std::move(callbacks));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string. A timeout therefore shows up as this failure, not in the returned text.
    EXPECT_TRUE(g_view->run_until([&] {
      main.run_pending();
      return ended;
    }));
    return error;
  }
  // Gives the expression's result as JSON text, so a string arrives with its quotes: an id of m2
  // is compared with "\"m2\"". A failed evaluation comes back as text starting with "error: ",
  // which makes the caller's comparison fail with the reason visible.
  std::string value(const std::string& expression) {
    // A turn of the page's timers first, for scripts that start with one.
    run("tick", "await new Promise(r => setTimeout(r, 0));");
    auto got = g_view->evaluate(expression);
    return got ? *got : "error: " + got.error();
  }
};

TEST_F(BridgeInView, DialogsOpenOnceAndCloseQuietly) {
  EXPECT_EQ(run("open_dialog", bridge::script::open_dialog("dlg")), "");
  EXPECT_EQ(run("open_dialog", bridge::script::open_dialog("dlg")), "");
  EXPECT_EQ(value("document.getElementById('dlg').open"), "true");
  EXPECT_EQ(run("close_dialog", bridge::script::close_dialog("dlg")), "");
  EXPECT_EQ(value("document.getElementById('dlg').open"), "false");
  EXPECT_EQ(run("close_dialog", bridge::script::close_dialog("missing")), "");
  // No element has this id. The clean end shows that the quote, backslash and newline were
  // escaped, since pasted in raw they would break the script's string literal.
  EXPECT_EQ(run("open_dialog", bridge::script::open_dialog("a\"b\\c\nd")), "");
  EXPECT_EQ(g_view->send_failures(), 0);
}

TEST_F(BridgeInView, MenuStepWrapsAndIsInertOutsideMenus) {
  const struct {
    std::string_view name;
    std::string_view start;
    bool forward;
    std::string_view want;
  } cases[] = {
      {"forward", "m1", true, "\"m2\""},
      {"forward from the last wraps", "m3", true, "\"m1\""},
      {"backward from the first wraps", "m1", false, "\"m3\""},
      {"backward", "m3", false, "\"m2\""},
      {"outside a menu", "outside", true, "\"outside\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // Each case sets its own starting focus and checks it took, so no case depends on where the
    // previous one ended.
    ASSERT_EQ(value("document.getElementById('" + std::string(c.start) + "').focus(); document.activeElement.id"),
              "\"" + std::string(c.start) + "\"");
    EXPECT_EQ(run("menu_step", bridge::script::menu_step(c.forward)), "");
    EXPECT_EQ(value("document.activeElement.id"), c.want);
  }
  // The last case left the focus on "outside", so finding it on m1 afterwards shows that this
  // script moved it.
  EXPECT_EQ(run("focus_menu", bridge::script::focus_menu("menu")), "");
  EXPECT_EQ(value("document.activeElement.id"), "\"m1\"");
}

TEST_F(BridgeInView, HoldFocusInstallsOneListener) {
  // Shadows addEventListener on this one element with a counting wrapper that still calls the real
  // one. It has to be in place before hold_focus runs, or the first listener would go uncounted.
  ASSERT_EQ(value("(()=>{const el=document.getElementById('hold');window.__adds=0;const add=el.addEventListener;"
                  "el.addEventListener=function(...a){if(a[0]==='mousedown')window.__adds++;return add.apply(this,a);};"
                  "return true;})()"),
            "true");
  bridge::hold_focus(*reactor, "hold");
  bridge::hold_focus(*reactor, "hold");
  settle();
  EXPECT_EQ(value("window.__adds"), "1");
  EXPECT_EQ(value("document.getElementById('hold').dataset.holdFocus"), "\"1\"");
  const auto prevented = [&](const std::string& id) {
    // The event must bubble to get from the child to "hold", and must be cancelable, or
    // defaultPrevented would stay false whatever the listener did.
    return value("(()=>{const e=new MouseEvent('mousedown',{bubbles:true,cancelable:true});"
                 "document.getElementById('" + id + "').dispatchEvent(e);return e.defaultPrevented;})()");
  };
  EXPECT_EQ(prevented("plain"), "true");
  // A mousedown on the input keeps its default action, so the field can still take the focus by a
  // click.
  EXPECT_EQ(prevented("inner"), "false");
}

TEST_F(BridgeInView, ThemeFontsAndPause) {
  EXPECT_EQ(run("set_theme", bridge::script::set_theme("dark")), "");
  EXPECT_EQ(value("document.documentElement.dataset.theme"), "\"dark\"");
  // Theme names are case-sensitive: "Dark" is not accepted and clears the attribute that "dark"
  // has just set, rather than leaving the old theme.
  EXPECT_EQ(run("set_theme", bridge::script::set_theme("Dark")), "");
  EXPECT_EQ(value("document.documentElement.hasAttribute('data-theme')"), "false");

  EXPECT_EQ(run("install_fonts", bridge::script::install_fonts()), "");
  EXPECT_EQ(run("install_fonts", bridge::script::install_fonts()), "");
  EXPECT_EQ(value("document.querySelectorAll('#vovi-fonts').length"), "1");
  EXPECT_EQ(value("document.getElementById('vovi-fonts').sheet.cssRules.length"), "3");

  bool paused = false;
  bridge::pause(reactor->root(), 0, [&] { paused = true; });
  EXPECT_TRUE(g_view->run_until([&] {
    main.run_pending();
    return paused;
  }));
}

TEST_F(BridgeInView, ComposerIsFilledWhenItAppearsInTime) {
  const std::string make_input =
      "const f=document.createElement('textarea');f.id='message-input';document.body.appendChild(f);";
  // The field appears 5 ms later: the second attempt, 30 ms on, fills it.
  reactor->batch([&] {
    // The quotes and the trailing newline check that the text reaches the field unchanged through
    // the script's escaping.
    bridge::set_composer(*reactor, "hello \"there\"\n");
    (void)bridge::eval(*reactor, "later", "setTimeout(()=>{" + make_input + "},5);");
  });
  settle();
  // Waits 60 ms in the page, well past the second attempt at 30 ms.
  run("wait", "await new Promise(r => setTimeout(r, 60));");
  EXPECT_EQ(value("document.getElementById('message-input').value"), "\"hello \\\"there\\\"\\n\"");
  EXPECT_EQ(value("document.activeElement.id"), "\"message-input\"");

  // Once it is there, set_field writes it too.
  EXPECT_EQ(run("set_field", bridge::script::set_field("message-input", "next")), "");
  EXPECT_EQ(value("document.getElementById('message-input').value"), "\"next\"");
  // Removed so that the field created below is the only one with this id.
  EXPECT_EQ(run("remove", "document.getElementById('message-input').remove();"), "");

  // A field that appears after the second attempt stays empty.
  reactor->batch([&] {
    // The field comes at 80 ms, long after the attempt at 30 ms, and the 120 ms wait below
    // outlasts both.
    bridge::set_composer(*reactor, "late");
    (void)bridge::eval(*reactor, "later", "setTimeout(()=>{" + make_input + "},80);");
  });
  settle();
  run("wait", "await new Promise(r => setTimeout(r, 120));");
  EXPECT_EQ(value("document.getElementById('message-input').value"), "\"\"");
}

// Following the end of a conversation decides from where the reader was
// before the change: a tall new message keeps a reader at the end there, a
// reader who scrolled up is left alone, and after their own send they follow.
TEST_F(BridgeInView, FollowingTheEndDecidesFromWhereTheReaderWasBeforeTheChange) {
  namespace app = ostrel_vovi::app;
  // The 300px height excludes the 8px padding, so the client height is 308 and the scroll height
  // 1008: the gap is 700 at the top and 0 at the end.
  ASSERT_EQ(run("layout",
                "const s=document.createElement('div');s.id='message-scroll';"
                "s.style.cssText='height:300px;overflow-y:auto;padding:0 0 8px';"
                "const c=document.createElement('div');c.id='column';const b=document.createElement('div');"
                "b.style.height='1000px';c.appendChild(b);const e=document.createElement('div');e.id='conversation-end';"
                "c.appendChild(e);s.appendChild(c);document.body.appendChild(s);"),
            "");
  ASSERT_EQ(run("install_follow", std::string(app::frame_script::kInstallFollow)), "");
  // Distance in pixels from the visible bottom to the end of the content, rounded because
  // scrollTop can be fractional and at_end parses a whole number.
  const std::string gap = "(()=>{const s=document.getElementById('message-scroll');"
                          "return Math.round(s.scrollHeight-s.scrollTop-s.clientHeight);})()";
  auto at_end = [&] {
    return g_view->run_until([&] {
      main.run_pending();
      auto got = g_view->evaluate(gap);
      // Less than 24 px counts as the end. One 420px message that is not followed leaves a gap of
      // 420, so the two outcomes cannot be confused.
      return got && std::stoi(*got) < 24;
    });
  };
  // A message taller than the window, added while the reader is at the end.
  auto add_tall = [&] {
    EXPECT_EQ(run("add", "const d=document.createElement('div');d.style.height='420px';"
                         "document.getElementById('column').insertBefore(d,document.getElementById('conversation-end'));"),
              "");
  };
  ASSERT_EQ(run("scroll_end", std::string(app::kScrollEndScript)), "");
  ASSERT_TRUE(at_end());
  // Scroll events are delivered with a frame, so two frames let the page's listeners see the new
  // position before the content changes.
  run("frames", "await new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(r)));");

  add_tall();
  EXPECT_EQ(run("scroll_end_if_near", std::string(app::frame_script::kScrollEndIfNear)), "");
  EXPECT_TRUE(at_end()) << "the reader was at the end before the message came";

  // The reader scrolls up (a wheel, then the scroll), and a message comes.
  run("frames", "await new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(r)));");
  // The synthetic wheel event scrolls nothing by itself; it only signals the reader's intent, and
  // setting scrollTop does the moving.
  ASSERT_EQ(run("read_up", "const s=document.getElementById('message-scroll');"
                           "s.dispatchEvent(new WheelEvent('wheel',{bubbles:true,deltaY:-500}));s.scrollTop=0;"
                           "await new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(r)));"),
            "");
  add_tall();
  EXPECT_EQ(run("scroll_end_if_near", std::string(app::frame_script::kScrollEndIfNear)), "");
  // That nothing moved cannot be polled for, so a timer turn and two frames give an unwanted
  // scroll time to happen before the check.
  run("frames", "await new Promise(r=>setTimeout(r,0));"
                "await new Promise(r=>requestAnimationFrame(()=>requestAnimationFrame(r)));");
  EXPECT_EQ(value("document.getElementById('message-scroll').scrollTop"), "0") << "left where they read";

  // Their own send: what it adds is followed from wherever they were.
  EXPECT_EQ(run("follow_send", std::string(app::kFollowSendScript)), "");
  // The reader is still at the top, and with three tall messages the gap is now 1960, so only the
  // send can explain reaching the end.
  add_tall();
  EXPECT_EQ(run("scroll_end_if_near", std::string(app::frame_script::kScrollEndIfNear)), "");
  EXPECT_TRUE(at_end()) << "the user's own message is followed";
  EXPECT_EQ(run("remove", "document.getElementById('message-scroll').remove();"), "");
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto view = WebView::start();
  if (!view) {
    std::fprintf(stderr, "web view: %s\n", view.error().c_str());
    // Leaves before any test runs, since every fixture dereferences g_view.
    return 1;
  }
  g_view = view->get();
  // The result is kept so that the view can be torn down here, after the last fixture has gone,
  // and not during the return.
  const int rc = RUN_ALL_TESTS();
  g_view = nullptr;
  view->reset();
  return rc;
}
