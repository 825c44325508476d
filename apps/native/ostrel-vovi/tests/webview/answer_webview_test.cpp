// Answers in the real engine: sanitised hostile HTML set as inner HTML runs
// no script and keeps only https, http and mailto addresses; the frame's
// click script turns an inline citation into its open card, which Escape
// closes; and a streamed answer, patched block by block, is the whole
// render after every delta and every change of sources, focus or media.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <ostrel_vovi/app/app.hpp>
#include <ostrel_vovi/app/ui.hpp>
#include <ostrel_vovi/bridge.hpp>
#include <ostrel_vovi/citations_ui/citations_ui.hpp>
#include <ostrel_vovi/citations_ui/slots.hpp>
#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/html/sanitize.hpp>
#include <platform/json/value.hpp>
#include <platform/json/write.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/webview.hpp>

namespace {

using namespace platform::reactive;
using testing_support::WebView;
using ostrel_vovi::citations_ui::CitationState;
using ostrel_vovi::citations_ui::FocusTarget;

// The one web view of the process, lent out by main, which owns it. The tests share it one after
// another, and each loads the page again with its own reactor.
WebView* g_view = nullptr;

// Carries the place to store the context in. Equality compares the pointer and not what it points
// to, so filling the target does not make the props differ.
struct UiCatch {
  std::optional<ostrel_vovi::app::Ui>* out = nullptr;
  bool operator==(const UiCatch&) const = default;
};
// Renders nothing. The app creates its context inside the component tree, so a component placed
// there is the way for a test to get hold of it; the first context found is kept, and later
// renders leave it alone.
class UiCatcher final : public Component<UiCatch> {
 public:
  explicit UiCatcher(Scope& scope) : scope_(&scope) {}
  VNode render(const UiCatch& p) override {
    if (p.out != nullptr && !*p.out) *p.out = ostrel_vovi::app::ui_of(*scope_);
    return {};
  }

 private:
  Scope* scope_;
};

// Holds what a mounted page needs. The main thread queue and the runtime are declared before the
// reactor that uses them, and the destructor takes the reactor down first.
struct InEngine : ::testing::Test {
  platform::async::TestMainThread main;
  platform::async::Runtime runtime;
  std::unique_ptr<Reactor> reactor;
  std::optional<ostrel_vovi::app::Ui> ui;

