// The page protocol through the headless page: scripts and their replies,
// reloads, files, and what the reactor drops.

#include <gtest/gtest.h>

#include <platform/log/log.hpp>

#include "harness.hpp"

namespace platform::reactive::test {
namespace {

// The headless page is told beforehand how each labelled script behaves: many replies three times
// and then ends, bad fails with a message, and quiet gets no instruction. One log takes replies
// and ends in the order their callbacks run, so a single comparison at the end checks order, count
// and content together.
TEST(Protocol, ScriptsRunAfterTheFlushOpsInCallOrderAndReplyManyTimes) {
  Harness h;
  h.page.answer("many", {json::Value(1), json::Value("two"), json::Value(json::Object())});
  h.page.fail("bad", "ReferenceError: x is not defined");
  std::vector<std::string> log;
  // The callbacks take name by value because the parameter is gone by the time the page replies;
  // log lives as long as the test and is taken by reference.
  auto on = [&](std::string name) {
    return EvalCallbacks{[&log, name](const json::Value& v) { log.push_back(name + " reply " + json::to_text(v)); },
                         [&log, name](const EvalEnd& e) {
                           log.push_back(name + " end " + std::to_string(static_cast<int>(e.kind)) + " " + e.message);
                         }};
  };
  Scope& s = h.reactor.root();
  // The batch keeps the mount and the three evals in one flush. Without it they could go out in
  // separate applies, and the checks on the last payload would see only part of them.
  h.reactor.batch([&] {
    h.reactor.mount(el("p").text("x"));
    s.eval("many", "vovi.send(1)", on("many"));
    s.eval("bad", "x()", on("bad"));
    // With no callbacks given, this script's entry in the payload has no done field, which the
    // check on evals index 2 looks for.
    s.eval("quiet", "void 0", {});
  });
  h.settle();
  // One apply holds the ops and all three scripts, in call order.
  auto payload = json::parse(h.page.applies().back());
  ASSERT_TRUE(payload);
  EXPECT_FALSE(payload->find("ops")->array().empty());
  EXPECT_EQ(h.page.labels(), (std::vector<std::string>{"many", "bad", "quiet"}));
  EXPECT_EQ(payload->find("evals")->array()[2].find("done"), nullptr) << "nobody listens for the end";
  // The end kind is logged as its integer. A normal end has kind 0 and an empty message, hence the
  // trailing space in "many end 0 "; the failed script has kind 1 and carries the error text. The
  // quiet script leaves no line.
  EXPECT_EQ(log, (std::vector<std::string>{"many reply 1", "many reply \"two\"", "many reply {}", "many end 0 ",
                                           "bad end 1 ReferenceError: x is not defined"}));
}

TEST(Protocol, AReloadEndsRunningScriptsClosedAndResendsTheWholeTree) {
  Harness h;
  // This script never ends by itself, so the end that arrives after the reload can only come from
  // the reload.
  h.page.never("wait");
  // The quote inside the value has to come through unchanged as an attribute and as text, both
  // when first sent and when sent again.
  auto name = h.reactor.root().signal(std::string("a\"b"));
  h.reactor.mount(view([&] {
    return el("div").attr("title", name.get()).child(el("input").attr("id", "f").value("v")).text(name.get());
  }));
  std::optional<EvalEnd> end;
  auto handle = h.reactor.eval("wait", "await new Promise(() => {})", {{}, [&](const EvalEnd& e) { end = e; }});
  h.settle();
  // Saved before the reload, so the tree that is sent again can be compared as a whole.
  const std::string before = h.page.serialize();
  ASSERT_FALSE(end);

  // A second load of the same page object plays the reload. The reactor and its signal live on,
  // and the tree is rebuilt from them without a new mount.
  h.page.load();
  h.settle();
  ASSERT_TRUE(end);
  EXPECT_EQ(end->kind, EvalEnd::Kind::kClosed);
  EXPECT_EQ(h.page.serialize(), before);
  // The reset has to lead the list, because the ops after it build the tree from nothing.
  EXPECT_EQ(h.last_ops().array()[0], *json::parse("[10]")) << "a reset first";
}

TEST(Protocol, ScriptsAskedBeforeTheFirstReadyWaitForIt) {
  // The parts are put together by hand here because the Harness constructor loads the page at
  // once, which leaves no moment before the first ready.
  async::TestMainThread main;
  async::Runtime runtime;
  testing_support::MirrorDom page{main};
  Reactor reactor{main, runtime.handle(), page};
  page.connect(reactor);
  std::vector<json::Value> replies;
  page.answer("early", {json::Value(true)});
  reactor.mount(el("p").text("hi"));
  auto handle = reactor.eval("early", "vovi.send(true)", {[&](const json::Value& v) { replies.push_back(v); }, {}});
  // The mount and the script have both been asked for, yet nothing may be sent until the page has
  // loaded.
  EXPECT_TRUE(page.applies().empty());
  page.load();
  main.run_pending();
  EXPECT_EQ(replies, std::vector<json::Value>{json::Value(true)});
  EXPECT_EQ(page.serialize(), "<p>hi</p>");
}

TEST(Protocol, OnlyABatchThisReactorSentCountsAsApplied) {
  Harness h;
  h.reactor.mount(el("p").text("x"));
  h.settle();
  // After settling, the last number sent and the last number acknowledged are equal, which gives a
  // known starting point for the stray message.
  const std::uint64_t sent = h.reactor.sent_seq();
  ASSERT_GT(sent, 0u);
  ASSERT_EQ(h.reactor.applied_seq(), sent);
  // An earlier reactor's page, answering for a batch of its own after this one took the view.
  h.reactor.receive("{\"t\":\"applied\",\"seq\":" + std::to_string(sent + 5) + "}");
  // If sent is 1, the stray message claims 6, a number this reactor has not reached, so the
  // applied number has to stay at 1.
  EXPECT_EQ(h.reactor.applied_seq(), sent);
  h.reactor.mount(el("p").text("y"));
  h.settle();
  // This makes the next check mean something: had the second mount sent nothing, the two numbers
  // would still be equal from before.
  EXPECT_GT(h.reactor.sent_seq(), sent);
  EXPECT_EQ(h.reactor.applied_seq(), h.reactor.sent_seq()) << "the page's own acknowledgement still counts";
}

TEST(Protocol, BadMessagesAreDroppedWithAWarning) {
  Harness h;
  int clicks = 0;
  h.reactor.mount(el("button").attr("id", "b").on("click", [&](const Event&) { ++clicks; }));
  h.settle();
  // The button's real id is needed for the case that names a known node with the wrong event type,
  // and for the good message at the end.
  const auto id = h.page.by_id("b")->vovi_id;
  // Each case names a piece of the warning it must cause, so the test also tells which check
  // dropped the message. The last message holds kMaxMessageBytes of filler inside its JSON
  // wrapping, so it is over the limit by the length of that wrapping.
  const struct {
    std::string_view name;
    std::string message;
    std::string warning;
  } cases[] = {
      {"not JSON", "{\"t\":", "malformed"},
      {"not an object", "[1,2]", "malformed"},
      {"no type", "{\"id\":1}", "malformed"},
      {"unknown type", "{\"t\":\"boom\"}", "unknown type"},
      {"unknown node", "{\"t\":\"event\",\"id\":999,\"type\":\"click\",\"d\":{}}", "no such handler"},
      {"no handler for the type", "{\"t\":\"event\",\"id\":" + std::to_string(id) + ",\"type\":\"keydown\"}",
       "no such handler"},
      {"negative id", "{\"t\":\"event\",\"id\":-1,\"type\":\"click\"}", "malformed"},
      {"reply for an unknown script", "{\"t\":\"reply\",\"e\":77,\"v\":1}", "no such script"},
      {"too large", "{\"t\":\"reply\",\"v\":\"" + std::string(Reactor::kMaxMessageBytes, 'x') + "\"}", "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps a warning from an earlier message from satisfying a later
    // one.
    log::Capture capture(log::Level::kWarn);
    h.reactor.receive(c.message);
    // On failure this prints the first captured record; the check for an empty list guards the
    // index.
    EXPECT_TRUE(capture.contains(c.warning)) << (capture.records().empty() ? "" : capture.records()[0].formatted());
  }
  EXPECT_EQ(clicks, 0);
  // The message has no d field and is still delivered, so event data is optional. The handler runs
  // inside receive, which is why the count is checked without settling.
  h.reactor.receive("{\"t\":\"event\",\"id\":" + std::to_string(id) + ",\"type\":\"click\"}");
  EXPECT_EQ(clicks, 1) << "a good message still works";
}

TEST(Protocol, TextsAttributesAndScriptValuesTravelAsData) {
  Harness h;
  // The text holds what could end a string literal or a script element, some markup, both kinds of
  // quote, a backslash, and U+2028, a line separator that older JavaScript did not accept raw
  // inside a string literal.
  const std::string hostile = "\"+alert(1)+\" </script><b>x</b> '\\ \u2028";
  std::vector<json::Value> echoes;
  h.page.answer("echo", {json::Value(hostile)});
  h.reactor.mount(el("p").attr("title", hostile).text(hostile));
  // Here the value becomes part of the script's source text, so js_literal has to write it as a
  // complete literal, quotes included.
  auto handle = h.reactor.eval("echo", "vovi.send(" + js_literal(json::Value(hostile)) + ")",
                               {[&](const json::Value& v) { echoes.push_back(v); }, {}});
  h.settle();
  const auto* p = h.page.by_text(hostile);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(*p->attr("title"), hostile);
  // The one child is the text node; a parsed b element would have added to the count.
  EXPECT_EQ(p->children.size(), 1u) << "the text did not become markup";
  EXPECT_EQ(echoes, std::vector<json::Value>{json::Value(hostile)});
  const std::string literal = js_literal(json::Value(hostile));
  // The literal contains neither a raw < nor a raw U+2028, yet parses back to the same value, so
  // both have to be written as escapes.
  EXPECT_EQ(literal.find('<'), std::string::npos);
  EXPECT_EQ(literal.find("\u2028"), std::string::npos);
  EXPECT_EQ(*json::parse(literal), json::Value(hostile));
}

TEST(Protocol, TextsReachThePageAsTheJsonWriterEncodesThem) {
  // Plain ASCII is copied as it is; anything else goes through the JSON
  // writer. Eight-byte steps put specials at each place in a word.
  const std::vector<std::string> texts = {
      "", "plain", "exactly8", "sixteen bytes ok", "seven\"", "1234567\\", "12345678\x01", "tab\tin",
      "\x7f del", "caf\u00e9", "bad \xff byte", "12345678\xe2\x80\xa8", "it's"};
  Harness h;
  // Writing this signal renders the view again with another text. In the first pass it already
  // holds 0, so that pass checks the tree from the mount itself.
  auto index = h.reactor.root().signal(std::size_t{0});
  h.reactor.mount(view([&] { return el("p").attr("class", "t").attr("title", texts[index.get()]).text(texts[index.get()]); }));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    index.set(i);
    h.settle();
    std::string quoted;
    json::append_string(quoted, texts[i]);
    // The expected text is what the JSON writer's output parses back to, not texts[i] itself: the
    // entry with a lone 0xff byte is not valid UTF-8 and need not come back byte for byte.
    const std::string want = json::parse(quoted)->string();
    const auto p = h.page.by_class("t");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(*p[0]->attr("title"), want);
    EXPECT_EQ(p[0]->text_content(), want);
  }
}

TEST(Protocol, AFileIsReadInChunksAndReleasedWithItsLastReference) {
  // The chunks field is the expected number of calls to the chunk callback. An empty file still
  // gives one call, with no bytes, while a failing read gives none and reports only its end.
  const struct {
    std::string_view name;
    std::size_t bytes;
    bool fail;
    int chunks;
    bool ok;
  } cases[] = {
      {"9 MiB in three chunks", std::size_t{9} << 20, false, 3, true},
      {"exactly one chunk", FileRef::kChunkBytes, false, 1, true},
      {"empty", 0, false, 1, true},
      {"a failing read", 10, true, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    std::string content(c.bytes, '\0');
    // Byte i holds i * 31 modulo 256: 0, 31, 62 and so on, with byte 9 wrapping to 279 - 256 = 23.
    // The larger files therefore contain zero bytes and bytes above 127, which must pass through
    // unchanged.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 31) & 0xff);
    const auto fid = h.page.add_file("a.pdf", "application/pdf", content);
    if (c.fail) h.page.fail_reads(fid, "NotReadableError");
    std::string got;
    int chunks = 0;
    std::optional<FileReadEnd> end;
    // This copy outlives the event, so the file is still referenced after the handler returns. The
    // release checks at the end turn on it.
    std::optional<FileRef> kept;
    h.reactor.mount(el("input").attr("type", "file").attr("id", "f").on("change", [&](const Event& e) {
      ASSERT_EQ(e.files.size(), 1u);
      EXPECT_EQ(e.files[0].name(), "a.pdf");
      EXPECT_EQ(e.files[0].size(), c.bytes);
      kept = e.files[0];
      // The read starts in the handler but its callbacks run later, so they write to variables
      // that belong to the loop body. Chunks are appended as they arrive, which makes the final
      // comparison check their order too.
      e.files[0].read(h.reactor.root(), [&](std::string_view b) { got += b; ++chunks; },
                      [&](const FileReadEnd& r) { end = r; });
    }));
    h.settle();
    json::Object d;
    d.insert_or_assign("files", json::Array{h.page.file_entry(fid)});
    h.page.dispatch(*h.page.by_id("f"), "change", json::Value(std::move(d)));
    h.settle();
    ASSERT_TRUE(end);
    EXPECT_EQ(end->ok, c.ok) << end->message;
    EXPECT_EQ(chunks, c.chunks);
    if (c.ok) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing megabytes of binary content.
      EXPECT_TRUE(got == content);
    }
    EXPECT_TRUE(h.page.holds_file(fid)) << "a reference is still held";
    // Dropping the copy has to be followed by settle, so that whatever the release queued has run
    // before the page is asked again. This holds for a failed read as well.
    kept.reset();
    h.settle();
    EXPECT_FALSE(h.page.holds_file(fid)) << "the last reference released it";
  }
}

TEST(Protocol, MountedHandlersRunAfterTheBatchThatInsertedTheirElement) {
  Harness h;
  auto shown = h.reactor.root().signal(false);
  std::vector<std::string> seen;
  // While shown is false the view yields an empty node, so there is no element and the handler has
  // nothing to run for.
  h.reactor.mount(view([&]() -> VNode {
    if (!shown.get()) return VNode();
    return el("menu").child(el("li").attr("id", "first").on_mounted([&](std::uint64_t id) {
      // The element is on the page by now.
      seen.push_back(h.page.by_vovi_id(id) != nullptr && h.page.by_vovi_id(id)->parent != nullptr ? "placed" : "missing");
    }));
  }));
  h.settle();
  EXPECT_TRUE(seen.empty());
  shown.set(true);
  // There is no settle before this check: outside a batch, the write renders, updates the page and
  // runs the mounted handler before set returns.
  EXPECT_EQ(seen, std::vector<std::string>{"placed"});
  shown.set(false);
  shown.set(true);
  // Hiding and showing again inserts the element anew, so the handler runs once for each
  // insertion, not once for the view.
  EXPECT_EQ(seen, (std::vector<std::string>{"placed", "placed"}));
}

TEST(Protocol, EventRulesDecidePreventStopAndWhatIsPosted) {
  Harness h;
  std::vector<std::string> got;
  // The two lists answer different questions. Shift+Enter fails the prevent match, so the default
  // action stays, but it passes only, so it is still posted to the field's handler.
  EventRules enter;
  enter.prevent = {Match().key("Enter").shift(false).composing(false)};
  enter.only = {Match().key("Enter")};
  // The menu's own handler still gets Escape; the rule keeps the event from going on to the outer
  // element.
  EventRules stop;
  stop.stop = {Match().key("Escape")};
  h.reactor.mount(el("div").attr("id", "outer").on("keydown", [&](const Event& e) { got.push_back("outer " + std::string(e.key())); })
                      .child(el("div").attr("id", "menu").on("keydown", [&](const Event& e) { got.push_back("menu " + std::string(e.key())); }, stop)
                                 .child(el("textarea").attr("id", "t").on("keydown", [&](const Event& e) {
                                   got.push_back("field " + std::string(e.key()));
                                 }, enter))));
  h.settle();
  const auto& t = *h.page.by_id("t");
  // For the letter a, the field's only list does not match, so its handler is skipped, but the
  // event still bubbles and gives "menu a", "outer a". Escape is skipped by the field in the same
  // way, is logged by the menu and stops there.
  const struct {
    std::string_view name;
    std::string key;
    bool shift, composing;
    bool prevented, stopped;
    std::vector<std::string> got;
  } cases[] = {
      {"Enter sends", "Enter", false, false, true, false, {"field Enter", "menu Enter", "outer Enter"}},
      {"Shift+Enter is a new line", "Enter", true, false, false, false, {"field Enter", "menu Enter", "outer Enter"}},
      {"Enter while composing", "Enter", false, true, false, false, {"field Enter", "menu Enter", "outer Enter"}},
      {"a letter is not posted by the field", "a", false, false, false, false, {"menu a", "outer a"}},
      {"Escape stops at the menu", "Escape", false, false, false, true, {"menu Escape"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    got.clear();
    auto r = h.page.key(t, "keydown", c.key, c.shift, false, c.composing);
    h.settle();
    EXPECT_EQ(r.prevented, c.prevented);
    EXPECT_EQ(r.stopped, c.stopped);
    EXPECT_EQ(got, c.got);
  }
}

}  // namespace
}  // namespace platform::reactive::test
