// MirrorDom reads a patch in the writer's own shape straight from its text and
// any other patch with the general JSON reader. Each case is sent both as the
// reactor writes it and re-spelled with a space after the opening brace (so
// that only the general reader takes it): both must give the same page, the
// same errors and the same "applied" answer.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include <platform/async/main_thread.hpp>
#include <testing_support/mirror_dom.hpp>

namespace {

using testing_support::MirrorDom;

// What one patch left behind, held by value so it outlives the page it came from. The cases
// compare it field by field, so a failure shows which of the three differs.
struct Sent {
  std::string page;
  std::vector<std::string> errors;
  std::vector<std::string> messages;
};

// Runs one payload on a fresh page and copies out the result before the page is destroyed. Because
// nothing carries over between calls, every case can reuse seq 1 and the same node ids.
Sent send(std::string_view payload) {
  platform::async::TestMainThread main;
  MirrorDom dom(main);
  // The payload goes in unchecked, so cut or malformed documents reach the reader as they are.
  dom.send("__vovi.apply(" + std::string(payload) + ")");
  return {dom.serialize(), dom.errors(), dom.messages()};
}

// The same document with a space the writer never puts there.
std::string respelled(std::string_view payload) {
  std::string out(payload);
  // Only the first brace gets the space: {"seq":1} becomes { "seq":1}. JSON allows whitespace
  // there, so a valid document keeps its meaning and a broken one stays broken for the same
  // reason.
  if (!out.empty() && out.front() == '{') out.insert(1, " ");
  return out;
}

// In the first case, op 0 creates div 1 and input 2, op 1 creates text 3 as "Hello" and op 2
// appends ", world" to it. Op 6 takes a node, its parent and the sibling to go before: [6,2,1,0]
// puts the input last in the div, [6,3,1,2] puts the text ahead of it, and [6,1,0,0] attaches the
// div to the root. A null value in op 3 drops the attribute, which is why title is absent from the
// expected page.
TEST(MirrorDomPatch, BothReadersGiveTheSamePage) {
  const std::vector<std::string> applied_1 = {R"({"t":"applied","seq":1})"};
  const struct {
    std::string_view name;
    std::string payload;
    // Properties set by op 4 are serialized with a leading dot, which tells them from attributes.
    // Markup in a text is escaped, so <b> comes out as &lt;b&gt;.
    std::string page;
    // A bad op costs one error and the ops after it still apply. A document that doesn't parse
    // gives a single error and an empty page, even when the fault lies in evals, behind valid ops:
    // nothing may be applied before the whole text has been read.
    std::vector<std::string> errors;
    // Empty when the document is rejected, and also for sequence number 18446744073709551616
    // (2^64), which gives neither an answer nor an error.
    std::vector<std::string> messages;
  } cases[] = {
      {"elements, texts, attributes and properties",
       R"({"seq":1,"ops":[[0,1,"div",0],[3,1,"class","a b"],[3,1,"title","x"],[3,1,"title",null],)"
       R"([0,2,"input",0],[4,2,"value","typed"],[4,2,"checked",true],[6,2,1,0],)"
       R"([1,3,"Hello"],[2,3,", world"],[6,3,1,2],[6,1,0,0]],"evals":[]})",
       R"(<div class="a b">Hello, world<input .value="typed" .checked></input></div>)",
       {},
       applied_1},
      {"texts beyond ASCII",
       R"({"seq":1,"ops":[[0,1,"p",0],[1,2,"page-0 · updated turn 3 …"],[6,2,1,0],[6,1,0,0]],"evals":[]})",
       "<p>page-0 · updated turn 3 …</p>",
       {},
       applied_1},
      {"escaped texts",
       R"({"seq":1,"ops":[[0,1,"p",0],[1,2,"a \"quote\"\n\u00e9 \\ <b>"],[6,2,1,0],[6,1,0,0]],"evals":[]})",
       "<p>a \"quote\"\n\xC3\xA9 \\ &lt;b&gt;</p>",
       {},
       applied_1},
      {"an SVG element, a removal and a reset",
       R"({"seq":1,"ops":[[0,1,"svg",1],[6,1,0,0],[0,2,"b",0],[6,2,0,0],[7,2],[10],[0,3,"i",0],[6,3,0,0]],"evals":[]})",
       "<i></i>",
       {},
       applied_1},
      {"no ops", R"({"seq":7,"ops":[],"evals":[]})", "", {}, {R"({"t":"applied","seq":7})"}},
      {"an op naming an unknown node, the rest applied",
       R"({"seq":1,"ops":[[3,5,"class","x"],[0,1,"p",0],[6,1,0,0]],"evals":[]})",
       "<p></p>",
       {"attr: unknown node 5"},
       applied_1},
      {"an empty op", R"({"seq":1,"ops":[[],[0,1,"p",0],[6,1,0,0]],"evals":[]})", "<p></p>", {"malformed op"},
       applied_1},
      {"ids that are not unsigned integers",
       R"({"seq":1,"ops":[[0,-1,"p",0],[0,1.5,"p",0],[0,1e1,"p",0],["0",1,"p",0]],"evals":[]})",
       "",
       {"op without a node", "op without a node", "op without a node", "op without a code"},
       applied_1},
      {"a sequence number beyond 64 bits", R"({"seq":18446744073709551616,"ops":[],"evals":[]})", "", {}, {}},
      {"a number with a leading zero", R"({"seq":1,"ops":[[0,01,"p",0]],"evals":[]})", "",
       {"malformed apply payload"}, {}},
      {"invalid UTF-8 in a text", "{\"seq\":1,\"ops\":[[1,1,\"\xC3\x28\"]],\"evals\":[]}", "",
       {"malformed apply payload"}, {}},
      {"a raw control character in a text", "{\"seq\":1,\"ops\":[[1,1,\"a\tb\"]],\"evals\":[]}", "",
       {"malformed apply payload"}, {}},
      {"text after the document", R"({"seq":1,"ops":[],"evals":[]}x)", "", {"malformed apply payload"}, {}},
      {"a cut document", R"({"seq":1,"ops":[[0,1,"p",0])", "", {"malformed apply payload"}, {}},
      {"a script after the ops",
       R"({"seq":1,"ops":[[0,1,"p",0],[6,1,0,0]],"evals":[{"e":4,"label":"x","src":"","done":true}]})",
       "<p></p>",
       {},
       {R"({"t":"applied","seq":1})", R"({"t":"eval_done","e":4})"}},
      {"evals that are not an array", R"({"seq":1,"ops":[[0,1,"p",0],[6,1,0,0]],"evals":{}})", "<p></p>", {},
       applied_1},
      {"a malformed script", R"({"seq":1,"ops":[[0,1,"p",0],[6,1,0,0]],"evals":[{"e":4,}]})", "",
       {"malformed apply payload"}, {}},
      {"a second document after the first",
       R"({"seq":1,"ops":[[0,1,"p",0],[6,1,0,0]],"evals":[]}{"seq":2})", "", {"malformed apply payload"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both spellings are checked against the same expected values, so the readers are held to the
    // right result and not merely to agreeing with each other.
    for (const std::string& payload : {c.payload, respelled(c.payload)}) {
      SCOPED_TRACE(payload);
      const Sent sent = send(payload);
      EXPECT_EQ(sent.page, c.page);
      EXPECT_EQ(sent.errors, c.errors);
      EXPECT_EQ(sent.messages, c.messages);
    }
  }
}

