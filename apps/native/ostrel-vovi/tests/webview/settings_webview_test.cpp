// The Memory settings form in the real engine: a threshold typed into its
// number field and saved reaches a real memory runtime and shows the notice.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <memory_domain/config.hpp>
#include <ostrel_vovi/app/app.hpp>
#include <ostrel_vovi/app/ui.hpp>
#include <ostrel_vovi/memory_live/connection.hpp>
#include <ostrel_vovi/memory_ui/connection.hpp>
#include <ostrel_vovi/native_access/access_profile.hpp>
#include <ostrel_vovi/settings/memory.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/webview.hpp>
#include <vovi_memory_runtime/runtime.hpp>

namespace {

using namespace platform::reactive;
using Token = platform::async::CancellationToken;
using testing_support::WebView;
namespace app = ostrel_vovi::app;

// Borrowed from main, which sets it before the tests run and clears it afterwards. One web view
// serves both tests, so a fixture must take its message handler off again when it ends.
WebView* g_view = nullptr;

// The interface context's signals, made at the root as the frame makes them.
app::Ui root_context(Reactor& reactor) {
  Scope& root = reactor.root();
  app::Ui ui;
  // The pointers start null and the lists empty. The fixture puts the real memory connection in
  // later, before the form is mounted.
  ui.memory = root.signal(std::shared_ptr<const ostrel_vovi::memory_ui::MemoryConnection>());
  ui.memory_state = root.signal(ostrel_vovi::memory_ui::MemoryUiState{});
  ui.workspace = root.signal(ostrel_vovi::state::Workspace{});
  ui.page = root.signal(app::Page::kSettings);
  ui.search = root.signal(std::string());
  ui.sidebar_open = root.signal(false);
  ui.sidebar_folded = root.signal(false);
  ui.menu = root.signal(std::optional<std::uint64_t>());
  ui.modal = root.signal(app::Modal(app::modal::None{}));
  ui.notice = root.signal(std::string());
  ui.busy = root.signal(false);
  ui.native = root.signal(std::shared_ptr<const ostrel_vovi::native_bridge::NativeConfig>());
  ui.access = root.signal(std::shared_ptr<ostrel_vovi::native_access::AccessProfile>());
  ui.connections = root.signal(std::shared_ptr<const std::vector<ostrel_vovi::native_access::Connection>>());
  ui.generation = root.signal(std::uint64_t{0});
  ui.session_view = root.signal(std::shared_ptr<const ostrel_vovi::native_session::View>());
  ui.sessions = root.signal(std::vector<std::shared_ptr<ostrel_vovi::native_session::NativeSession>>());
  ui.session = root.signal(std::shared_ptr<ostrel_vovi::native_session::NativeSession>());
  // Ui keeps a plain pointer here, so nothing may go through ui.reactor once the fixture's
  // destructor has reset the reactor.
  ui.reactor = &reactor;
  return ui;
}

// The form beside the notice, as the frame's toast would show it.
class Page final : public Component<> {
 public:
  // The context is looked up from the scope at construction, so the Ui has to be provided on the
  // root before this component is mounted.
  explicit Page(Scope& scope) : ui_(app::ui_of(scope)) {}
  VNode render(const NoProps&) override {
    // The notice signal is read inside render, so a later change to it redraws the paragraph that
    // the test polls.
    return el("div")
        .child(app::style_blocks())
        .child(el("p").attr("id", "probe-notice").text(ui_.notice.get()))
        .child(el("div").attr("class", "utility-page").child(component<ostrel_vovi::settings::MemorySettings>()));
  }

 private:
  app::Ui ui_;
};

// Runs the form against a memory runtime opened in a temporary directory. `engine` serves the
// profile and the memory, `runtime` serves the reactor. Members are destroyed in reverse order, so
// the memory and the profile let go before `engine` stops and the directory goes away; keep that
// order when adding fields.
struct MemoryFormInView : ::testing::Test {
  testing_support::TempDir profile_dir{"ov-settings-webview-"};
  platform::async::Runtime engine;
  std::shared_ptr<ostrel_vovi::native_access::AccessProfile> profile;
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> memory;
  std::string memory_id;
  // Work queued for the interface thread runs when run_pending is called, which settle and
  // eventually do on each pass of their wait.
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  std::unique_ptr<Reactor> reactor;
  app::Ui ui;