  // The message handler is set before the page loads, so that the page's first message finds a
  // receiver. Tests that must provide slots on the root scope before mounting go through these
  // steps themselves.
  void mount(VNode root) {
    reactor = std::make_unique<Reactor>(main, runtime.handle(), *g_view);
    g_view->on_message([this](const std::string& m) { reactor->receive(m); });
    reactor->mount(std::move(root));
    g_view->load();
    settle();
  }
  // The handler captures this fixture and uses its reactor, while the web view lives on for the
  // next test. It is therefore removed before the reactor goes.
  ~InEngine() override {
    g_view->on_message({});
    reactor.reset();
  }
  // Runs queued main-thread work while waiting, since the reactor cannot get on without it, and
  // ends once the page is ready and has applied the last patch sent. A failed ASSERT here leaves
  // this function but not the calling test.
  void settle() {
    Reactor& r = *reactor;
    ASSERT_TRUE(g_view->run_until([&] {
      main.run_pending();
      return r.page_ready() && r.applied_seq() == r.sent_seq();
    })) << "the web view did not catch up";
  }
  // Runs `script` through the reactor (awaited in the page) and waits for its end.
  void run(const std::string& label, const std::string& script) {
    bool ended = false;
    EvalCallbacks callbacks;
    callbacks.on_end = [&](const EvalEnd&) { ended = true; };
    auto handle = ostrel_vovi::bridge::eval(*reactor, label, script, std::move(callbacks));
    EXPECT_TRUE(g_view->run_until([&] {
      main.run_pending();
      return ended;
    }));
  }
  // The result comes back as JSON text: a string has its quotes, as in "\"cites\"", and a number
  // is bare. A failed evaluation becomes a text starting with "error: ", so it shows up in the
  // comparison that uses it.
  std::string value(const std::string& expression) {
    auto got = g_view->evaluate(expression);
    return got ? *got : "error: " + got.error();
  }
};

// Gives the page one empty element. The test writes its content by script, behind the reactor's
// back, which works because nothing here renders again.
class Empty final : public Component<> {
 public:
  VNode render(const NoProps&) override { return el("div").attr("id", "box"); }
};

// Payloads that carry a number write it to window.__probe, so a failure tells which one ran. The
// same page serves all of them, and the probe has to be unset after each.
TEST_F(InEngine, SanitisedHostileHtmlRunsNothing) {
  mount(component<Empty>());
  const char* hostile[] = {
      "<script>window.__probe=1</script>",
      "<img src=x onerror=\"window.__probe=2\">",
      "<img src=\"https://127.0.0.1:9/x.png\" onerror=\"window.__probe=3\">",
      "<a href=\"javascript:window.__probe=4\" id=\"l1\">x</a>",
      "<a href=\"&#106;avascript:window.__probe=5\" id=\"l2\">x</a>",
      "<a href=\"java&#x09;script:window.__probe=6\" id=\"l3\">x</a>",
      "<a href=\"data:text/html,<script>parent.__probe=7</script>\">d</a>",
      "<a href=\"/relative\">r</a><img src=\"//host.example/x.png\">",
      "<svg><script>window.__probe=8</script><a href=\"javascript:window.__probe=9\">s</a></svg>",
      "<svg onload=\"window.__probe=10\"></svg><math><mi xlink:href=\"javascript:window.__probe=11\">m</mi></math>",
      "<iframe src=\"javascript:parent.__probe=12\"></iframe><iframe srcdoc=\"<script>parent.__probe=13</script>\">",
      "<a title=\"a><img src=x onerror=window.__probe=14>\">t</a>",
      "<style>@import 'javascript:window.__probe=15'</style><p style=\"background:url(javascript:x)\">p</p>",
      "<details open ontoggle=\"window.__probe=16\">x</details><video src=x onerror=\"window.__probe=17\"></video>",
      "<form action=\"javascript:window.__probe=18\"><button id=\"b1\">go</button></form>",
      "<noscript><p title=\"</noscript><img src=x onerror=window.__probe=19>\"></noscript>",
  };
  for (const char* h : hostile) {
    SCOPED_TRACE(h);
    // Both ways in: as Markdown (raw HTML becomes text) and straight into the sanitiser.
    for (const std::string& out : {ostrel_vovi::citations_ui::answer_html(nullptr, 1, h, {}, {}, "media.test"),
                                   platform::html::sanitize(h, ostrel_vovi::citations_ui::answer_policy())}) {
      // The JSON form of a string is also a script string literal, so quotes and line breaks in
      // the HTML cannot end the literal early. Links and buttons are clicked as well, because some
      // payloads act on a click and not on insertion.
      const std::string literal = platform::json::to_text(platform::json::Value(out));
      (void)value("(()=>{const b=document.getElementById('box');b.innerHTML=" + literal +
                  ";for(const a of b.querySelectorAll('a,button'))a.click();return 1;})()");
      // Load and error events of what was inserted get their turn.
      run("wait", "await new Promise(r=>setTimeout(r,50));await new Promise(r=>requestAnimationFrame(r));");
      const std::string script =
          "(()=>{const b=document.getElementById('box');"
          "const bad=[...b.querySelectorAll('[href],[src]')].map(e=>e.getAttribute('href')??e.getAttribute('src'))"
          ".filter(u=>!/^(https?|mailto):$/i.test(new URL(u,'vovi://app/').protocol));"
          "return JSON.stringify({probe:window.__probe??null,bad});})()";
      // The script returns JSON as a string, and value() gives that string as JSON once more,
      // hence the two layers of quotes.
      EXPECT_EQ(value(script), "\"{\\\"probe\\\":null,\\\"bad\\\":[]}\"") << out;
    }
  }
}

// Every field that varies is made from the number, so cited(2) is "Title 2" at "p. 2".
ostrel_vovi_citations::CitedSource cited(std::uint32_t n) {
  return {n, "Title " + std::to_string(n), "web", "p. " + std::to_string(n), "Excerpt " + std::to_string(n),
          "https://s.example/" + std::to_string(n), "", std::nullopt};
}

TEST_F(InEngine, InlineCitationOpensItsCardAndEscapeCloses) {
  ostrel_vovi::app::Slots slots;
  ostrel_vovi::citations_ui::add_answer_views(slots);
  // Uses the app's login overlay slot to bring the catcher into the tree. The slots have to be
  // provided on the root before mounting, so that the app's first render finds them.
  slots.login_overlay = [this] { return component<UiCatcher>(UiCatch{&ui}); };
  reactor = nullptr;
  auto root = component<ostrel_vovi::app::App>();
  reactor = std::make_unique<Reactor>(main, runtime.handle(), *g_view);
  reactor->root().provide(slots);
  g_view->on_message([this](const std::string& m) { reactor->receive(m); });
  reactor->mount(root);
  g_view->load();
  settle();
  ASSERT_TRUE(ui.has_value());

  ostrel_vovi::state::Conversation c;
  c.id = 1;
  c.title = "Cited";
  c.model = "Balanced";
  ostrel_vovi::state::Message q;
  q.id = 10;
  q.user = true;
  q.text = "Q";
  ostrel_vovi::state::Message a;
  a.id = 11;
  a.text = "Alpha [1] and [2].";
  // The numbers in the text refer to these sources. A button's data-cite joins message id and
  // source number, so "11-2" below is source 2 of message 11.
  a.sources = {cited(1), cited(2)};
  c.messages = {q, a};
  reactor->batch([&] {
    ui->workspace.update([&](ostrel_vovi::state::Workspace& w) {
      w.chats = {c};
      w.active = 1;
    });
  });
  settle();
  EXPECT_EQ(value("document.getElementById('cite-panel')?.className"), "\"cites idle\"");

  (void)value("document.querySelector('button.cite[data-cite=\"11-2\"]').click()");
  settle();
  EXPECT_EQ(value("document.getElementById('cite-panel')?.className"), "\"cites\"");
  EXPECT_EQ(value("document.getElementById('cite-card-2')?.className"), "\"on\"");
  EXPECT_EQ(value("document.querySelector('button.cite[data-cite=\"11-2\"]').className"), "\"cite web on\"");

  (void)value(
      "document.querySelector('#cite-card-2 .cite-head').dispatchEvent(new KeyboardEvent('keydown',"
      "{key:'Escape',bubbles:true,cancelable:true}))");
  settle();
  // Escape takes the panel out of the page; it does not go back to the "cites idle" state it had
  // before the click. The key event is sent to the card's head and bubbles to the handler.
  EXPECT_EQ(value("document.getElementById('cite-panel')===null"), "true");
}

// The answer's element against a div given the whole render, both parsed by
// the engine: "same", or the two serialisations.
std::string against_whole(InEngine& t, const std::string& html) {
  const std::string literal = platform::json::to_text(platform::json::Value(html));
  // Takes the last rendered text on the page, since the answer is the last message of the
  // conversation.
  return t.value("(()=>{const a=[...document.querySelectorAll('.markdown-content')].pop()?.firstElementChild;"
                 "if(!a)return 'no answer';const r=document.createElement('div');r.innerHTML=" +
                 literal + ";return a.innerHTML===r.innerHTML?'same':a.innerHTML+'\\n----\\n'+r.innerHTML;})()");
}

// The page is patched block by block while the expected HTML is rendered from the whole text so
// far, so a block wrongly left unpatched shows as a difference at the delta where it happens.
TEST_F(InEngine, StreamedAnswerIsTheWholeRenderAfterEveryDelta) {
  ostrel_vovi::app::Slots slots;
  ostrel_vovi::citations_ui::add_answer_views(slots);
  slots.login_overlay = [this] { return component<UiCatcher>(UiCatch{&ui}); };
  reactor = std::make_unique<Reactor>(main, runtime.handle(), *g_view);
  reactor->root().provide(slots);
  g_view->on_message([this](const std::string& m) { reactor->receive(m); });
  reactor->mount(component<ostrel_vovi::app::App>());
  g_view->load();
  settle();
  ASSERT_TRUE(ui.has_value());

  std::string text;
  for (int i = 0; i < 12; ++i) text += "Paragraph " + std::to_string(i) + " citing [1] and [docs].\n\n";
  // Chosen so that later text changes earlier blocks: the definition of [docs] turns the marks in
  // all twelve paragraphs into links, "===" makes a heading of the line above it, and the blank
  // line before "three" changes the whole list. The fence and the comment contain blank lines that
  // must not end their block.
  text +=
      "```python\nfor x in a[1:]:\n\n    print(x)\n```\n\nA title\n===\n\nText\n---\n\n- one\n- two\n\n- three\n\n"
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n<!-- raw\n\nhtml -->\n\n[docs]: https://example.com/docs\n\nThe end [2].";
  ostrel_vovi::state::Conversation c;
  c.id = 1;
  c.title = "Streamed";
  c.model = "Balanced";
  ostrel_vovi::state::Message q;
  q.id = 10;
  q.user = true;
  q.text = "Q";
  ostrel_vovi::state::Message a;
  a.id = 11;
  c.messages = {q, a};
  std::size_t at = 0;
  // The sizes run 5, 10, 15 up to 40, then 8, 13 and so on, so the cuts fall at changing places
  // inside words and marks. A step is at least 5, so the loop ends, and the last one is clamped to
  // the text's length.
  for (std::size_t step = 5; at < text.size(); step = step % 37 + 5) {
    at = std::min(text.size(), at + step);
    c.messages[1].text = text.substr(0, at);
    reactor->batch([&] {
      ui->workspace.update([&](ostrel_vovi::state::Workspace& w) {
        w.chats = {c};
        w.active = 1;
      });
    });
    settle();
    ASSERT_EQ(against_whole(*this, ostrel_vovi::citations_ui::answer_html(nullptr, 11, c.messages[1].text, {}, {})),
              "\"same\"")
        << "after " << at << " bytes";
  }

  // Sources, a selected citation and generated media each give the whole render.
  CitationState state{reactor->root().signal(std::optional<FocusTarget>()), reactor->root().signal(false)};
  c.messages[1].sources = {cited(1), cited(2)};
  reactor->batch([&] { ui->workspace.update([&](ostrel_vovi::state::Workspace& w) { w.chats = {c}; }); });
  settle();
  EXPECT_EQ(against_whole(*this, ostrel_vovi::citations_ui::answer_html(&state, 11, text, c.messages[1].sources, {})),
            "\"same\"");
  (void)value("document.querySelector('button.cite[data-cite=\"11-2\"]').click()");
  // Waits for the button's class itself, because the sequence numbers already agree before the
  // click has come back from the page.
  ASSERT_TRUE(g_view->run_until([&] {
    main.run_pending();
    return value("document.querySelector('button.cite[data-cite=\"11-2\"]').className") == "\"cite web on\"";
  }));
  settle();
  // This state is the test's own and serves to render the expected HTML. The app keeps its own
  // focus, so the click in the page has to be repeated here by hand.
  state.focus.set(FocusTarget{11, 2});
  EXPECT_EQ(against_whole(*this, ostrel_vovi::citations_ui::answer_html(&state, 11, text, c.messages[1].sources, {})),
            "\"same\"");
  c.messages[1].media = {"https://media.ostrel.ai/g.png"};
  reactor->batch([&] { ui->workspace.update([&](ostrel_vovi::state::Workspace& w) { w.chats = {c}; }); });
  settle();
  EXPECT_EQ(against_whole(*this, ostrel_vovi::citations_ui::answer_html(&state, 11, text, c.messages[1].sources,
                                                                       c.messages[1].media)),
            "\"same\"");
  // Two renders that both left the image out would also be the same, so its presence is checked
  // separately.
  EXPECT_EQ(value("document.querySelectorAll('.markdown-content img[src=\"https://media.ostrel.ai/g.png\"]').length"),
            "1");
}

}  // namespace

// Starts the web view once for all tests, and fails the run with a message if there is none. The
// shared pointer is cleared before the view is destroyed, and that happens here, after the last
// test and before main returns.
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