// The rules are read as part of the patch but only take effect at the click, so the page alone
// can't show whether a reader kept them. The test therefore clicks the button and looks at the
// outcome.
TEST(MirrorDomPatch, ListenerRulesFromEitherReaderDecideTheEvent) {
  const struct {
    std::string_view name;
    std::string rules;
    // Independent of posted: a rule that always stops the event still lets it post once.
    bool stopped;
    // An "only" rule that the click doesn't meet brings this to 0, and the event isn't stopped
    // either.
    int posted;
  } cases[] = {
      {"empty rules post", "{}", false, 1},
      {"stop always", R"({"stop":[{"always":true}]})", true, 1},
      {"only another button", R"({"only":[{"button":7}]})", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rules are spliced in as raw JSON, so each must be a complete object.
    const std::string payload =
        R"({"seq":1,"ops":[[0,1,"button",0],[8,1,"click",)" + c.rules + R"(],[6,1,0,0]],"evals":[]})";
    for (const std::string& spelled : {payload, respelled(payload)}) {
      platform::async::TestMainThread main;
      MirrorDom dom(main);
      dom.send("__vovi.apply(" + spelled + ")");
      const MirrorDom::Node* button = dom.by_vovi_id(1);
      // Must be an ASSERT, since the pointer is dereferenced next. A failure ends the whole test,
      // later cases included.
      ASSERT_NE(button, nullptr);
      const MirrorDom::Dispatched result = dom.click(*button);
      EXPECT_EQ(result.stopped, c.stopped);
      EXPECT_EQ(result.posted, c.posted);
    }
  }
}

// Patches in turn on one page: each applies only its own ops, whichever
// reader took the one before (a long patch, then a short one, then one the
// fast reader gives up on after reading its ops).
TEST(MirrorDomPatch, EachPatchAppliesOnlyItsOwnOps) {
  platform::async::TestMainThread main;
  MirrorDom dom(main);
  // Builds a list of two items, li 2 holding "a" and li 4 holding "b". Its ten ops are far more
  // than the next patch has, so any left over would be noticed.
  dom.send(R"(__vovi.apply({"seq":1,"ops":[[0,1,"ul",0],[0,2,"li",0],[1,3,"a"],[6,3,2,0],[6,2,1,0],)"
           R"([0,4,"li",0],[1,5,"b"],[6,5,4,0],[6,4,1,0],[6,1,0,0]],"evals":[]}))");
  // Removing li 4 takes its text with it.
  dom.send(R"(__vovi.apply({"seq":2,"ops":[[7,4]],"evals":[]}))");
  EXPECT_EQ(dom.serialize(), "<ul><li>a</li></ul>");
  // The space before the last brace comes after the ops, so they have already been read when the
  // general reader starts over. Op 1 on the existing text 3 changes it in place, with no new
  // insert.
  dom.send(R"(__vovi.apply({"seq":3,"ops":[[3,1,"class","x"],[1,3,"c"]],"evals":[] }))");
  EXPECT_EQ(dom.serialize(), R"(<ul class="x"><li>c</li></ul>)");
  // Needed beside the page checks, because a rejected op doesn't keep the others from applying.
  EXPECT_TRUE(dom.errors().empty());
}

// Rules are held per node and event type, and the latest op 8 wins outright. With a stop rule
// followed by {}, merged rules would still stop the click; the expected result is not stopped and
// posted once.
TEST(MirrorDomPatch, ListeningAgainReplacesTheRules) {
  const struct {
    std::string_view name;
    // One or more ops without a comma at either end; the payload below supplies both.
    std::string ops;
    bool stopped;
    int posted;
  } cases[] = {
      {"the second rules hold", R"([8,1,"click",{}],[8,1,"click",{"stop":[{"always":true}]}])", true, 1},
      {"back to empty rules", R"([8,1,"click",{"stop":[{"always":true}]}],[8,1,"click",{}])", false, 1},
      {"another type beside it", R"([8,1,"click",{}],[8,1,"input",{"stop":[{"always":true}]}])", false, 1},
      {"listening after unlistening", R"([8,1,"click",{"stop":[{"always":true}]}],[9,1,"click"],[8,1,"click",{}])",
       false, 1},
      {"unlistened", R"([8,1,"click",{}],[9,1,"click"])", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = R"({"seq":1,"ops":[[0,1,"button",0],)" + c.ops + R"(,[6,1,0,0]],"evals":[]})";
    for (const std::string& spelled : {payload, respelled(payload)}) {
      platform::async::TestMainThread main;
      MirrorDom dom(main);
      dom.send("__vovi.apply(" + spelled + ")");
      const MirrorDom::Node* button = dom.by_vovi_id(1);
      ASSERT_NE(button, nullptr);
      const MirrorDom::Dispatched result = dom.click(*button);
      EXPECT_EQ(result.stopped, c.stopped);
      EXPECT_EQ(result.posted, c.posted);
    }
  }
}

// The attribute is split at each single space, so "a  b" yields "a", an empty token and "b". A
// query containing a space can't equal any token, hence "mem item" finds nothing.
TEST(MirrorDomFind, AClassMatchesWholeTokensOnly) {
  const struct {
    std::string_view name;
    std::string_view attribute;
    std::string_view cls;
    bool found;
  } cases[] = {
      {"the only token", "mem-item", "mem-item", true},
      {"the last token", "mem-item on", "on", true},
      {"a prefix of a token", "mem-item-title", "mem-item", false},
      {"a suffix of a token", "fact-text", "text", false},
      {"across two tokens", "mem item", "mem item", false},
      {"a token after two spaces", "a  b", "b", true},
      {"the empty token between two spaces", "a  b", "", true},
      {"no empty token", "a b", "", false},
      {"no class at all", "", "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::async::TestMainThread main;
    MirrorDom dom(main);
    std::string ops = R"([0,1,"div",0],)";
    // An empty attribute means op 3 is left out, giving a div with no class at all. The value is
    // pasted in unescaped, so a case must not use quotes or backslashes.
    if (!c.attribute.empty()) ops += R"([3,1,"class",")" + std::string(c.attribute) + R"("],)";
    dom.send(R"(__vovi.apply({"seq":1,"ops":[)" + ops + R"([6,1,0,0]],"evals":[]}))");
    // The page holds a single div, so the count is 0 or 1.
    EXPECT_EQ(dom.by_class(c.cls).size(), c.found ? 1u : 0u);
  }
}

TEST(MirrorDomPatch, AScriptInThePatchRunsAfterItsOps) {
  platform::async::TestMainThread main;
  MirrorDom dom(main);
  dom.send(
      R"(__vovi.apply({"seq":1,"ops":[[0,1,"p",0],[6,1,0,0]],"evals":[{"e":4,"label":"x","src":"","done":true}]}))");
  EXPECT_EQ(dom.serialize(), "<p></p>");
  EXPECT_EQ(dom.labels(), std::vector<std::string>{"x"});
  // The order matters: the patch is acknowledged first, then the script's completion is reported
  // under its own number, 4.
  EXPECT_EQ(dom.messages(),
            (std::vector<std::string>{R"({"t":"applied","seq":1})", R"({"t":"eval_done","e":4})"}));
}

}  // namespace
