// The memory views in the real engine over a real memory runtime in a
// temporary profile: a fact on the memory page opened to its provenance and
// forgotten, with the notice; the memory switcher's arrow keys and Escape
// handing the focus back to its button; a chat export set on the "Import
// conversations" input, read by the page and imported to "Import complete.".
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <memory_domain/config.hpp>
#include <memory_domain/dag/payload.hpp>
#include <memory_domain/state.hpp>
#include <ostrel_vovi/app/app.hpp>
#include <ostrel_vovi/app/memory_browser.hpp>
#include <ostrel_vovi/app/ui.hpp>
#include <ostrel_vovi/memory_approval_ui.hpp>
#include <ostrel_vovi/memory_ui/connection.hpp>
#include <ostrel_vovi_approval_control/approval_control.hpp>
#include <brenvik_tools_core/prepared.hpp>
#include <ostrel_vovi/settings/memory.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/memory/silent_model.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/webview.hpp>
#include <vovi_memory_runtime/runtime.hpp>

#include "../ui_fixture.hpp"

namespace {

using namespace platform::reactive;
using Token = platform::async::CancellationToken;
using testing_support::WebView;
namespace app = ostrel_vovi::app;
namespace payload = memory_domain::dag::payload;
namespace models = memory_domain::models;
using memory_domain::state::MemoryState;

WebView* g_view = nullptr;

// The memory page's top bar and body in the frame's panes and styles, beside
// the notice as the frame's toast would show it.
class Page final : public Component<> {
 public:
  explicit Page(Scope& scope) : ui_(app::ui_of(scope)) {}
  VNode render(const NoProps&) override {
    return el("div")
        .child(app::style_blocks())
        .child(el("p").attr("id", "probe-notice").text(ui_.notice.get()))
        .child(el("div").attr("class", "app").child(
            el("div")
                .attr("class", "main-pane")
                .child(el("header").attr("class", "topbar").child(component<app::MemoryTopbarActions>()))
                .child(component<app::MemoryBrowser>())));
  }

 private:
  app::Ui ui_;
};

// The frame's styles and the memory approval card, in the conversation's
// composer area.
class CardPage final : public Component<> {
 public:
  VNode render(const NoProps&) override {
    return el("div")
        .child(app::style_blocks())
        .child(el("div")
                   .attr("class", "composer-area")
                   .child(component<ostrel_vovi::memory_approval_ui::MemoryApprovalCard>()));
  }
};

models::WikiOp op(models::WikiOpType type, std::string slug) {
  models::WikiOp o;
  o.op = type;
  o.page_slug = std::move(slug);
  o.reason = "test";
  return o;
}

struct MemoryInView : ::testing::Test {
  testing_support::TempDir dir{"ov-memory-webview-"};
  platform::async::Runtime engine;
  std::shared_ptr<vovi_memory_runtime::MemoryRuntime> memory;
  std::string memory_id;
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  std::unique_ptr<Reactor> reactor;
  std::optional<app::Ui> ui;
  int syncs = 0;
  // Every notice shown, in order, once `record_notices` is called.
  std::vector<std::string> notices;

  MemoryInView() {
    auto opened = vovi_memory_runtime::MemoryRuntime::open(dir.path(), testing_support::memory::silent_model(),
                                                           engine.handle(), std::nullopt, Token::none());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    if (!opened) return;
    memory = *opened;
    memory_id = *memory->default_id(Token::none());

    reactor = std::make_unique<Reactor>(main, runtime.handle(), *g_view);
    g_view->on_message([this](const std::string& m) { reactor->receive(m); });
    auto connection = std::make_shared<ostrel_vovi::memory_ui::MemoryConnection>();
    connection->runtime = memory;
    Scope& root = reactor->root();
    ui = ostrel_vovi::ui_testing::fresh_ui(root, std::move(connection));
    root.provide(*ui);
    app::Slots slots;
    slots.sync_once = [this](const app::Ui&) { ++syncs; };
    app::add_memory_views(slots);
    root.provide(std::move(slots));
  }
  ~MemoryInView() override {
    if (reactor) drain();
    (void)runtime.shutdown(platform::async::Deadline::after(platform::async::Clock::real(), std::chrono::seconds(30)));
    reactor.reset();
    g_view->on_message({});
  }

  // Puts the runtime's catalogue in the controller state, then shows the page.
  void show() {
    auto catalogue = memory->catalogue(Token::none());
    ASSERT_TRUE(catalogue) << catalogue.error();
    reactor->batch([&] {
      ui->memory_state.update([&](ostrel_vovi::memory_ui::MemoryUiState& s) {
        s.catalogue = *catalogue;
        s.status = 1;
      });
    });
    reactor->mount(component<Page>());
    g_view->load();
    settle();
  }

