// The page runtime in the real engine against MirrorDom: the same batches and
// events give the same DOM, the same prevented and stopped flags and the same
// messages. Also what only the real engine can show: nothing sent runs as
// script, a reload ends a running script's handle, a dropped file is read whole.

#include <gtest/gtest.h>

#include <random>

#include <platform/async/main_thread.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/reactor.hpp>
#include <testing_support/mirror_dom.hpp>
#include <testing_support/webview.hpp>

namespace {

namespace json = platform::json;
namespace async = platform::async;
using namespace platform::reactive;
using testing_support::MirrorDom;
using testing_support::WebView;

// Every test shares this one web view. main owns it and this pointer only borrows it, set before
// the tests run and cleared after. Page state and the message handler therefore outlast a test,
// which is why each test loads the page anew and installs its own handler.
WebView* g_view = nullptr;

// The interface both pages render: a list, a field with keyboard rules, a
// button whose clicks stop at it, raw HTML blocks and an SVG icon.
struct Model {
  Signal<std::vector<std::string>> items;
  // Holds the text of the last clicked row, not its index, so the mark follows the item when the
  // list is reordered.
  Signal<std::string> selected;
  Signal<std::string> draft;
  Signal<std::vector<std::string>> blocks;
  // Counts clicks that bubble up to the outer div, including those that began on a list row.
  Signal<int> outer_clicks;
  // Counts clicks on the button. These must not raise outer_clicks as well, since the button's
  // rule stops them.
  Signal<int> stopped_clicks;

  explicit Model(Scope& s)
      : items(s.signal(std::vector<std::string>{"alpha", "beta", "gamma"})),
        selected(s.signal(std::string())),
        draft(s.signal(std::string())),
        blocks(s.signal(std::vector<std::string>{"<p>one</p>", "<p>two &amp; <b>three</b></p>"})),
        outer_clicks(s.signal(0)),
        stopped_clicks(s.signal(0)) {}
};

struct AppProps {
  // Equality compares the pointer, not what the model holds, so changed contents never show up as
  // changed props. A new render has to come from the signals themselves.
  Model* model;
  bool operator==(const AppProps&) const = default;
};

class App final : public Component<AppProps> {
 public:
  VNode render(const AppProps& p) override {
    Model& m = *p.model;
    std::vector<VNode> rows;
    for (const auto& item : m.items.get()) {
      // The key is the item's own text, so a reversed list moves rows instead of rewriting them.
      // The handler captures item by value because the loop reference points into the vector,
      // which later changes can reallocate.
      rows.push_back(el("li").key(item).attr_if(item == m.selected.get(), "class", "sel")
                         .on("click", [&m, item](const Event&) { m.selected.set(item); }).text(item));
    }
    std::vector<SharedText> blocks;
    for (const auto& b : m.blocks.get()) blocks.push_back(share(b));
    // The two rule sets answer different questions: only decides which keys are posted, prevent
    // decides which lose their default action. So "a" is neither, Escape and Shift+Enter are
    // posted but not prevented, and plain Enter is both.
    EventRules keys;
    keys.prevent = {Match().key("Enter").shift(false).composing(false)};
    keys.only = {Match().key("Enter"), Match().key("Escape")};
    EventRules stop;
    stop.stop = {Match::always()};
    return el("div").attr("id", "app").on("click", [&m](const Event&) { m.outer_clicks.update([](int& n) { ++n; }); })
        .child(el("ul").attr("id", "list").children(std::move(rows)))
        .child(el("input").attr("id", "field").attr("type", "text").value(m.draft.get())
                   .on("input", [&m](const Event& e) { m.draft.set(std::string(e.value())); })
                   .on("keydown", [&m](const Event& e) {
                     // Enter with an empty draft is still prevented by the rule, but adds no row.
                     if (e.key() == "Enter" && !e.flag("shift") && !m.draft.peek().empty()) {
                       // The push has to come before the draft is cleared, or the new row would be
                       // empty.
                       m.items.update([&](auto& v) { v.push_back(m.draft.peek()); });
                       m.draft.set("");
                     }
                     if (e.key() == "Escape") m.draft.set("");
                   }, keys))
        .child(el("button").attr("id", "stop").on("click", [&m](const Event&) {
                 m.stopped_clicks.update([](int& n) { ++n; });
               }, stop).text("Stop " + std::to_string(m.stopped_clicks.get())))
        .child(el("p").attr("id", "count").text("outer " + std::to_string(m.outer_clicks.get())))
        .child(el("article").attr("id", "html").inner_html(std::move(blocks)))
        .child(el("svg").attr("viewBox", "0 0 10 10").child(el("path").attr("d", "M0 0L10 10")));
  }
};

// One reactor with its own page.
struct Side {
  // Members are destroyed in reverse order, so the model's signals go before the reactor whose
  // root scope made them, and the reactor goes before the thread and runtime it was built on.
  async::TestMainThread main;
  async::Runtime runtime;
  std::unique_ptr<Reactor> reactor;
  std::unique_ptr<Model> model;
};

// Drives the same component through two reactors, one feeding MirrorDom and one feeding the real
// page. Each change or event goes to both sides, settle waits for the web side to catch up, and
// expect_same then compares DOM and messages. The mirror always goes first, because its results
// are what the page is held to.
struct Pair {
  Side mirror_side;
  MirrorDom mirror{mirror_side.main};
  Side web_side;
  std::vector<std::string> web_messages;