  // Uses EXPECT with early returns, because gtest's ASSERT macros cannot be used in a constructor.
  // A failed open leaves `memory` and `reactor` null, which is why each test starts with
  // ASSERT_TRUE(memory): settle dereferences the reactor without a check.
  MemoryFormInView() {
    auto opened = ostrel_vovi::native_access::AccessProfile::open_with_file_vault(profile_dir.path(), engine.handle());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (!opened) return;
    profile = *opened;
    auto runtime_opened = vovi_memory_runtime::MemoryRuntime::open(
        profile_dir.path(), ostrel_vovi::memory_live::build_provider(profile), engine.handle(), std::nullopt,
        Token::none());
    EXPECT_TRUE(runtime_opened) << (runtime_opened ? "" : runtime_opened.error());
    if (!runtime_opened) return;
    memory = *runtime_opened;
    memory_id = *memory->default_id(Token::none());
    memory_domain::config::MemoryConfig config = memory_domain::config::MemoryConfig::entity_wiki();
    config.model_access = memory_domain::config::ModelAccess::kConfigured;
    // Goes through the settings module's own stage_at and kStageCount, so the loop keeps pace with
    // the stages the form knows.
    for (std::size_t p = 0; p < ostrel_vovi::settings::kStageCount; ++p) {
      ostrel_vovi::settings::stage_at(config, p).model = "vovi-chat";
    }
    EXPECT_TRUE(memory->configure(memory_id, config, Token::none()));

    reactor = std::make_unique<Reactor>(main, runtime.handle(), *g_view);
    // The handler captures `this`, so it must not outlive the fixture; the destructor replaces it
    // with an empty one.
    g_view->on_message([this](const std::string& m) { reactor->receive(m); });
    ui = root_context(*reactor);
    reactor->root().provide(ui);
    auto connection = std::make_shared<ostrel_vovi::memory_ui::MemoryConnection>();
    connection->runtime = memory;
    auto catalogue = memory->catalogue(Token::none());
    EXPECT_TRUE(catalogue);
    // The connection and its catalogue go out as one change, so the form is not drawn with one and
    // without the other.
    reactor->batch([&] {
      ui.memory.set(std::move(connection));
      ui.memory_state.update([&](ostrel_vovi::memory_ui::MemoryUiState& s) { s.catalogue = *catalogue; });
    });
    // The component is mounted first, then the page is loaded, and settle holds the constructor
    // until the page has caught up. A test body therefore starts with the form already drawn.
    reactor->mount(component<Page>());
    g_view->load();
    settle();
  }
  // Shuts the runtime down first, with a deadline 30 seconds away, so that jobs can end while the
  // reactor they may report to still exists. After an early return in the constructor the reactor
  // is null and the reset does nothing.
  ~MemoryFormInView() override {
    (void)runtime.shutdown(platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(30)));
    reactor.reset();
    g_view->on_message({});
  }