  // Takes in what the page still has to say to this test's reactor: a test
  // that stops early leaves events and acknowledgements in flight, which
  // would otherwise reach the next test's reactor after the reload. A round
  // trip brings in what the page posted before it; twice, for the patches
  // that what came in caused.
  void drain() {
    Reactor& r = *reactor;
    for (int round = 0; round < 2; ++round) {
      (void)g_view->run_until(
          [&] {
            main.run_pending();
            return r.page_ready() && r.applied_seq() >= r.sent_seq();
          },
          std::chrono::seconds(5));
      (void)g_view->evaluate("0");
      main.run_pending();
    }
  }

  template <class P>
  void commit(P change) {
    auto folded = memory->get(memory_id, Token::none())->commit(std::move(change));
    ASSERT_TRUE(folded) << (folded ? "" : folded.error().message());
  }
  template <class R, class F>
  R read(F&& fn) {
    return memory->get(memory_id, Token::none())->state().read(std::forward<F>(fn));
  }

  void settle() {
    Reactor& r = *reactor;
    ASSERT_TRUE(g_view->run_until([&] {
      main.run_pending();
      return r.page_ready() && r.applied_seq() == r.sent_seq();
    })) << "ready " << r.page_ready() << " applied " << r.applied_seq() << " sent " << r.sent_seq() << " failures "
        << g_view->send_failures();
  }
  std::string value(const std::string& expression) {
    settle();
    auto got = g_view->evaluate(expression);
    return got ? *got : "error: " + got.error();
  }
  // Whether `expression` comes to give `want` (tasks report and the page's
  // focus moves after a zero-delay timer), with the interface's work run
  // meanwhile.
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
  // With OV_SHOTS_DIR set, a picture of the page as `name`.png there.
  void shot(const std::string& name) {
    const char* dir = std::getenv("OV_SHOTS_DIR");
    if (dir == nullptr) return;
    settle();
    auto written = g_view->snapshot(std::string(dir) + "/" + name + ".png");
    EXPECT_TRUE(written) << (written ? "" : written.error());
  }
  static std::string keydown(const std::string& key) {
    return "(()=>{const e=new KeyboardEvent('keydown',{key:'" + key +
           "',bubbles:true,cancelable:true});document.activeElement.dispatchEvent(e);return e.defaultPrevented;})()";
  }
};

// A memory whose "Kitchen renovation" page holds one fact promoted from a
// reflection on an observation of the user's message.
struct LearnedInView : MemoryInView {
  std::string slug;
  LearnedInView() {
    if (!memory) return;
    commit(payload::ConversationStarted{"Notes", "import", std::nullopt, std::nullopt});
    const std::string chat = read<std::string>([](const MemoryState& s) { return s.conversations.back().id; });
    commit(payload::Message{chat, models::Speaker::kUser, "We are renovating the kitchen in Lisbon", std::nullopt,
                            true});
    const std::string message = read<std::string>([](const MemoryState& s) { return s.messages.back().id; });
    payload::Observations observed;
    observed.batch = {message};
    observed.drafts = {
        {"Renovating the kitchen", models::ObservationKind::kFact, models::Speaker::kUser, 0.9, {message}}};
    commit(observed);
    const std::string observation = read<std::string>([](const MemoryState& s) { return s.observations[0].id; });
    payload::Reflections reflected;
    reflected.batch = {observation};
    reflected.drafts = {{"Renovating the kitchen", models::ObservationKind::kFact, {observation}, 1.0, true, "s"}};
    commit(reflected);
    const std::string reflection = read<std::string>([](const MemoryState& s) { return s.reflections[0].id; });

    payload::Garden entity;
    models::WikiOp project = op(models::WikiOpType::kCreateEntity, "");
    project.title = "Kitchen renovation";
    project.kind = models::EntityKind::kProject;
    entity.ops = {project};
    commit(entity);
    slug = read<std::string>([](const MemoryState& s) {
      for (const auto& [key, page] : s.wiki.pages) return page.slug;
      return std::string();
    });
    payload::Garden fact;
    models::WikiOp claim = op(models::WikiOpType::kAddClaim, slug);
    claim.text = "The kitchen is being renovated";
    claim.reflection_ids = {reflection};
    fact.ops = {claim};
    commit(fact);
  }
  std::string claim_status() {
    return read<std::string>([&](const MemoryState& s) {
      const auto* page = s.wiki.page(slug);
      return page == nullptr || page->claims.empty() ? std::string("(none)")
                                                     : std::string(models::to_string(page->claims[0].status));
    });
  }
};

TEST_F(LearnedInView, AFactOpensToItsProvenanceAndIsForgottenWithTheNotice) {
  ASSERT_TRUE(memory);
  show();
  const std::string fact =
      "[...document.querySelectorAll('.fact-text')].find(b=>b.textContent==='The kitchen is being renovated')";
  ASSERT_TRUE(eventually("document.querySelector('.mem-title')?.textContent ?? ''", "\"Kitchen renovation\""));
  ASSERT_TRUE(eventually("!!" + fact, "true"));
  EXPECT_EQ(value("document.querySelector('.mem-item.on .mem-item-title').textContent"), "\"Kitchen renovation\"");

  // Opened, the fact traces back to the user's message.
  ASSERT_EQ(value(fact + ".click(); true"), "true");
  ASSERT_TRUE(eventually(fact + ".parentElement.className", "\"fact open\""));
  EXPECT_TRUE(eventually("[...document.querySelectorAll('.prov-step strong')].map(s=>s.textContent).join('|')",
                         "\"Reflected|Observed|From your messages\""));
  EXPECT_EQ(value("document.querySelector('.prov-msg').textContent"),
            "\"userWe are renovating the kitchen in Lisbon\"");

  ASSERT_EQ(value("document.getElementById('fact-forget').click(); true"), "true");
  ASSERT_TRUE(eventually("!!document.getElementById('fact-forget-confirm')", "true"));
  ASSERT_EQ(value("document.getElementById('fact-forget-confirm').click(); true"), "true");
  EXPECT_TRUE(eventually("document.getElementById('probe-notice').textContent", "\"Fact forgotten\""));
  // The page reloads without the fact, its history counting it.
  EXPECT_TRUE(eventually("document.querySelector('.mem-history-note')?.textContent ?? ''",
                         "\"1 superseded or removed fact(s) in history.\""));
  EXPECT_EQ(value("document.querySelector('.mem-nofacts')?.textContent"), "\"No active facts on this page yet.\"");
  EXPECT_EQ(value("document.querySelectorAll('.prov-pop, .fact.open').length"), "0");
  EXPECT_EQ(claim_status(), "deleted");
  EXPECT_EQ(syncs, 1);
  EXPECT_EQ(g_view->send_failures(), 0);
}

// The page takes the frame's look: padded sections, list rows without
// bullets or native button faces, a page's kind on its own line under its
// title. OV_SHOTS_DIR set keeps a picture of it there.
TEST_F(LearnedInView, TheMemoryPageIsStyledLikeTheOtherPages) {
  ASSERT_TRUE(memory);
  show();
  ASSERT_TRUE(eventually("document.querySelector('.mem-title')?.textContent ?? ''", "\"Kitchen renovation\""));
  const std::string css = "(s,p)=>getComputedStyle(document.querySelector(s)).getPropertyValue(p)";
  const struct {
    const char* selector;
    const char* property;
    const char* want;
  } cases[] = {
      {".mem-nav h2", "text-transform", "uppercase"},
      {".mem-nav h2", "padding-left", "10px"},
      {".mem-item:not(.on)", "background-color", "rgba(0, 0, 0, 0)"},
      {".mem-item:not(.on)", "border-top-style", "none"},
      {".mem-item", "text-align", "left"},
      {".mem-item-sub", "display", "block"},
      {".mem-item-sub", "font-size", "12px"},
      {".mem-article", "overflow-y", "auto"},
      {".facts", "list-style-type", "none"},
      {".fact-text", "background-color", "rgba(0, 0, 0, 0)"},
      {".fact-text", "border-top-style", "none"},
      {".mem-title", "font-size", "30px"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.selector) + " " + c.property);
    EXPECT_EQ(value("(" + css + ")('" + c.selector + "','" + c.property + "')"), "\"" + std::string(c.want) + "\"");
  }
  // Labels no longer run into their values.
  EXPECT_EQ(value("(()=>{const b=document.querySelector('.mem-item:not(.on)');"
                  "return b.querySelector('.mem-item-sub').offsetTop>b.querySelector('.mem-item-title').offsetTop;})()"),
            "true");
  EXPECT_EQ(value("(()=>{const a=document.querySelector('.mem-article').getBoundingClientRect();"
                  "const t=document.querySelector('.mem-title').getBoundingClientRect();return t.left-a.left>=24;})()"),
            "true");
  shot("memory-page");
  // The fact opened, with its provenance and the forget action.
  ASSERT_EQ(value("document.querySelector('.fact-text').click(); true"), "true");
  ASSERT_TRUE(eventually("!!document.querySelector('.prov-step')", "true"));
  EXPECT_EQ(value("getComputedStyle(document.getElementById('fact-forget')).backgroundColor"), "\"rgba(0, 0, 0, 0)\"");
  shot("memory-fact");
  ASSERT_EQ(value("document.querySelectorAll('.mem-item')[1].click(); true"), "true");
  ASSERT_TRUE(eventually("document.querySelector('.mem-title')?.textContent ?? ''", "\"Noticed facts\""));
  EXPECT_EQ(value("getComputedStyle(document.querySelector('.fact-when')).display"), "\"block\"");
  shot("memory-noticed");
}