  Pair() {
    mirror_side.reactor = std::make_unique<Reactor>(mirror_side.main, mirror_side.runtime.handle(), mirror);
    mirror.connect(*mirror_side.reactor);
    web_side.reactor = std::make_unique<Reactor>(web_side.main, web_side.runtime.handle(), *g_view);
    // Installed before load so that no early message from the page is missed. Each message is
    // recorded as it came, then handed to the reactor, which learns from it what the page has
    // applied.
    g_view->on_message([this](const std::string& m) {
      web_messages.push_back(m);
      web_side.reactor->receive(m);
    });
    // Both sides get the same model and the same mount in the same order. event relies on this, as
    // it uses a node id from the mirror to find the node in the real page.
    for (Side* s : {&mirror_side, &web_side}) {
      s->model = std::make_unique<Model>(s->reactor->root());
      s->reactor->mount(component<App>(AppProps{s->model.get()}));
    }
    mirror.load();
    g_view->load();
    settle();
  }
  // The handler captures this, while the view outlives the Pair, so it must be detached here. As a
  // destructor it also runs when a failed ASSERT leaves the test early.
  ~Pair() { g_view->on_message({}); }

  // Runs both sides until nothing is outstanding. ASSERT needs a function returning void, and on
  // failure it leaves only settle, so callers carry on.
  void settle() {
    // The mirror's work is finished first, which fixes the number of messages the web side has to
    // reach.
    mirror_side.main.run_pending();
    Reactor& r = *web_side.reactor;
    const bool caught_up = g_view->run_until([&] {
      web_side.main.run_pending();
      // The test is >= and not ==, so a page that posts too many messages ends the wait and fails
      // with a clear count in expect_same instead of a timeout. The sequence check is needed too,
      // since a batch may still be on its way when the counts already agree.
      return web_messages.size() >= mirror.messages().size() && r.page_ready() && r.applied_seq() == r.sent_seq();
    });
    ASSERT_TRUE(caught_up) << "the web view did not catch up";
  }

  // change runs twice, once for each model, so it must do the same thing both times. Anything
  // random has to be drawn before the call, as the seeded test does with its shuffled order.
  void both(const std::function<void(Model&)>& change) {
    for (Side* s : {&mirror_side, &web_side}) s->reactor->batch([&] { change(*s->model); });
    settle();
  }

