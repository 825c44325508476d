// The virtual DOM diff: a patch applied to the page gives what a fresh render
// gives, with the fewest moves and the smallest ops.

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include <platform/log/log.hpp>

#include "harness.hpp"

namespace platform::reactive::test {
namespace {

// Equal only when it is the very same child node, so a rebuilt child with the same content still
// renders the box again.
struct BoxProps {
  VNode child;
  bool operator==(const BoxProps& o) const { return child.same(o.child); }
};
class Box final : public Component<BoxProps> {
 public:
  VNode render(const BoxProps& p) override { return el("div").attr("class", "box").child(p.child); }
};

// Random trees over a small alphabet, so that consecutive trees share keys,
// tags and positions often enough to exercise matching.
class TreeMaker {
 public:
  // The seed fixes the whole series of trees, so a failing seed named in the trace can be run
  // again.
  explicit TreeMaker(std::uint32_t seed) : rng_(seed) {}

  VNode tree() { return el("div").attr("id", "root").children(list(0)); }

 private:
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  // A list is keyed or unkeyed as a whole. Nested lists go down to depth 2, where keyed items hold
  // a single text and node() chooses only among kinds without a list.
  std::vector<VNode> list(int depth) {
    std::vector<VNode> out;
    const bool keyed = pick(2) == 0;
    // Eight distinct keys are shuffled and the first n used, so no key repeats within a list. The
    // top list has at most 8 items, which just fits, and deeper ones at most 4.
    std::vector<int> keys(8);
    for (int i = 0; i < 8; ++i) keys[i] = i;
    std::shuffle(keys.begin(), keys.end(), rng_);
    const int n = pick(depth == 0 ? 9 : 5);
    for (int i = 0; i < n; ++i) {
      if (keyed) {
        // One item in four is a "p", so the same key can come back with another tag and must then
        // not be matched to the old element.
        out.push_back(el(pick(4) == 0 ? "p" : "li").key("k" + std::to_string(keys[i]))
                          .attr("data-k", std::to_string(keys[i])).children(depth < 2 ? list(depth + 1) : leaf()));
      } else {
        out.push_back(node(depth));
      }
    }
    return out;
  }

  std::vector<VNode> leaf() { return {text(words[pick(4)])}; }

  VNode node(int depth) {
    // Cases 3 to 5 build further lists, so they are open only above depth 2. This is what ends the
    // recursion.
    switch (pick(depth < 2 ? 7 : 3)) {
      case 0: return text(words[pick(4)]);
      case 1: return el("span").attr("class", words[pick(4)]).text(words[pick(4)]);
      case 2: return el("em").inner_html(std::vector<SharedText>{share("<b>" + std::string(words[pick(4)]) + "</b>"), share("x")});
      case 3: return fragment(list(depth + 1));
      case 4: return component<Box>(BoxProps{el("i").children(list(depth + 1))});
      case 5: return el("ul").attr_if(pick(2) == 0, "title", "t").children(list(depth + 1));
      default: return el("svg").child(el("circle").attr("r", std::to_string(pick(3))));
    }
  }

