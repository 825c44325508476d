// The quick tools menu in the real engine: the switch keeps the keyboard
// focus across the re-render, and Escape closes the menu and gives the focus
// back to its trigger. A real native session holds the selection.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include <ostrel_vovi/app/ui.hpp>
#include <ostrel_vovi/native_session/native_session.hpp>
#include <ostrel_vovi/tools_ui/dialog.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/webview.hpp>

namespace {

using namespace platform::reactive;
using ostrel_vovi::native_session::NativeSession;
using testing_support::WebView;

WebView* g_view = nullptr;

// The interface context's signals, made at the root as the frame makes them.
ostrel_vovi::app::Ui root_context(Reactor& reactor) {
  Scope& root = reactor.root();
  ostrel_vovi::app::Ui ui;
  ui.memory = root.signal(std::shared_ptr<ostrel_vovi::memory_ui::MemoryConnection>());
  ui.memory_state = root.signal(ostrel_vovi::memory_ui::MemoryUiState{});
  ui.workspace = root.signal(ostrel_vovi::state::Workspace{});
  ui.page = root.signal(ostrel_vovi::app::Page::kChats);
  ui.search = root.signal(std::string());
  ui.sidebar_open = root.signal(false);
  ui.sidebar_folded = root.signal(false);
  ui.menu = root.signal(std::optional<std::uint64_t>());
  ui.modal = root.signal(ostrel_vovi::app::Modal(ostrel_vovi::app::modal::None{}));
  ui.notice = root.signal(std::string());
  ui.busy = root.signal(false);
  ui.native = root.signal(std::shared_ptr<const ostrel_vovi::native_bridge::NativeConfig>());
  ui.access = root.signal(std::shared_ptr<ostrel_vovi::native_access::AccessProfile>());
  ui.connections = root.signal(std::shared_ptr<const std::vector<ostrel_vovi::native_access::Connection>>());
  ui.generation = root.signal(std::uint64_t{0});
  ui.session_view = root.signal(std::shared_ptr<const ostrel_vovi::native_session::View>());
  ui.sessions = root.signal(std::vector<std::shared_ptr<NativeSession>>());
  ui.session = root.signal(std::shared_ptr<NativeSession>());
  ui.reactor = &reactor;
  return ui;
}

struct QuickMenuInView : ::testing::Test {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  testing_support::TempDir profile{"ov-tools-webview-"};
  std::unique_ptr<Reactor> reactor;
  ostrel_vovi::app::Ui ui;
  std::shared_ptr<NativeSession> session;

  QuickMenuInView() {
    reactor = std::make_unique<Reactor>(main, runtime.handle(), *g_view);
    g_view->on_message([this](const std::string& m) { reactor->receive(m); });
    ui = root_context(*reactor);
    auto opened = NativeSession::open(profile.path(), {"openai", "connection_1"}, std::nullopt, runtime.handle());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (opened) session = *opened;
    reactor->root().provide(ui);
    reactor->batch([&] {
      ui.session.set(session);
      ui.session_view.set(std::make_shared<const ostrel_vovi::native_session::View>(session->view()));
    });
    reactor->mount(component<ostrel_vovi::tools_ui::ToolsButton>(ostrel_vovi::tools_ui::ToolsButtonProps{}));
    g_view->load();
    settle();
  }
  ~QuickMenuInView() override {
    reactor.reset();
    g_view->on_message({});
  }

  void settle() {
    Reactor& r = *reactor;
    ASSERT_TRUE(g_view->run_until([&] {
      main.run_pending();
      return r.page_ready() && r.applied_seq() == r.sent_seq();
    }));
  }
  std::string value(const std::string& expression) {
    settle();
    auto got = g_view->evaluate(expression);
    return got ? *got : "error: " + got.error();
  }
  // Whether `expression` comes to give `want` (the page's focus moves after a
  // zero-delay timer), with the interface's work run meanwhile.
  bool eventually(const std::string& expression, const std::string& want) {
    std::string last;
    const bool ok = g_view->run_until([&] {
      main.run_pending();
      auto got = g_view->evaluate(expression);
      last = got ? *got : got.error();
      return last == want;
    });
    if (!ok) ADD_FAILURE() << expression << " gave " << last << ", not " << want;
    return ok;
  }
};

TEST_F(QuickMenuInView, AWebSearchSwitchAndEscapeBackToTheTrigger) {
  ASSERT_EQ(value("document.getElementById('tools-trigger').click(); true"), "true");
  settle();
  ASSERT_TRUE(eventually("!!document.getElementById('quick-tools')", "true"));
  ASSERT_EQ(value("document.getElementById('quick-tool-web_search').click(); true"), "true");
  ASSERT_TRUE(g_view->run_until([&] {
    main.run_pending();
    return session->view().tools.web_search;
  }));
  reactor->batch([&] { ui.session_view.set(std::make_shared<const ostrel_vovi::native_session::View>(session->view())); });
  settle();
  EXPECT_TRUE(eventually("document.getElementById('quick-tool-web_search').getAttribute('aria-checked')", "\"true\""));
  EXPECT_TRUE(eventually("document.activeElement.id", "\"quick-tool-web_search\""));

  EXPECT_EQ(value("(()=>{const e=new KeyboardEvent('keydown',{key:'Escape',bubbles:true,cancelable:true});"
                  "document.activeElement.dispatchEvent(e);return e.defaultPrevented;})()"),
            "true");
  settle();
  EXPECT_TRUE(eventually("!!document.getElementById('quick-tools')", "false"));
  EXPECT_TRUE(eventually("document.activeElement.id", "\"tools-trigger\""));
  // Closed, Escape is left alone.
  EXPECT_EQ(value("(()=>{const e=new KeyboardEvent('keydown',{key:'Escape',bubbles:true,cancelable:true});"
                  "document.getElementById('tools-trigger').dispatchEvent(e);return e.defaultPrevented;})()"),
            "false");
}

}  // namespace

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