  // Dispatches on both pages; `script` builds the event `ev` for node `n`.
  void event(std::string_view target_id, const std::string& type, const std::string& make_event,
             const std::function<MirrorDom::Dispatched(const MirrorDom::Node&)>& mirror_dispatch) {
    // A target is tried as an element id first and as text second: "field" is found by its id,
    // "beta" by the text of its row.
    const MirrorDom::Node* node = mirror.by_id(target_id);
    if (node == nullptr) node = mirror.by_text(target_id);
    ASSERT_NE(node, nullptr) << target_id;
    const auto expected = mirror_dispatch(*node);
    // The probe listens on document, so it is reached only if nothing stops the event on its way
    // up. This needs a bubbling event, or every event would count as stopped. The flags are read
    // straight after dispatchEvent, so the page has to apply its rules synchronously, without
    // waiting for the reactor's answer. The probe is removed again so that it can't pile up over
    // many events.
    const std::string script = "(() => { const n = __vovi.node(" + std::to_string(node->vovi_id) +
                               "); let reached = false; const probe = () => { reached = true; };"
                               "document.addEventListener('" + type + "', probe);" + make_event +
                               "n.dispatchEvent(ev); document.removeEventListener('" + type + "', probe);"
                               "return {prevented: ev.defaultPrevented, stopped: !reached}; })()";
    auto got = g_view->evaluate(script);
    ASSERT_TRUE(got.has_value()) << got.error();
    auto flags = json::parse(*got);
    ASSERT_TRUE(flags.has_value()) << *got;
    EXPECT_EQ(*flags->find("prevented"), json::Value(expected.prevented)) << type << " on " << target_id;
    EXPECT_EQ(*flags->find("stopped"), json::Value(expected.stopped)) << type << " on " << target_id;
    settle();
  }

  void click(std::string_view target) {
    event(target, "click", "const ev = new MouseEvent('click', {bubbles: true, cancelable: true, button: 0});",
          [&](const MirrorDom::Node& n) { return mirror.click(n); });
  }
  // A one-character key gets a code made from its capital, so "a" gives "KeyA", while a named key
  // such as "Enter" serves as its own code. Both go through the JSON writer, which quotes them for
  // the script.
  void key(std::string_view target, const std::string& key, bool shift) {
    event(target, "keydown",
          "const ev = new KeyboardEvent('keydown', {bubbles: true, cancelable: true, key: " +
              json::to_text(json::Value(key)) + ", code: " +
              json::to_text(json::Value(key.size() == 1 ? "Key" + std::string(1, char(std::toupper(key[0]))) : key)) +
              ", shiftKey: " + (shift ? "true" : "false") + "});",
          [&](const MirrorDom::Node& n) { return mirror.key(n, "keydown", key, shift); });
  }
  void type(std::string_view target, const std::string& value) {
    // Setting value from script fires no input event, so the value is set first and the event then
    // dispatched by hand.
    event(target, "input", "n.value = " + json::to_text(json::Value(value)) +
                               "; const ev = new Event('input', {bubbles: true, cancelable: true});",
          [&](const MirrorDom::Node& n) { return mirror.type_text(n, value); });
  }