  static constexpr const char* words[4] = {"alpha", "beta", "gamma", "delta"};
  std::mt19937 rng_;
};

// Four trees follow one another on the same page, so three of the steps are patches between
// unrelated shapes. The last tree is then mounted alone on a new page, which must read the same.
TEST(Diff, PatchesOfRandomTreesEqualAFreshRender) {
  for (std::uint32_t seed = 1; seed <= 300; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    TreeMaker maker(seed);
    Harness patched;
    VNode last;
    for (int step = 0; step < 4; ++step) {
      last = maker.tree();
      patched.reactor.mount(last);
      patched.settle();
    }
    Harness fresh;
    fresh.reactor.mount(last);
    fresh.settle();
    // Checked apart from the result, since a page could end up right in spite of an op it had
    // rejected.
    ASSERT_EQ(patched.page.errors(), std::vector<std::string>{});
    ASSERT_EQ(patched.page.serialize(), fresh.page.serialize());
  }
}

std::vector<VNode> rows(const std::vector<int>& keys) {
  std::vector<VNode> out;
  for (int k : keys) out.push_back(el("li").key(std::to_string(k)).text("row " + std::to_string(k)));
  return out;
}

// The rows that keep their relative order can stay in place, and only the others are inserted
// again. In a reversal just one of 8 can stay, which leaves 7 moves; in a rotation of 6, five stay
// and one moves.
TEST(Diff, KeyedMovesAreTheFewestAndKeepTheNodes) {
  const struct {
    std::string_view name;
    std::vector<int> before, after;
    int inserts;
  } cases[] = {
      {"reversal", {1, 2, 3, 4, 5, 6, 7, 8}, {8, 7, 6, 5, 4, 3, 2, 1}, 7},
      {"rotation right", {1, 2, 3, 4, 5, 6}, {6, 1, 2, 3, 4, 5}, 1},
      {"rotation left", {1, 2, 3, 4, 5, 6}, {2, 3, 4, 5, 6, 1}, 1},
      {"swap of two", {1, 2, 3, 4}, {1, 3, 2, 4}, 1},
      {"one new in the middle (its text, then itself)", {1, 2, 3}, {1, 9, 2, 3}, 2},
      {"unchanged", {1, 2, 3}, {1, 2, 3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.reactor.mount(el("ul").children(rows(c.before)));
    h.settle();
    std::map<std::string, std::uint64_t> ids;
    // Notes which page node shows each row, to tell a moved node from one rebuilt with the same
    // text.
    for (int k : c.before) ids["row " + std::to_string(k)] = h.page.by_text("row " + std::to_string(k))->vovi_id;
    const auto applies = h.page.applies().size();
    h.reactor.mount(el("ul").children(rows(c.after)));
    h.settle();
    // Without a change no patch goes out, so the ops at hand would be those of the first mount and
    // are not counted.
    if (c.inserts == 0) {
      EXPECT_EQ(h.page.applies().size(), applies) << "nothing to send";
      continue;
    }
    EXPECT_EQ(h.count_ops(6), c.inserts);
    EXPECT_EQ(h.count_ops(7), 0) << "moves never remove";
    for (int k : c.after) {
      const auto name = "row " + std::to_string(k);
      // Row 9 is new and has no earlier id to compare.
      if (ids.count(name)) {
        EXPECT_EQ(h.page.by_text(name)->vovi_id, ids[name]) << name;
      }
    }
  }
}

TEST(Diff, ANewKeyOrKindRemountsWithFreshState) {
  Harness h;
  auto key = h.reactor.root().signal(std::string("a"));
  // The key comes from a signal, so the test can change the element's identity while its tag and
  // attributes stay the same.
  h.reactor.mount(view([&] {
    return el("div").child(el("input").key(key.get()).attr("id", "f").initial_value("draft"));
  }));
  h.settle();
  const auto first = h.page.by_id("f")->vovi_id;
  h.page.type_text(*h.page.by_id("f"), "typed");
  h.settle();
  // An equal key keeps the element, and with it what the user typed.
  key.set("a");
  EXPECT_EQ(h.page.serialize(), "<div><input id=\"f\" .value=\"typed\"></input></div>")
      << "the initial value is not written again";
  // With a new key the old input goes, typed text included, and its successor starts from the
  // initial value under another id.
  key.set("b");
  EXPECT_NE(h.page.by_id("f")->vovi_id, first);
  EXPECT_EQ(h.page.serialize(), "<div><input id=\"f\" .value=\"draft\"></input></div>");
}

TEST(Diff, AnExtendedTextSendsOnlyItsTail) {
  Harness h;
  auto answer = h.reactor.root().signal(std::string("Hello"));
  // Each render shares the string anew, so the two texts have no buffer in common and the tail
  // must be found by comparing their contents.
  h.reactor.mount(view([&] { return el("p").child(text(share(answer.get()))); }));
  h.settle();
  answer.set("Hello, wor");
  h.settle();
  EXPECT_EQ(h.last_ops_text(), R"([[2,2,", wor"]])");
  // "Bye" does not begin with the old text, so it is sent whole, with another op than the one that
  // carried the tail.
  answer.set("Bye");
  h.settle();
  EXPECT_EQ(h.last_ops_text(), R"([[1,2,"Bye"]])");
  EXPECT_EQ(h.page.serialize(), "<p>Bye</p>");
}

// A stream extends one text token by token: the diff sends each tail, also
// once the text outgrows its buffer, and falls back to comparing (or to the
// whole text) for a text of another line.
TEST(Diff, AStreamedTextSendsEachTailAndOtherTextsByContent) {
  Harness h;
  auto answer = h.reactor.root().signal(share("Hello"));
  h.reactor.mount(view([&] { return el("p").child(text(answer.get())); }));
  h.settle();
  // Holds on to the first text, so that a later case can go back to it after the stream has moved
  // to larger buffers.
  const SharedText before_stream = answer.peek();
  const struct {
    std::string_view name;
    // Functions and not values, because a token has to extend whatever text the signal holds when
    // its case comes up.
    std::function<SharedText()> next;
    std::string ops;  // empty: no patch is sent
    std::string dom;
  } cases[] = {
      {"a token", [&] { return answer.peek().extended(", wor"); }, R"([[2,2,", wor"]])", "<p>Hello, wor</p>"},
      {"a token past the first room", [&] { return answer.peek().extended(std::string(100, 'd')); },
       "[[2,2,\"" + std::string(100, 'd') + "\"]]", "<p>Hello, wor" + std::string(100, 'd') + "</p>"},
      {"an older text of the line", [&] { return before_stream; }, R"([[1,2,"Hello"]])", "<p>Hello</p>"},
      {"a branch from it", [&] { return before_stream.extended("!"); }, R"([[2,2,"!"]])", "<p>Hello!</p>"},
      {"the same content made apart", [&] { return share("Hello!"); }, "", "<p>Hello!</p>"},
      {"another text", [&] { return share("Bye"); }, R"([[1,2,"Bye"]])", "<p>Bye</p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t applies = h.page.applies().size();
    answer.set(c.next());
    h.settle();
    if (c.ops.empty()) {
      // Equal content counts as an equal value, whatever buffer it is in, so the write is skipped.
      EXPECT_EQ(h.page.applies().size(), applies);
    } else {
      EXPECT_EQ(h.last_ops_text(), c.ops);
    }
    EXPECT_EQ(h.page.serialize(), c.dom);
  }
}

TEST(Diff, RawHtmlBlocksResendOnlyWhatChanged) {
  Harness h;
  auto blocks = h.reactor.root().signal(std::vector<std::string>{"<p>one</p>", "<p>two</p>", "<p>three</p>"});
  h.reactor.mount(view([&] {
    std::vector<SharedText> shared;
    // The blocks are shared anew on each render, so unchanged ones must be recognised by content.
    for (const auto& b : blocks.get()) shared.push_back(share(b));
    return el("article").inner_html(std::move(shared));
  }));
  h.settle();
  EXPECT_EQ(h.page.serialize(), "<article><p>one</p><p>two</p><p>three</p></article>");

  // Each case starts from the blocks the one before left. In the expected ops, the index of the
  // first changed block comes before its HTML, and the last number matches how many blocks there
  // are afterwards: 3, 4, then 1. When blocks only go, null stands in place of the HTML.
  const struct {
    std::string_view name;
    std::vector<std::string> blocks;
    std::string ops;
    std::string dom;
  } cases[] = {
      {"middle block changes", {"<p>one</p>", "<p>2</p>", "<p>three</p>"}, R"([[5,1,1,"<p>2</p>",3]])",
       "<article><p>one</p><p>2</p><p>three</p></article>"},
      {"a block is added", {"<p>one</p>", "<p>2</p>", "<p>three</p>", "<ul><li>x"}, R"([[5,1,3,"<ul><li>x",4]])",
       "<article><p>one</p><p>2</p><p>three</p><ul><li>x</li></ul></article>"},
      {"the tail goes", {"<p>one</p>"}, R"([[5,1,1,null,1]])", "<article><p>one</p></article>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    blocks.set(c.blocks);
    h.settle();
    EXPECT_EQ(h.last_ops_text(), c.ops);
    EXPECT_EQ(h.page.serialize(), c.dom);
  }
}

TEST(Diff, FieldValuesNeverOverwriteNewerKeystrokes) {
  Harness h;
  auto draft = h.reactor.root().signal(std::string());
  auto other = h.reactor.root().signal(0);
  // The view also reads the second signal, whose value it does not use, so that it can be rendered
  // again without touching the field's own value.
  h.reactor.mount(view([&] {
    (void)other.get();
    return el("input").attr("id", "f").value(draft.get()).on("input", [&](const Event& e) {
      draft.set(std::string(e.value()));
    });
  }));
  h.settle();
  const auto& field = *h.page.by_id("f");

  // The user types "ab"; native's echo of "ab" sends nothing.
  h.page.type_text(field, "ab");
  // Counted after the typing and before the handler has run, so a patch that merely echoed the
  // text would show.
  const auto applies = h.page.applies().size();
  h.settle();
  EXPECT_EQ(draft.peek(), "ab");
  EXPECT_EQ(h.page.applies().size(), applies);

  // A re-render for another reason while "abc" is in flight keeps "abc".
  h.page.type_text(field, "abc");
  // No settle comes before this write, so the handler has not yet stored "abc" and the view
  // renders with "ab" while the page is ahead.
  other.set(1);
  EXPECT_EQ(h.page.serialize(), "<input id=\"f\" .value=\"abc\"></input>");
  h.settle();
  EXPECT_EQ(draft.peek(), "abc");

  // Native clearing the field (after send) is written.
  draft.set("");
  h.settle();
  EXPECT_EQ(h.page.serialize(), "<input id=\"f\"></input>");
}

TEST(Diff, EventHandlerAttributesAreRefused) {
  // Starts before the element is built, because a refusal is logged by attr itself and not during
  // the mount.
  log::Capture capture(log::Level::kError);
  Harness h;
  // The good attribute comes after the refused ones, which shows that a refusal does not break the
  // chain.
  h.reactor.mount(el("a").attr("onclick", "alert(1)").attr("ONLOAD", "x").attr("bad name", "x")
                      .attr("\"><script>", "x").attr("href", "#ok").text("link"));
  h.settle();
  EXPECT_EQ(h.page.serialize(), "<a href=\"#ok\">link</a>");
  EXPECT_TRUE(capture.contains("Attribute refused"));
  // Refused for different reasons: an "on" prefix in either casing, a character that is not
  // allowed, no name at all, and a digit in first place.
  for (std::string_view name : {"onclick", "onLoad", "on", "bad name", "", "1a", "a=b"}) {
    EXPECT_FALSE(attribute_allowed(name)) << name;
  }
  // "data-on" passes because only the first two letters are tested for "on".
  for (std::string_view name : {"class", "aria-label", "data-on", "xlink:href"}) {
    EXPECT_TRUE(attribute_allowed(name)) << name;
  }
}

TEST(Diff, ListenersSendOnlyChangedRulesAndSwapClosuresNatively) {
  Harness h;
  auto generation = h.reactor.root().signal(0);
  std::vector<int> clicks;
  h.reactor.mount(view([&] {
    const int g = generation.get();
    EventRules rules;
    if (g >= 2) rules.prevent = {Match::always()};
    // Captures the generation by value, so the recorded number tells which render's closure
    // answered the click.
    return el("button").on("click", [&clicks, g](const Event&) { clicks.push_back(g); }, rules).text("b");
  }));
  h.settle();
  const auto applies = h.page.applies().size();
  generation.set(1);
  h.settle();
  EXPECT_EQ(h.page.applies().size(), applies) << "same rules: only the closure changed, nothing is sent";
  // Must record 1: the new closure answers although no patch was sent for it.
  h.page.click(*h.page.by_text("b"));
  h.settle();
  generation.set(2);
  h.settle();
  EXPECT_EQ(h.count_ops(8), 1);
  // The result comes back from the click itself, before the settle below lets the handler run, so
  // the page applied the rule by itself.
  EXPECT_TRUE(h.page.click(*h.page.by_text("b")).prevented);
  h.settle();
  EXPECT_EQ(clicks, (std::vector<int>{1, 2}));
}

TEST(Diff, AnElementThatGainsAHandlerOnARerenderGetsItsEvents) {
  Harness h;
  auto handled = h.reactor.root().signal(false);
  int clicks = 0;
  h.reactor.mount(view([&] {
    // Built by name and in steps, so the listener can be left out. It is moved into the tree at
    // the end, as a node takes the element's data.
    auto b = el("button");
    if (handled.get()) b.on("click", [&clicks](const Event&) { ++clicks; });
    b.text("b");
    return el("div").child(std::move(b));
  }));
  h.settle();
  // Has no handler to reach and must not be kept for later: the final count covers the second
  // click alone.
  h.page.click(*h.page.by_text("b"));
  h.settle();
  handled.set(true);
  h.settle();
  h.page.click(*h.page.by_text("b"));
  h.settle();
  EXPECT_EQ(clicks, 1);
}

// Every kind of op an element writes for itself: plain and escaped texts,
// properties, listeners with rules (one type given twice), SVG inside HTML,
// and an element whose namespace comes from where it is placed.
VNode every_op_tree(int* clicks) {
  // Given to the first of the two submit listeners only, so the pair also covers one type with
  // differing rules.
  EventRules rules;
  rules.prevent = {Match().key("Enter").shift(false)};
  return el("form")
      .attr("class", "f \"quoted\" caf\u00e9")
      .attr("data-line", "a\nb")
      .on("submit", [](const Event&) {}, rules)
      .on("submit", [clicks](const Event&) { ++*clicks; })
      .child(el("input").attr("type", "text").initial_value("first"))
      .child(el("input").attr("type", "checkbox").checked(true).value("v"))
      .child(el("select").child(el("option").selected(true).text("o")))
      .child(el("button").attr("type", "button").on("click", [clicks](const Event&) { ++*clicks; }).text("go"))
      .child(el("svg").ns(Namespace::kSvg).attr("viewBox", "0 0 24 24").child(el("a").attr("href", "#s")))
      .child(el("a").attr("href", "#h"));
}

// Writing a node's ops once and using them again must not be visible from outside, so each patch
// is compared as text and not only by the page it leads to.
TEST(Diff, ANodeMountedAgainSendsWhatAFreshOneSends) {
  // The same steps on two pages: one places shared nodes each time, the
  // other nodes built afresh. Ids are handed out in the same order, so the
  // patches must be the same text.
  enum Part { kTree, kOther, kLink };
  using Make = std::function<VNode(Part)>;
  // Describes what to show at each step and leaves it to the caller whether the parts are shared
  // or new. Step 1 empties the page, so step 2 mounts the tree again after it was gone.
  const auto step = [](std::size_t i, const Make& make) {
    switch (i) {
      case 0: return el("div").child(make(kTree));
      case 1: return el("div");
      case 2: return el("div").child(make(kTree));
      case 3: return el("div").child(make(kTree)).child(make(kTree));
      // Three times in one patch: the first mount writes its ops, the second
      // keeps them, the third copies them.
      case 4: return el("div").child(make(kOther)).child(make(kOther)).child(make(kOther));
      // A node without a namespace placed in SVG, then in HTML, both ways.
      case 5: return el("div").child(el("svg").ns(Namespace::kSvg).child(make(kLink))).child(make(kLink));
      // The reverse of step 5: the link now comes first in HTML and then in SVG, so ops kept for
      // one namespace must not be used for the other.
      default: return el("div").child(make(kLink)).child(el("svg").ns(Namespace::kSvg).child(make(kLink)));
    }
  };
  int shared_clicks = 0;
  int fresh_clicks = 0;
  const VNode tree = every_op_tree(&shared_clicks);
  const VNode other = every_op_tree(&shared_clicks);
  const VNode link = el("a").attr("href", "#loose");
  // Hands out the same three nodes on each call, while the maker below builds new ones with the
  // same content.
  const Make shared = [&](Part part) { return part == kTree ? tree : part == kOther ? other : link; };
  const Make fresh = [&](Part part) { return part == kLink ? el("a").attr("href", "#loose") : every_op_tree(&fresh_clicks); };
  Harness with_shared;
  Harness with_fresh;
  for (std::size_t i = 0; i < 7; ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    with_shared.reactor.mount(step(i, shared));
    with_shared.settle();
    with_fresh.reactor.mount(step(i, fresh));
    with_fresh.settle();
    // Compared after each step, because a difference in the ids handed out would carry over into
    // the later patches.
    ASSERT_EQ(with_shared.page.applies().back(), with_fresh.page.applies().back());
  }
  EXPECT_EQ(with_shared.page.errors(), std::vector<std::string>{});

  // Handlers of a node mounted from kept ops still answer.
  with_shared.reactor.mount(step(4, shared));
  with_shared.settle();
  with_shared.page.click(*with_shared.page.by_text("go"));
  with_shared.settle();
  EXPECT_EQ(shared_clicks, 1);
}

TEST(Diff, MemoisedRowsSendOneTextOpForOneChange) {
  Harness h;
  struct RowProps {
    std::string title;
    bool operator==(const RowProps&) const = default;
  };
  struct Row final : Component<RowProps> {
    // Reads no signal, so a row renders again only when its props change.
    VNode render(const RowProps& p) override { return el("li").text(p.title); }
  };
  auto titles = h.reactor.root().signal(std::vector<std::string>(50, "t"));
  h.reactor.mount(view([&] {
    std::vector<VNode> out;
    const auto& t = titles.get();
    for (std::size_t i = 0; i < t.size(); ++i) out.push_back(component<Row>(RowProps{t[i]}, std::to_string(i)));
    return el("ol").children(std::move(out));
  }));
  h.settle();
  // The view runs again and makes 50 component nodes, but 49 have equal props and are passed over.
  // Only row 17 renders, and its text is the only difference.
  titles.update([](auto& t) { t[17] = "changed"; });
  h.settle();
  // Checks that there is one op in total, and the next line that it is the one that sets a whole
  // text.
  EXPECT_EQ(h.last_ops().array().size(), 1u);
  EXPECT_EQ(h.count_ops(1), 1);
}

// Lists that hand back some of the very nodes they had (in place, moved,
// beside new ones, or one fewer) patch to what a fresh render gives.
TEST(Diff, ListsHandingBackTheirOwnNodesEqualAFreshRender) {
  struct RowProps {
    std::string title;
    bool operator==(const RowProps&) const = default;
  };
  struct Row final : Component<RowProps> {
    VNode render(const RowProps& p) override { return el("li").attr("class", "row").text(p.title); }
  };
  for (std::uint32_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
    int made = 0;
    // The counter gives each node a name of its own, so keys do not clash however long the list
    // lives. The kinds cover plain text, a keyed element, a keyed component and a fragment without
    // a key.
    auto fresh = [&]() -> VNode {
      const std::string name = "n" + std::to_string(made++);
      switch (pick(4)) {
        case 0: return text(name);
        case 1: return el("li").key(name).text(name);
        case 2: return component<Row>(RowProps{name}, name);
        default: return fragment({el("em").text(name), text(name)});
      }
    };
    std::vector<VNode> list;
    for (int i = 0; i < 6; ++i) list.push_back(fresh());
    Harness patched;
    auto shown = patched.reactor.root().signal(list);
    patched.reactor.mount(view([shown] { return el("ol").children(shown.get()); }));
    patched.settle();
    for (int step = 0; step < 8; ++step) {
      switch (pick(5)) {
        case 0: list[static_cast<std::size_t>(pick(static_cast<int>(list.size())))] = fresh(); break;
        // May pick the last item itself, in which case nothing changes.
        case 1: std::swap(list[static_cast<std::size_t>(pick(static_cast<int>(list.size())))], list.back()); break;
        case 2:
          // The last item is never removed, so the other cases have something to pick from.
          if (list.size() > 1) list.erase(list.begin() + pick(static_cast<int>(list.size())));
          break;
        // One more place than there are items, so the new node can also go at the end.
        case 3: list.insert(list.begin() + pick(static_cast<int>(list.size()) + 1), fresh()); break;
        default: break;  // the same nodes again
      }
      // Uses update, which notifies without comparing, so the view also runs in steps that leave
      // the list as it was.
      shown.update([&](std::vector<VNode>& v) { v = list; });
      patched.settle();
      Harness fresh_page;
      // Mounts the same nodes on a second page, so they must also serve two pages at once.
      fresh_page.reactor.mount(el("ol").children(list));
      fresh_page.settle();
      ASSERT_EQ(patched.page.errors(), std::vector<std::string>{});
      ASSERT_EQ(patched.page.serialize(), fresh_page.page.serialize()) << "step " << step;
    }
  }
}

// A parent handing back the node its child was drawn from still lets that
// child render when the child's own value changed in the same batch; alone,
// the parent's own change is the only op.
TEST(Diff, AChildHandedBackItsNodeStillRendersWhatItReads) {
  Harness h;
  auto own = h.reactor.root().signal(std::string("first"));
  auto count = h.reactor.root().signal(0);
  // Made once outside the parent's view, so each render of the parent returns this same node.
  const VNode reader = view([own] { return el("b").text(own.get()); });
  std::vector<VNode> rows;
  for (int i = 0; i < 20; ++i) rows.push_back(el("li").text("row " + std::to_string(i)));
  h.reactor.mount(view([&] {
    // The rows are handed back unchanged as well, so the changing number at the end is the only
    // new content the parent itself makes.
    std::vector<VNode> out = rows;
    out.push_back(reader);
    out.push_back(el("span").text(std::to_string(count.get())));
    return el("div").children(std::move(out));
  }));
  h.settle();
  // Both change in one flush: the parent renders and gives back the old reader node, and
  // recognising that node must not cancel the render the reader itself is due.
  h.reactor.batch([&] {
    own.set("second");
    count.set(1);
  });
  h.settle();
  EXPECT_NE(h.page.by_text("second"), nullptr);
  EXPECT_NE(h.page.by_text("1"), nullptr);
  count.set(2);
  h.settle();
  // Now the reader has nothing new, so the one op is the number's text; the rows and the reader
  // cost nothing.
  EXPECT_EQ(h.last_ops().array().size(), 1u) << h.last_ops_text();
  EXPECT_NE(h.page.by_text("2"), nullptr);
  EXPECT_NE(h.page.by_text("second"), nullptr);
}

}  // namespace
}  // namespace platform::reactive::test