// Three lines of a file under review: kept, removed, added.
class ThreeRows final : public brenvik_tools_core::prepared::FileReviewSource {
 public:
  std::size_t row_count() const override { return 3; }
  std::optional<brenvik_tools_core::prepared::FileReviewRow> row(std::size_t index) const override {
    using brenvik_tools_core::prepared::FileReviewOp;
    brenvik_tools_core::prepared::FileReviewRow r;
    switch (index) {
      case 0: r.old_line = 1; r.new_line = 1; r.op = FileReviewOp::Context; r.text = "# Notes"; break;
      case 1: r.old_line = 2; r.op = FileReviewOp::Deletion; r.text = "Hello"; break;
      case 2: r.new_line = 2; r.op = FileReviewOp::Addition; r.text = "Hello there"; break;
      default: return std::nullopt;
    }
    return r;
  }
};

// The approval card of a file write, opened on its rows: number columns,
// the kind's name apart from the code, the path and the answer buttons laid
// out like the frame's.
TEST_F(MemoryInView, TheApprovalCardsReviewRowsAreLaidOutInColumns) {
  ASSERT_TRUE(memory);
  auto control = std::make_shared<ostrel_vovi_approval_control::ApprovalControl>();
  auto connection = std::make_shared<ostrel_vovi::memory_ui::MemoryConnection>(*ui->memory.peek());
  connection->approvals = control;
  auto catalogue = memory->catalogue(Token::none());
  ASSERT_TRUE(catalogue) << catalogue.error();
  reactor->batch([&] {
    ui->memory.set(connection);
    ui->memory_state.update([&](ostrel_vovi::memory_ui::MemoryUiState& s) {
      s.catalogue = *catalogue;
      s.status = 1;
      s.selected = ostrel_vovi::memory_ui::ChatRef{memory_id, "conv_1"};
    });
  });
  reactor->mount(component<CardPage>());
  g_view->load();
  settle();
  brenvik_protocol::approval::PermissionCheckRequest request;
  request.id = "call_1";
  request.tool = "write_file";
  request.action = "write";
  request.path = "/home/user/notes.md";
  request.description = "Write 2 lines to notes.md";
  auto review = ostrel_vovi_approval_control::ApprovalReview::create(
      ostrel_vovi_approval_control::ApprovalScope{"conv_1", "run_1", memory_id}, request, "write_file", std::nullopt);
  ThreeRows rows;
  Token cancel;
  std::thread checker([&] { (void)control->wait(review, std::nullopt, cancel, &rows, {}); });
  struct Joined {
    Token& cancel;
    std::thread& checker;
    ~Joined() {
      cancel.cancel();
      checker.join();
    }
  } joined{cancel, checker};
  ASSERT_TRUE(eventually("!!document.getElementById('memory-review-open')", "true"));
  ASSERT_EQ(value("document.getElementById('memory-review-open').click(); true"), "true");
  ASSERT_TRUE(eventually("document.querySelectorAll('.prepared-review-row').length", "3"));
  // The row's text is what it was ("1" "1" "Context " "# Notes"), now in columns.
  EXPECT_EQ(value("document.querySelector('.prepared-review-row').textContent"), "\"11Context # Notes\"");
  EXPECT_EQ(value("getComputedStyle(document.querySelector('.prepared-review-row')).display"), "\"grid\"");
  EXPECT_EQ(value("getComputedStyle(document.querySelector('.review-line-number')).textAlign"), "\"right\"");
  EXPECT_EQ(value("(()=>{const r=document.querySelectorAll('.prepared-review-row')[2];const s=r.children;"
                  "const n=s[1].getBoundingClientRect(),k=s[2].getBoundingClientRect(),c=s[3].getBoundingClientRect();"
                  "return n.right<k.left&&k.right<c.left;})()"),
            "true");
  EXPECT_EQ(value("getComputedStyle(document.querySelector('.tool-approval>code')).display"), "\"block\"");
  EXPECT_EQ(value("getComputedStyle(document.getElementById('memory-deny')).backgroundColor") ==
                "\"rgb(192, 192, 192)\"",
            false);
  shot("approval-card");
}