  void expect_same(std::string_view step) {
    SCOPED_TRACE(step);
    auto dom = g_view->evaluate("__vovi.serialize()");
    ASSERT_TRUE(dom.has_value()) << dom.error();
    // evaluate returns its result as JSON text, so the serialized DOM arrives as a quoted string
    // and is parsed before comparing.
    EXPECT_EQ(json::parse(*dom)->string(), mirror.serialize());
    // The lists hold every message since the Pair was made, so each call checks the whole history
    // again. The sizes must match before the loop indexes both lists.
    ASSERT_EQ(web_messages.size(), mirror.messages().size());
    for (std::size_t i = 0; i < web_messages.size(); ++i) {
      EXPECT_EQ(json::parse(web_messages[i]), json::parse(mirror.messages()[i])) << "message " << i;
    }
    EXPECT_EQ(mirror.errors(), std::vector<std::string>{});
    EXPECT_EQ(g_view->send_failures(), 0);
  }
};

TEST(WebViewConformance, ATableOfBatchesAndEvents) {
  Pair p;
  p.expect_same("first render");
  const struct {
    std::string_view name;
    std::function<void(Pair&)> step;
  } steps[] = {
      {"click a row: the list's handler and the outer one", [](Pair& q) { q.click("beta"); }},
      {"type into the field", [](Pair& q) { q.type("field", "delta"); }},
      {"a key outside the only-rules is not posted", [](Pair& q) { q.key("field", "a", false); }},
      {"Enter is prevented and adds the draft", [](Pair& q) { q.key("field", "Enter", false); }},
      {"Shift+Enter is posted but not prevented", [](Pair& q) { q.key("field", "Enter", true); }},
      {"a stopped click misses the outer handler", [](Pair& q) { q.click("stop"); }},
      {"reverse the list", [](Pair& q) { q.both([](Model& m) { m.items.update([](auto& v) { std::reverse(v.begin(), v.end()); }); }); }},
      {"change one HTML block, add another", [](Pair& q) {
         // The first block stays, the second changes and the third is new. The new one leaves its
         // li tags open, which an HTML parser closes itself, so both sides must agree on such
         // markup too.
         q.both([](Model& m) { m.blocks.set({"<p>one</p>", "<p>2</p>", "<ul><li>x<li>y</ul>"}); });
       }},
      {"drop HTML blocks", [](Pair& q) { q.both([](Model& m) { m.blocks.set({"<p>only</p>"}); }); }},
      {"Escape clears the draft", [](Pair& q) {
         // The draft is empty by now, so text is typed first to give Escape something to clear.
         q.type("field", "tmp");
         q.key("field", "Escape", false);
       }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    s.step(p);
    p.expect_same(s.name);
  }
}

TEST(WebViewConformance, ASeededSequence) {
  Pair p;
  // The fixed seed makes a failing step repeatable with the same build. The standard leaves the
  // algorithms of the distribution and of shuffle to the library, so another library may produce
  // other steps.
  std::mt19937 rng(20261216);
  // Gives a number from 0 to n - 1, so n must be at least 1. That is why a row is only picked when
  // the list is not empty.
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "eps"};
  for (int i = 0; i < 40; ++i) {
    const std::string step = "step " + std::to_string(i);
    switch (pick(6)) {
      case 0: {
        const auto& items = p.mirror_side.model->items.peek();
        // click takes a view of the string inside the list. That holds because a row click changes
        // only the selection and the outer count, never the items.
        if (!items.empty()) p.click(items[pick(static_cast<int>(items.size()))]);
        break;
      }
      case 1: p.type("field", words[pick(5)]); break;
      case 2: p.key("field", pick(2) ? "Enter" : "Escape", pick(3) == 0); break;
      case 3: p.click(pick(2) ? "stop" : "count"); break;
      // Each word is kept with even odds and the rest are shuffled, so one step can add, drop and
      // move rows at once, or empty the list.
      case 4: {
        std::vector<std::string> order;
        for (const auto& w : words) {
          if (pick(2)) order.push_back(w);
        }
        std::shuffle(order.begin(), order.end(), rng);
        p.both([&](Model& m) { m.items.set(order); });
        break;
      }
      default: {
        std::vector<std::string> blocks;
        // Makes zero to three blocks, so this step can also remove them all.
        for (int b = pick(4); b > 0; --b) blocks.push_back("<p>" + words[pick(5)] + "</p>");
        p.both([&](Model& m) { m.blocks.set(blocks); });
      }
    }
    p.expect_same(step);
    // Once the two sides differ, later steps would mostly repeat the same mismatch, so the first
    // failing step ends the test.
    if (HasFailure()) return;
  }
}

// Texts, attributes and script values that would run if anything spliced them
// into code or markup.
const std::vector<std::string> kHostile = {
    "\"+alert(1)+\"", "'); window.__pwned = 1; ('", "</script><script>window.__pwned = 1</script>",
    "<img src=x onerror=\"window.__pwned = 1\">", "\\\"\\u2028\u2028\u2029`${window.__pwned = 1}`"};

struct HostileProps {
  bool operator==(const HostileProps&) const = default;
};
// Puts each hostile string in both an attribute and a text node. The ids h0, h1 and so on follow
// the index in kHostile, and the test uses them to read the values back.
class Hostile final : public Component<HostileProps> {
 public:
  explicit Hostile(Scope&) {}
  VNode render(const HostileProps&) override {
    std::vector<VNode> out;
    for (std::size_t i = 0; i < kHostile.size(); ++i) {
      out.push_back(el("p").attr("id", "h" + std::to_string(i)).attr("title", kHostile[i]).text(kHostile[i]));
    }
    return el("div").children(std::move(out));
  }
};

TEST(WebViewPage, NothingSentRunsAsScript) {
  async::TestMainThread main;
  async::Runtime runtime;
  Reactor reactor(main, runtime.handle(), *g_view);
  std::vector<json::Value> echoes;
  g_view->on_message([&](const std::string& m) { reactor.receive(m); });
  reactor.mount(component<Hostile>());
  g_view->load();
  ASSERT_TRUE(g_view->run_until([&] { return reactor.page_ready() && reactor.applied_seq() == reactor.sent_seq(); }));
  // Script values go in as literals: the page echoes them unchanged.
  std::vector<EvalHandle> handles;
  for (const auto& h : kHostile) {
    handles.push_back(reactor.eval("echo", "vovi.send(" + js_literal(json::Value(h)) + ")",
                                   {[&](const json::Value& v) { echoes.push_back(v); }, {}}));
  }
  ASSERT_TRUE(g_view->run_until([&] { return echoes.size() == kHostile.size(); }));
  for (std::size_t i = 0; i < kHostile.size(); ++i) {
    // Comparing by index also requires the replies to arrive in the order the scripts were sent.
    EXPECT_EQ(echoes[i], json::Value(kHostile[i]));
    auto text = g_view->evaluate("document.getElementById('h" + std::to_string(i) + "').textContent");
    auto title = g_view->evaluate("document.getElementById('h" + std::to_string(i) + "').getAttribute('title')");
    ASSERT_TRUE(text && title);
    EXPECT_EQ(json::parse(*text)->string(), kHostile[i]);
    EXPECT_EQ(json::parse(*title)->string(), kHostile[i]);
  }
  auto pwned = g_view->evaluate("typeof window.__pwned");
  ASSERT_TRUE(pwned.has_value());
  // The quotes are part of the JSON text that evaluate returns. Had one of the strings that set
  // __pwned run, the type would be "number".
  EXPECT_EQ(*pwned, "\"undefined\"");
  // Markup in the strings has to stay text, so it must not have created a single img or script
  // element.
  auto images = g_view->evaluate("document.querySelectorAll('#main img, #main script').length");
  EXPECT_EQ(*images, "0");
  // The handler refers to this test's locals, so it is detached from the shared view before they
  // go out of scope.
  g_view->on_message({});
}

// Ops naming unknown nodes fail alone, wherever they fall in a batch: the page
// applies the rest, answers applied and ends with MirrorDom's DOM.
TEST(WebViewPage, AFailedOpIsSkippedAndTheRestOfTheBatchApplies) {
  async::TestMainThread main;
  MirrorDom mirror(main);
  bool ready = false;
  std::vector<std::string> messages;
  // There is no reactor here, so the test sorts the messages itself. With ready kept apart,
  // messages[0] is the answer to the batch.
  g_view->on_message([&](const std::string& m) {
    if (m.find("\"ready\"") != std::string::npos) ready = true;
    else messages.push_back(m);
  });
  g_view->load();
  ASSERT_TRUE(g_view->run_until([&] { return ready; }));
  // Only nodes 1, 2 and 3 are created. The four ops that name 5, 9, 7 and 8 must fail, at the
  // start, middle and end of the work. Node 2 still lands in the list because a valid insert
  // follows the one naming 7.
  const std::string script =
      R"(__vovi.apply({"seq":41,"ops":[[10],[0,1,"ul",0],[6,1,0,0],[6,5,1,0],[0,2,"li",0],[3,9,"class","x"],)"
      R"([3,2,"class","row"],[1,3,"kept"],[6,3,2,0],[6,2,1,7],[6,2,1,0],[2,3," on"],[7,8]],"evals":[]}))";
  g_view->send(script);
  mirror.send(script);
  ASSERT_TRUE(g_view->run_until([&] { return !messages.empty(); }));
  EXPECT_EQ(json::parse(messages[0]), json::parse(R"({"t":"applied","seq":41})"));
  auto dom = g_view->evaluate("__vovi.serialize()");
  ASSERT_TRUE(dom.has_value()) << dom.error();
  EXPECT_EQ(json::parse(*dom)->string(), "<ul><li class=\"row\">kept on</li></ul>");
  EXPECT_EQ(json::parse(*dom)->string(), mirror.serialize());
  // One error for each of the nodes 5, 9, 7 and 8.
  EXPECT_EQ(mirror.errors().size(), 4u);
  g_view->on_message({});
}

// A node a batch made and then dropped (removed, under an element given raw
// HTML, or by a reset) is unknown to the ops after it, even the ones right
// after it.
TEST(WebViewPage, OpsAfterANodeIsDroppedInTheSameBatchFindNoNode) {
  async::TestMainThread main;
  MirrorDom mirror(main);
  bool ready = false;
  std::vector<std::string> messages;
  g_view->on_message([&](const std::string& m) {
    if (m.find("\"ready\"") != std::string::npos)
      ready = true;
    else
      messages.push_back(m);
  });
  g_view->load();
  ASSERT_TRUE(g_view->run_until([&] { return ready; }));
  struct Case {
    std::string_view name;
    std::string ops;
    std::string dom;
  };
  // In the first case node 2 is removed and node 5 is lost when raw HTML replaces the contents of
  // node 3, and two later ops name each of them. In the second, node 6 is lost to the reset and
  // again named twice. The reset also clears the list left by the first case, so only the new p
  // remains.
  const Case cases[] = {
      {"removed, then raw HTML over its parent",
       R"([0,1,"ul",0],[6,1,0,0],[0,2,"b",0],[7,2],[3,2,"class","gone"],[6,2,1,0],[0,3,"li",0],[1,4,"kept"],)"
       R"([6,4,3,0],[6,3,1,0],[0,5,"i",0],[6,5,3,0],[5,3,0,"<em>raw</em>",1],[3,5,"class","gone"],[6,5,1,0])",
       "<ul><li><em>raw</em></li></ul>"},
      {"a reset", R"([0,6,"p",0],[10],[3,6,"class","gone"],[6,6,0,0],[0,7,"p",0],[6,7,0,0])", "<p></p>"},
  };
  int seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the wait below would end at once on the previous case's answer.
    messages.clear();
    const std::string script =
        R"(__vovi.apply({"seq":)" + std::to_string(++seq) + R"(,"ops":[)" + c.ops + R"(],"evals":[]}))";
    g_view->send(script);
    mirror.send(script);
    ASSERT_TRUE(g_view->run_until([&] { return !messages.empty(); }));
    auto dom = g_view->evaluate("__vovi.serialize()");
    ASSERT_TRUE(dom.has_value()) << dom.error();
    EXPECT_EQ(json::parse(*dom)->string(), c.dom);
    EXPECT_EQ(json::parse(*dom)->string(), mirror.serialize());
  }
  // Errors add up over both cases: four from the first and two from the second.
  EXPECT_EQ(mirror.errors().size(), 6u);
  g_view->on_message({});
}