  // Pumps interface work until the page is ready and has applied the last update sent: with 5 sent
  // and 4 applied it keeps waiting. The ASSERT returns from settle alone, so after a timeout the
  // caller still goes on, with a fatal failure recorded.
  void settle() {
    Reactor& r = *reactor;
    ASSERT_TRUE(g_view->run_until([&] {
      main.run_pending();
      return r.page_ready() && r.applied_seq() == r.sent_seq();
    }));
  }
  // Settles first, then evaluates once. Results come back as JSON text, so a string carries its
  // quotes (\"number\") while a boolean is plain true. An engine error is returned as text, and
  // the failed comparison then shows it.
  std::string value(const std::string& expression) {
    settle();
    auto got = g_view->evaluate(expression);
    return got ? *got : "error: " + got.error();
  }
  // Evaluates again on each pass instead of settling once, for results that arrive after
  // background work. `last` keeps the newest answer or error, so a timeout reports what the page
  // really gave. It returns the outcome so that callers can stop with ASSERT_TRUE.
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

TEST_F(MemoryFormInView, ASavedThresholdShowsTheNotice) {
  ASSERT_TRUE(memory);
  // The field after the "Keep recent messages" label, typed into and committed.
  const std::string field =
      "[...document.querySelectorAll('.field-label')].find(l=>l.textContent==='Keep recent messages')"
      ".nextElementSibling";
  // Assigning `value` from script fires no events, so input and change are dispatched by hand, and
  // they bubble so a listener on an ancestor sees them too. Returning the type confirms that the
  // label's neighbour is the number field.
  ASSERT_EQ(value("(()=>{const f=" + field +
                  ";f.value='11';f.dispatchEvent(new Event('input',{bubbles:true}));"
                  "f.dispatchEvent(new Event('change',{bubbles:true}));return f.type;})()"),
            "\"number\"");
  settle();
  ASSERT_EQ(value("(()=>{const b=document.querySelector('.settings-actions .button.primary');"
                  "b.click();return b.textContent;})()"),
            "\"Save memory settings\"");
  // The click returns before the save has finished, so the notice is polled for.
  EXPECT_TRUE(eventually("document.getElementById('probe-notice').textContent", "\"Memory configuration saved.\""));
  // Reads the configuration back from the runtime, not from the page, which shows that the typed
  // text '11' arrived there as the number 11.
  auto stored = memory->get(memory_id, Token::none());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->config().thresholds.keep_recent_messages, 11u);
  // The button must be usable again after the save, so a second save is possible.
  EXPECT_EQ(value("document.querySelector('.settings-actions .button.primary').disabled"), "false");
}

// The stage rows' selects are drawn like the frame's fields, each label on
// its own line beside them, not against the select above. OV_SHOTS_DIR set
// keeps a picture of the form there.
TEST_F(MemoryFormInView, TheStageSelectsAreTheFramesFieldsAndTheirLabelsStandApart) {
  ASSERT_TRUE(memory);
  ASSERT_TRUE(eventually("document.querySelectorAll('.memory-stage-row select').length>0", "true"));
  EXPECT_EQ(value("getComputedStyle(document.querySelector('.memory-stage-row select')).webkitAppearance"),
            "\"none\"");
  EXPECT_EQ(value("getComputedStyle(document.querySelector('.memory-stage-row')).display"), "\"grid\"");
  // Every label sits level with its own select, below the row above.
  EXPECT_EQ(value("[...document.querySelectorAll('.memory-stage-row')].every((r,i,all)=>{"
                  "const l=r.querySelector('.memory-stage-label').getBoundingClientRect();"
                  "const s=r.querySelector('select').getBoundingClientRect();"
                  "const above=i?all[i-1].querySelector('select').getBoundingClientRect().bottom:-1;"
                  "return l.top>=above+4&&Math.abs((l.top+l.bottom)/2-(s.top+s.bottom)/2)<4;})"),
            "true");
  // getenv gives null when the variable is not set, and no picture is taken. The settle before the
  // snapshot makes the picture show the last update.
  if (const char* dir = std::getenv("OV_SHOTS_DIR")) {
    settle();
    ASSERT_TRUE(g_view->snapshot(std::string(dir) + "/settings-memory.png"));
  }
}

}  // namespace

// The test program has its own main because the fixtures' constructors already need a running web
// view. If the view cannot start, it exits with 1 before any test runs.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  auto view = WebView::start();
  if (!view) {
    std::fprintf(stderr, "web view: %s\n", view.error().c_str());
    return 1;
  }
  g_view = view->get();
  const int rc = RUN_ALL_TESTS();
  // Cleared before the view is destroyed, so the global does not point at a dead object.
  g_view = nullptr;
  view->reset();
  return rc;
}