TEST_F(MemoryInView, TheSwitcherStepsWithArrowDownAndEscapeGivesTheFocusBack) {
  ASSERT_TRUE(memory);
  auto made = memory->create_memory("Work", Token::none());
  ASSERT_TRUE(made) << made.error();
  show();
  ASSERT_TRUE(eventually("!!document.getElementById('memory-switch')", "true"));
  ASSERT_EQ(value("document.getElementById('memory-switch').click(); true"), "true");
  ASSERT_TRUE(eventually("!!document.getElementById('mem-switch-menu')", "true"));
  // Opening focuses the first memory; the arrow moves to the next one.
  const std::string focused = "document.activeElement?.dataset?.memory ?? document.activeElement?.id ?? ''";
  const std::string names = "[...document.querySelectorAll('#mem-switch-menu [data-memory]')].map(b=>b.dataset.memory)";
  const std::string first = value(names + "[0]");
  const std::string second = value(names + "[1]");
  ASSERT_NE(first, second);
  ASSERT_TRUE(eventually(focused, first));
  EXPECT_EQ(value(keydown("ArrowDown")), "true");
  EXPECT_TRUE(eventually(focused, second));

  EXPECT_EQ(value(keydown("Escape")), "true");
  EXPECT_TRUE(eventually("!!document.getElementById('mem-switch-menu')", "false"));
  EXPECT_TRUE(eventually("document.activeElement?.id ?? ''", "\"memory-switch\""));
  EXPECT_EQ(value("document.getElementById('memory-switch').getAttribute('aria-expanded')"), "\"false\"");
  EXPECT_EQ(g_view->send_failures(), 0);
}