TEST(WebViewPage, AReloadEndsARunningScriptClosedAndABadOneFailsAlone) {
  async::TestMainThread main;
  async::Runtime runtime;
  Reactor reactor(main, runtime.handle(), *g_view);
  g_view->on_message([&](const std::string& m) { reactor.receive(m); });
  reactor.mount(el("p").text("page"));
  g_view->load();
  ASSERT_TRUE(g_view->run_until([&] { return reactor.page_ready() && reactor.applied_seq() == reactor.sent_seq(); }));

  std::vector<std::string> ends;
  // Writes each end as name, kind and an error mark if there is a message, so a script that fails
  // to parse gives "broken:1:error" and a normal finish gives "fine:0". The name is copied because
  // the callback outlives this call.
  auto record = [&](std::string name) {
    return [&ends, name](const EvalEnd& e) {
      ends.push_back(name + ":" + std::to_string(static_cast<int>(e.kind)) + (e.message.empty() ? "" : ":error"));
    };
  };
  std::vector<json::Value> replies;
  // The promise never resolves, so this script can't finish by itself and is still running when
  // the page reloads.
  auto waiting = reactor.eval("wait", "vovi.send('started'); await new Promise(() => {});",
                              {[&](const json::Value& v) { replies.push_back(v); }, record("wait")});
  auto broken = reactor.eval("broken", "this is not javascript", {{}, record("broken")});
  auto fine = reactor.eval("fine", "vovi.send(document.querySelector('#main p').textContent)",
                           {[&](const json::Value& v) { replies.push_back(v); }, record("fine")});
  // Exactly two ends are expected here, as the waiting script has replied but not ended.
  ASSERT_TRUE(g_view->run_until([&] { return ends.size() == 2 && replies.size() == 2; }));
  EXPECT_EQ(ends, (std::vector<std::string>{"broken:1:error", "fine:0"}));
  EXPECT_EQ(replies, (std::vector<json::Value>{json::Value("started"), json::Value("page")}));

  // Loading again throws away the page with the pending script. Its handle must then end with kind
  // 2 and no message, unlike the kind 1 of a script that failed.
  g_view->load();
  ASSERT_TRUE(g_view->run_until([&] { return ends.size() == 3; }));
  EXPECT_EQ(ends.back(), "wait:2");
  ASSERT_TRUE(g_view->run_until([&] { return reactor.applied_seq() == reactor.sent_seq(); }));
  auto dom = g_view->evaluate("__vovi.serialize()");
  EXPECT_EQ(json::parse(*dom)->string(), "<p>page</p>") << "the reloaded page got the whole tree";
  g_view->on_message({});
}