TEST_F(MemoryInView, AChatExportSetOnTheImportInputIsImported) {
  ASSERT_TRUE(memory);
  // Model access is connected, so the imported chat is replayed.
  memory_domain::config::MemoryConfig config = memory_domain::config::MemoryConfig::entity_wiki();
  config.model_access = memory_domain::config::ModelAccess::kConfigured;
  for (std::size_t p = 0; p < ostrel_vovi::settings::kStageCount; ++p) {
    ostrel_vovi::settings::stage_at(config, p).model = "vovi-chat";
  }
  ASSERT_TRUE(memory->configure(memory_id, config, Token::none()));
  show();
  reactor->root().effect([this] { notices.push_back(ui->notice.get()); });
  ASSERT_TRUE(eventually("!!document.querySelector('.porting-upload .file-input')", "true"));
  ASSERT_EQ(value("[...document.querySelectorAll('.porting-upload')].map(l=>l.textContent).join('|')"),
            "\"Import conversations|Import a memory\"");
  const std::string chat =
      R"([{"role": "user", "content": "We are renovating the kitchen"}, {"role": "assistant", "content": "ok"}])";
  const std::string pick =
      "(()=>{const dt=new DataTransfer();dt.items.add(new File([" + std::string("'") + chat + "'" +
      "],'chat.json',{type:'application/json'}));"
      "const input=document.querySelector('.porting-upload .file-input');input.files=dt.files;"
      "input.dispatchEvent(new Event('change',{bubbles:true}));return input.files.length;})()";
  EXPECT_EQ(value(pick), "1");
  // Cleared at once, so that choosing the same file again is a new change.
  EXPECT_TRUE(eventually("document.querySelector('.porting-upload .file-input').value", "\"\""));
  EXPECT_TRUE(eventually("document.getElementById('probe-notice').textContent", "\"Import complete.\""));
  ASSERT_FALSE(notices.empty());
  EXPECT_NE(std::find(notices.begin(), notices.end(), "Importing 1 file(s)…"), notices.end());
  // The import is over: the bar is enabled again and the chat is in the memory.
  EXPECT_TRUE(eventually("document.querySelector('.porting-upload .file-input').disabled", "false"));
  auto progress = memory->replay_progress(memory_id, Token::none());
  ASSERT_TRUE(progress) << progress.error();
  EXPECT_EQ(progress->second, 1u);
  EXPECT_EQ(progress->first, progress->second);
  EXPECT_EQ(g_view->send_failures(), 0);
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