TEST(WebViewPage, ADroppedNineMebibyteFileArrivesWholeInThreeChunks) {
  async::TestMainThread main;
  async::Runtime runtime;
  Reactor reactor(main, runtime.handle(), *g_view);
  g_view->on_message([&](const std::string& m) { reactor.receive(m); });
  std::string bytes;
  int chunks = 0;
  std::optional<FileReadEnd> end;
  std::uint64_t fid = 0;
  Scope& scope = reactor.root();
  // The rule prevents the default for every drop, since a browser may otherwise open the dropped
  // file in place of the page.
  reactor.mount(el("div").attr("id", "drop").on("drop", [&](const Event& e) {
    ASSERT_EQ(e.files.size(), 1u);
    fid = e.files[0].fid();
    EXPECT_EQ(e.files[0].name(), "big.bin");
    EXPECT_EQ(e.files[0].size(), 9u << 20);
    // Each chunk arrives as a view, so its bytes are appended to a string of the test's own. The
    // second callback marks the end of the read, which the wait below looks for.
    e.files[0].read(scope, [&](std::string_view chunk) { bytes += chunk; ++chunks; },
                    [&](const FileReadEnd& r) { end = r; });
  }, EventRules{{Match::always()}, {}, {}}).text("drop here"));
  g_view->load();
  ASSERT_TRUE(g_view->run_until([&] { return reactor.page_ready() && reactor.applied_seq() == reactor.sent_seq(); }));
  // Each byte depends on its position, so the content can be checked without a second copy: byte
  // 37 is 259 & 255, which is 3. The script returns right after the dispatch, while the file is
  // still to be read.
  auto dropped = g_view->evaluate(
      "(() => { const b = new Uint8Array(9 * 1024 * 1024); for (let i = 0; i < b.length; i++) b[i] = (i * 7) & 255;"
      "const dt = new DataTransfer(); dt.items.add(new File([b], 'big.bin', {type: 'application/octet-stream'}));"
      "const ev = new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt});"
      "document.getElementById('drop').dispatchEvent(ev); return ev.defaultPrevented; })()");
  ASSERT_TRUE(dropped.has_value()) << dropped.error();
  EXPECT_EQ(*dropped, "true");
  // Runs main's queued work on every poll, and allows two minutes because the whole file has to
  // cross from the page.
  ASSERT_TRUE(g_view->run_until([&] {
    main.run_pending();
    return end.has_value();
  }, std::chrono::seconds{120}));
  EXPECT_TRUE(end->ok) << end->message;
  EXPECT_EQ(chunks, 3);
  ASSERT_EQ(bytes.size(), 9u << 20);
  bool same = true;
  // The cast matters where char is signed: a byte of 128 or more would be negative and never equal
  // the expected value. The loop stops at the first mismatch.
  for (std::size_t i = 0; i < bytes.size() && same; ++i) same = static_cast<unsigned char>(bytes[i]) == ((i * 7) & 255);
  EXPECT_TRUE(same);
  g_view->on_message({});
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Started once for all tests. If the engine can't start, the program returns 1, so the run
  // counts as failed and not as skipped.
  auto view = WebView::start();
  if (!view) {
    fprintf(stderr, "web view: %s\n", view.error().c_str());
    return 1;
  }
  g_view = view->get();
  const int rc = RUN_ALL_TESTS();
  // The borrowed pointer is cleared before the view is destroyed, and both happen before main
  // returns.
  g_view = nullptr;
  view->reset();
  return rc;
}
