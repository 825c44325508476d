// The citation panel, tool cards and the tool approval card on the headless
// page, with the frame's answer slots filled as the program fills them.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <platform/async/clock.hpp>
#include <platform/json/parse.hpp>
#include <platform/reactive/signal.hpp>
#include <testing_support/temp_dir.hpp>
#include <testing_support/wait.hpp>

#include "frame_fixture.hpp"
#include "memory_state_fixture.hpp"
#include "ostrel_vovi/citations_ui/slots.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/memory_tool_cards.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/native_session/approval_answer.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"
#include "ostrel_vovi/tools_ui/approval.hpp"

namespace ostrel_vovi::citations_ui {
namespace {

using frame_testing::Frame;
using frame_testing::Node;
using frame_testing::options;
using ostrel_vovi_citations::CitedSource;
namespace record = brenvik_message::session_record;
namespace approval = ostrel_vovi_approval_control;
using namespace std::chrono_literals;

// Builds a headless frame with add_answer_views as its more_slots. Tests that need further
// options, such as the streaming test with memory_at_mount, build their Frame themselves and must
// set more_slots again.
Frame answer_frame() {
  return Frame(options([](frame_testing::FrameOptions& o) { o.more_slots = add_answer_views; }));
}

// Derives the title, label and excerpt from n, so a test can tell which source is on the page by
// its text: cited(2) gives "Title 2", "p. 2" and "Excerpt 2".
CitedSource cited(std::uint32_t n, std::string kind = "web", std::string url = "https://s.example/") {
  CitedSource s;
  s.n = n;
  s.title = "Title " + std::to_string(n);
  s.kind = std::move(kind);
  s.label = "p. " + std::to_string(n);
  s.excerpt = "Excerpt " + std::to_string(n);
  s.url = std::move(url);
  return s;
}

// The id matters beyond the workspace: a citation target carries it in its element id, so number 2
// cited in message 11 is found as "cite-open-11-2".
state::Message message(std::uint64_t id, bool user, std::string text, std::vector<CitedSource> sources = {}) {
  state::Message m;
  m.id = id;
  m.user = user;
  m.text = std::move(text);
  m.sources = std::move(sources);
  return m;
}

// Replaces the whole chat list with one active conversation, which is why later updates can reach
// it as chats[0] and its messages by position. The ids used in these tests stay below the next_id
// of 100 set here.
void show_conversation(Frame& f, std::vector<state::Message> messages, bool archived = false) {
  state::Conversation c;
  c.id = 1;
  c.title = "Cited";
  c.model = "Balanced";
  c.archived = archived;
  c.messages = std::move(messages);
  f.act([&] {
    f.ui->workspace.update([&](state::Workspace& w) {
      w.chats = {c};
      w.active = 1;
      w.next_id = 100;
    });
  });
}

std::string layout_class(Frame& f) {
  const Node* n = f.page.by_label("Conversation");
  return n != nullptr && n->attr("class") != nullptr ? *n->attr("class") : "<none>";
}

// Finds cards through their heads and reports the id of each head's parent element, for example
// "cite-card-2". Without a panel the list is empty, the same as for a panel without cards; look()
// tells the two apart by panel_class.
std::vector<std::string> card_ids(Frame& f) {
  std::vector<std::string> out;
  const Node* panel = f.page.by_id("cite-panel");
  if (panel == nullptr) return out;
  for (const Node* n : f.page.by_class("cite-head")) {
    const Node* li = n->parent;
    if (li != nullptr && li->attr("id") != nullptr) out.push_back(*li->attr("id"));
  }
  return out;
}

// Collects the data-cite value, message id and citation number as in "11-2", of the selected
// citation buttons. The tag check is needed because the class alone does not make an element a
// button.
std::vector<std::string> on_buttons(Frame& f) {
  std::vector<std::string> out;
  for (const Node* n : f.page.by_class("cite")) {
    if (n->tag == "button" && n->has_class("on") && n->attr("data-cite") != nullptr) out.push_back(*n->attr("data-cite"));
  }
  return out;
}

// What a step of the panel test compares: the panel, its cards and the citation buttons in the
// answers, read together so that a selection has to agree in both places.
struct PanelLook {
  std::string panel_class;  // "<none>" without a panel
  std::vector<std::string> cards;
  std::string expanded;     // id of the expanded card, or ""
  std::vector<std::string> on;
};

// Reads the page afresh on every call and keeps no nodes, since a step may have replaced them.
// Were several cards marked "on", expanded would hold the last one.
PanelLook look(Frame& f) {
  PanelLook l;
  const Node* panel = f.page.by_id("cite-panel");
  l.panel_class = panel != nullptr ? *panel->attr("class") : "<none>";
  l.cards = card_ids(f);
  for (const std::string& id : l.cards) {
    const Node* li = f.page.by_id(id);
    if (li != nullptr && li->has_class("on")) l.expanded = id;
  }
  l.on = on_buttons(f);
  return l;
}

// The steps run in order on one frame and each starts from the state the one before left, so
// adding, removing or moving a step changes what the later ones must expect.
TEST(CitationPanelView, StatesFollowTargetsCardsAndClosing) {
  Frame f = answer_frame();
  // Number 2 is cited in both answers, so "cite-card-2" alone does not say whose sources are
  // shown. The number of cards (two for message 11, one for 13) and the "11-2" or "13-2" of the
  // selected button do.
  show_conversation(f, {message(10, true, "Q1"), message(11, false, "Alpha [1] and [2].", {cited(1), cited(2)}),
                        message(12, true, "Q2"), message(13, false, "Beta [2].", {cited(2)})});
  // Two answers citing number 2 have a target each.
  ASSERT_TRUE(f.has("cite-open-11-2"));
  ASSERT_TRUE(f.has("cite-open-13-2"));

  using Step = std::function<void(Frame&)>;
  // Each row holds the action, the expected panel and the expected layout class. The layout drops
  // "with-cites" exactly in the rows where the panel is gone.
  const struct {
    std::string_view name;
    Step act;
    PanelLook want;
    std::string layout;
  } steps[] = {
      {"idle: the latest answer with sources", [](Frame&) {}, {"cites idle", {"cite-card-2"}, "", {}},
       "conversation-layout with-cites"},
      {"a target opens its answer at its number", [](Frame& g) { g.click(g.by_id("cite-open-11-2")); },
       {"cites", {"cite-card-1", "cite-card-2"}, "cite-card-2", {"11-2"}}, "conversation-layout with-cites"},
      {"another card", [](Frame& g) { g.click(*g.page.by_id("cite-card-1")->children[0]); },
       {"cites", {"cite-card-1", "cite-card-2"}, "cite-card-1", {"11-1"}}, "conversation-layout with-cites"},
      {"the open card again: focused without selection",
       [](Frame& g) { g.click(*g.page.by_id("cite-card-1")->children[0]); },
       {"cites idle", {"cite-card-1", "cite-card-2"}, "", {}}, "conversation-layout with-cites"},
      {"Escape closes", [](Frame& g) {
         // The key goes to the card's head, inside the panel, and the handler must stop it from
         // travelling further. It is sent straight to the page, so the step settles the frame
         // itself before look() reads it.
         auto d = g.page.key(*g.page.by_id("cite-card-1")->children[0], "keydown", "Escape");
         EXPECT_TRUE(d.stopped);
         g.settle();
       },
       {"<none>", {}, "", {}}, "conversation-layout"},
      {"a new answer with sources does not reopen it", [](Frame& g) {
         // Message 15 is now the latest answer with sources, the one an idle panel would show with
         // card 3. Expecting no panel proves that closing is remembered and not undone by new
         // content.
         g.act([&] {
           g.ui->workspace.update([](state::Workspace& w) {
             w.chats[0].messages.push_back(message(15, false, "Gamma [3].", {cited(3)}));
           });
         });
       },
       {"<none>", {}, "", {}}, "conversation-layout"},
      {"the next citation click does", [](Frame& g) { g.click(g.by_id("cite-open-13-2")); },
       {"cites", {"cite-card-2"}, "cite-card-2", {"13-2"}}, "conversation-layout with-cites"},
      {"the close button", [](Frame& g) { g.click_label("Close sources"); }, {"<none>", {}, "", {}},
       "conversation-layout"},
  };
  // The checks are EXPECTs, so the run goes on after a mismatch. Because state carries over, the
  // first failing step is the one to look at; later failures may only follow from it.
  for (const auto& s : steps) {
    SCOPED_TRACE(std::string(s.name));
    s.act(f);
    const PanelLook got = look(f);
    EXPECT_EQ(got.panel_class, s.want.panel_class);
    EXPECT_EQ(got.cards, s.want.cards);
    EXPECT_EQ(got.expanded, s.want.expanded);
    EXPECT_EQ(got.on, s.want.on);
    EXPECT_EQ(layout_class(f), s.layout);
  }
}

TEST(CitationPanelView, CardsShowPlayerBookAndLinkRow) {
  Frame f = answer_frame();
  CitedSource video = cited(1, "youtube", "https://www.youtube.com/watch?v=dQw4w9WgXcQ");
  // The start second must come back in the player's address, and the book in the card's heading.
  // The two other sources have neither a start nor a book.
  video.start = 65;
  video.book = "Shelf";
  CitedSource broken_video = cited(2, "youtube", "https://youtu.be/dQw4w9WgXcQ");
  CitedSource local = cited(3, "pdf", "file:///tmp/a.pdf");
  show_conversation(f, {message(10, true, "Q"), message(11, false, "[1] [2] [3]", {video, broken_video, local})});

  // Opening the answer at number 1 expands that card alone. The player, book and link checks below
  // search the whole page, so they depend on the other two cards being collapsed.
  f.click(f.by_id("cite-open-11-1"));
  const Node* card = f.page.by_id("cite-card-1");
  ASSERT_NE(card, nullptr);
  const auto frames = f.page.by_class("video");
  // A fatal check, because the next lines index the first element.
  ASSERT_EQ(frames.size(), 1U);
  // The id from the watch address's v parameter moves into the embed path, and start = 65 becomes
  // start=65 in the query.
  EXPECT_EQ(f.attr(*frames[0]->children[0], "src"), "https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?start=65&rel=0");
  EXPECT_EQ(f.attr(*frames[0]->children[0], "title"), "Title 1 at p. 1");
  ASSERT_EQ(f.page.by_class("cite-book").size(), 1U);
  // The escaped bytes are the UTF-8 form of a middle dot.
  EXPECT_EQ(f.page.by_class("cite-book")[0]->text_content(), " \xC2\xB7 in Shelf");
  const Node* badge = f.page.by_text("Video");
  ASSERT_NE(badge, nullptr);
  EXPECT_EQ(f.attr(*badge, "class"), "badge youtube");
  const Node* link = f.page.by_text("Watch from here \xE2\x86\x97");
  ASSERT_NE(link, nullptr);
  // Counted before and after the click, so whatever the page sent earlier does not matter: exactly
  // one more open_url must follow.
  const std::size_t evals = f.count("open_url");
  f.click(*link);
  EXPECT_EQ(f.count("open_url"), evals + 1);

  // No player address: no player, but the excerpt and the link stay.
  f.click(*f.page.by_id("cite-card-2")->children[0]);
  // Also shows that the first card's player went away when the second card was expanded.
  EXPECT_TRUE(f.page.by_class("video").empty());
  EXPECT_NE(f.page.by_text("Excerpt 2"), nullptr);
  EXPECT_NE(f.page.by_text("Watch from here \xE2\x86\x97"), nullptr);

  // Not http(s): no link row.
  f.click(*f.page.by_id("cite-card-3")->children[0]);
  EXPECT_TRUE(f.page.by_class("cite-links").empty());
  EXPECT_NE(f.page.by_text("Excerpt 3"), nullptr);
}

TEST(CitationPanelView, ArchivedConversationHasNoPanel) {
  Frame f = answer_frame();
  // The message has a source and would give an idle panel in a conversation that is not archived,
  // so the last argument is what the result depends on.
  show_conversation(f, {message(11, false, "[1]", {cited(1)})}, true);
  EXPECT_FALSE(f.has("cite-panel"));
}

// With empty metadata the part keeps its default value and nothing is parsed. Any other text must
// be valid JSON, because the parse result is dereferenced unchecked.
record::ToolPart tool_call(std::string tool, record::ToolState state, std::string_view metadata = "") {
  record::ToolPart part;
  part.tool = std::move(tool);
  part.state = std::move(state);
  if (!metadata.empty()) part.metadata = *platform::json::parse(metadata);
  return part;
}

// For literals known to be valid JSON: a parse failure is not handled here.
platform::json::Value json_value(std::string_view text) { return *platform::json::parse(text); }

record::ToolState running_with(platform::json::Value input) {
  record::ToolState::Running running;
  running.input = std::move(input);
  return running;
}

// The whole render of an answer as the headless page parses it: one raw HTML
// block in a div of its own page.
class WholeAnswer {
 public:
  // Order matters: the page is connected and loaded and its queued work run first, and Html is
  // provided on the root scope before the mount, because View's constructor looks it up there.
  WholeAnswer() {
    page_.connect(reactor_);
    page_.load();
    main_.run_pending();
    reactor_.root().provide(Html{reactor_.root().signal(std::string())});
    reactor_.mount(platform::reactive::component<View>());
    main_.run_pending();
  }
  // Puts the HTML in as one block, runs the queued work and serializes the parsed elements. Both
  // sides of a comparison thus pass through the same parser and serializer, and differences in
  // mere spelling of the HTML do not count.
  std::string serialize(std::string html) {
    reactor_.batch([&] { reactor_.root().use<Html>()->html.set(std::move(html)); });
    main_.run_pending();
    const Node* div = page_.by_id("whole");
    return div != nullptr ? testing_support::MirrorDom::serialize(*div) : "<none>";
  }

 private:
  // Carries the signal from serialize(), which sets it, to View, which reads it while rendering.
  // The scope lookup goes by this type.
  struct Html {
    platform::reactive::Signal<std::string> html;
  };
  class View final : public platform::reactive::Component<> {
   public:
    explicit View(platform::reactive::Scope& scope) : html_(scope.use<Html>()) {}
    platform::reactive::VNode render(const platform::reactive::NoProps&) override {
      return platform::reactive::el("div").attr("id", "whole").inner_html(html_->html.get());
    }

   private:
    // Not owned: it points at the value provided on the reactor's root scope.
    Html* html_;
  };
  // The declaration order is needed. The page uses main_, and the reactor uses main_, the
  // runtime's handle and page_, so it is built last and, members being destroyed in reverse, goes
  // first.
  platform::async::TestMainThread main_;
  platform::async::Runtime runtime_;
  testing_support::MirrorDom page_{main_};
  platform::reactive::Reactor reactor_{main_, runtime_.handle(), page_};
};

// The answer's element as the page shows it, under the id the reference uses.
std::string shown_answer(Frame& f) {
  const auto texts = f.page.by_class("markdown-content");
  if (texts.empty() || texts.back()->children.empty()) return "<none>";
  // The serialized element begins with the four characters "<div", which are swapped for a div
  // with the reference's id: "<div>" becomes "<div id=\"whole\">". Without this the two strings
  // could never be equal.
  std::string out = testing_support::MirrorDom::serialize(*texts.back()->children[0]);
  return out.replace(0, 4, "<div id=\"whole\"");
}

// Compares two ways to the same page: the frame, patched again and again as the text grows, and
// WholeAnswer, given the complete HTML of the same text each time. Any block the patching leaves
// stale shows up as a difference.
TEST(StreamedAnswerView, EveryDeltaPatchesThePageToTheWholeRender) {
  // With an engine, as when answers stream: no preview save with every delta.
  Frame f(options([](frame_testing::FrameOptions& o) {
    o.more_slots = add_answer_views;
    o.memory_at_mount = true;
  }));
  WholeAnswer whole;
  // Replaces the text of the second message, the answer after the question. It must not be called
  // before show_conversation has put that message there.
  auto stream_to = [&](const std::string& text) {
    f.act([&] { f.ui->workspace.update([&](state::Workspace& w) { w.chats[0].messages[1].text = text; }); });
  };
  std::string text;
  // These paragraphs are in place before the streaming starts. They refer to [docs], whose
  // definition comes near the end, so by Markdown's rules a late delta changes blocks that looked
  // finished long before.
  for (int i = 0; i < 20; ++i) text += "Paragraph " + std::to_string(i) + " of the answer, citing [1] and [docs].\n\n";
  const std::size_t streamed_from = text.size();
  // Each construct changes the meaning of what precedes it: an unclosed fence takes in the text
  // after it, "===" turns a paragraph into a heading, a blank line between items makes the list
  // loose, and the dashes turn a row into a table header.
  text +=
      "```python\nfor x in a[1:]:\n\n    print(x)\n```\n\nA title\n===\n\n- one\n- two\n\n- three\n\n"
      "| a | b |\n|---|---|\n| 1 | 2 |\n\n[docs]: https://example.com/docs\n\nThe end [2].";
  show_conversation(f, {message(10, true, "Q"), message(11, false, text.substr(0, streamed_from))});
  std::size_t at = streamed_from;
  // The step runs from 1 to 11 and starts again at 1, 66 bytes a round, so cuts fall at varying
  // places inside words, fences and table rows. The text is plain ASCII, so no cut splits a
  // character.
  for (std::size_t step = 1; at < text.size(); step = step % 11 + 1) {
    at = std::min(text.size(), at + step);
    stream_to(text.substr(0, at));
    // Fatal, so the first differing length is reported and not every later one. The reference gets
    // no citation state, sources or media, as the message has none yet.
    ASSERT_EQ(shown_answer(f), whole.serialize(answer_html(nullptr, 11, text.substr(0, at), {}, {})))
        << "after " << at << " bytes";
  }

  // On a long answer a delta sends the blocks it changes (the last ones, or
  // a run of kept ones joined into one), never the answer.
  std::string long_text;
  // Gives 32,890 bytes, far more than the patches for single deltas should need.
  for (int i = 0; i < 1000; ++i) long_text += "Paragraph " + std::to_string(i) + " of a long answer.\n\n";
  // Sent before measuring starts, because replacing the whole answer rightly needs a large patch.
  stream_to(long_text);
  std::size_t largest_patch = 0;
  for (int i = 0; i < 150; ++i) {
    // Nine deltas of ten lengthen the last paragraph and the tenth starts a new one, which covers
    // both a changed and an added block.
    long_text += i % 10 == 9 ? "\n\nMore" : " word";
    const std::size_t applies = f.page.applies().size();
    stream_to(long_text);
    // Without a new patch, back() would be the one from an earlier delta and the measurement would
    // mean nothing.
    ASSERT_GT(f.page.applies().size(), applies);
    const std::string& patch = f.page.applies().back();
    // Measures the part of the patch before its "evals" key. If the key is absent, find gives npos
    // and the whole patch counts.
    largest_patch = std::max(largest_patch, patch.substr(0, patch.find("\"evals\":")).size());
  }
  // The deltas add 135 times 5 and 15 times 6 bytes, so the text ends at 33,655 bytes and the
  // largest patch must stay under 8,413.
  EXPECT_LT(largest_patch, long_text.size() / 4);
  EXPECT_EQ(shown_answer(f), whole.serialize(answer_html(nullptr, 11, long_text, {}, {})));
  // Back to the first text, which the reference renders below are made from.
  stream_to(text);

  // Sources arrive, a citation is selected, generated media are added: the whole render each time.
  const std::vector<std::string> media = {"https://media.ostrel.ai/g.png"};
  // Citation state for the reference render only. The frame keeps its own, so a selection has to
  // be made on both sides: by the click there and by setting focus here.
  CitationState state{f.reactor.root().signal(std::optional<FocusTarget>()), f.reactor.root().signal(false)};
  f.act([&] {
    f.ui->workspace.update([&](state::Workspace& w) { w.chats[0].messages[1].sources = {cited(1), cited(2)}; });
  });
  EXPECT_EQ(shown_answer(f), whole.serialize(answer_html(&state, 11, text, {cited(1), cited(2)}, {})));
  f.click(f.by_id("cite-open-11-2"));
  state.focus.set(FocusTarget{11, 2});
  EXPECT_EQ(shown_answer(f), whole.serialize(answer_html(&state, 11, text, {cited(1), cited(2)}, {})));
  // Equal strings would also result if neither side marked the selection; this makes sure that the
  // mark is there.
  EXPECT_NE(shown_answer(f).find(" on\""), std::string::npos);
  f.act([&] { f.ui->workspace.update([&](state::Workspace& w) { w.chats[0].messages[1].media = media; }); });
  EXPECT_EQ(shown_answer(f), whole.serialize(answer_html(&state, 11, text, {cited(1), cited(2)}, media)));
  // Likewise for the media: the address must really appear, not merely be missing from both sides.
  EXPECT_NE(shown_answer(f).find("g.png"), std::string::npos);
  // Covers the whole test: none of the patches sent so far may have caused an error on the page.
  EXPECT_TRUE(f.page.errors().empty());
}

TEST(ToolCards, LabelsStatusAndDetail) {
  record::ToolState::Completed done;
  done.output = "file text";
  record::ToolState::Error failed;
  failed.error = "denied by the user";
  // The delegation tool keeps its plain label even with a parent_call; another tool with the same
  // metadata gets the prefix and the extra class. An array holding the word "parent_call" does not
  // count, only an object's key. The pending row carries both the parsed value and its raw text,
  // and expects the parsed one, indented.
  const struct {
    std::string_view name;
    record::ToolPart part;
    std::string label;
    std::string status;
    std::string detail;
    std::string cls;
    std::string icon;
  } cases[] = {
      {"delegation tool itself", tool_call("subagent", done, R"({"parent_call":"c1"})"), "Subagent", "Completed",
       "file text", "tool-result", "sparkle"},
      {"call inside a subagent", tool_call("read_file", done, R"({"parent_call":"c1"})"), "Subagent \xC2\xB7 read_file",
       "Completed", "file text", "tool-result tool-subagent", "tools"},
      {"metadata not an object", tool_call("read_file", done, R"(["parent_call"])"), "read_file", "Completed",
       "file text", "tool-result", "tools"},
      {"object without parent_call", tool_call("read_file", done, R"({"other":1})"), "read_file", "Completed",
       "file text", "tool-result", "tools"},
      {"error", tool_call("bash", failed), "bash", "Failed or denied", "denied by the user", "tool-result", "tools"},
      {"running input as two-space JSON", tool_call("bash", running_with(json_value(R"({"n":5})"))),
       "bash", "Working", "{\n  \"n\": 5\n}", "tool-result", "tools"},
      {"pending", tool_call("bash", record::ToolState::Pending{json_value(R"([1])"), "[1]"}), "bash", "Working",
       "[\n  1\n]", "tool-result", "tools"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(memory_tool_cards::label(c.part.tool, c.part.metadata), c.label);
    EXPECT_EQ(memory_tool_cards::status_text(c.part.state), c.status);
    EXPECT_EQ(memory_tool_cards::detail_text(c.part.state), c.detail);
    // Checked as a virtual node without a page. The pointers taken below lead into this node, so
    // it has to stay alive until the end of the round.
    const platform::reactive::VNode node = memory_tool_cards::tool_card(c.part);
    const auto* details = node.element();
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(details->tag, "details");
    ASSERT_EQ(details->attrs.size(), 1U);  // closed: only its class
    EXPECT_EQ(details->attrs[0].second, c.cls);
    const auto* summary = details->children[0].element();
    ASSERT_NE(summary, nullptr);
    const auto* icon = summary->children[0].component();
    ASSERT_NE(icon, nullptr);
    // The cast is unchecked and holds only as long as the summary's first child is the icon
    // component.
    EXPECT_EQ(static_cast<const icons::IconProps*>(icon->props)->name, c.icon);
  }
}

// What a failed card shows holds no absolute path: inside the working folder
// relative to it, elsewhere by the last name; the stored text keeps them.
TEST(ToolCards, AFailedCardShowsNoAbsolutePath) {
  // The blank in the folder's name is deliberate: inside the folder it belongs to the path, while
  // in any other path a blank ends it.
  const std::optional<std::filesystem::path> work = std::filesystem::path("/home/ann/My Work");
  // Without a known folder, "/home/ann/My Work/notes/a.txt" is cut at the blank: "/home/ann/My" is
  // shown as "My" and " Work/notes/a.txt" follows unchanged. With the folder known, its full name
  // is matched and "notes/a.txt" remains. The match must end at a whole name, so "/srv/work" does
  // not contain "/srv/workshop/x".
  const struct {
    std::string_view name;
    std::string text;
    std::optional<std::filesystem::path> folder;
    std::string shown;
  } cases[] = {
      {"inside, relative to the folder, blanks in its name and all", "File not found: /home/ann/My Work/notes/a.txt",
       work, "File not found: notes/a.txt"},
      {"a suggestion after a blank line, and a sentence's full stop",
       "File not found: /home/ann/My Work/a.txt\n\nDid you mean: /home/ann/My Work/b.txt.", work,
       "File not found: a.txt\n\nDid you mean: b.txt."},
      {"outside, by its last name", "Path does not exist: /etc/ssh/sshd_config", work,
       "Path does not exist: sshd_config"},
      {"a folder beside the folder with the same start is outside", "Not a regular file: /srv/workshop/x",
       std::filesystem::path("/srv/work"), "Not a regular file: x"},
      {"elsewhere a blank ends a path", "Not a regular file: /home/bob/My Files/x", work,
       "Not a regular file: My Files/x"},
      {"the folder itself, quoted", "Cannot execute commands in '/home/ann/My Work' - directory is outside",
       work, "Cannot execute commands in 'My Work' - directory is outside"},
      {"the folder with a closing slash", "Path does not exist: /home/ann/My Work/", work,
       "Path does not exist: My Work"},
      {"a closing slash on a folder elsewhere", "Path does not exist: /srv/data/", work, "Path does not exist: data"},
      {"no folder known: last names", "Path does not exist: /home/ann/My Work/notes/a.txt", std::nullopt,
       "Path does not exist: My Work/notes/a.txt"},
      {"after an equals sign, in brackets and parentheses", "file=/tmp/x.log [/var/y] (/opt/z)", work,
       "file=x.log [y] (z)"},
      {"a relative folder shows nothing relative", "File not found: /srv/a.txt", std::filesystem::path("work"),
       "File not found: a.txt"},
      {"no path: unchanged", "Permission denied: Path is outside the conversation's working folder", work,
       "Permission denied: Path is outside the conversation's working folder"},
      {"slashes inside words and addresses stay", "and/or 1/2 at https://example.com/a/b", work,
       "and/or 1/2 at https://example.com/a/b"},
      {"the root alone", "Cannot list /", work, "Cannot list /"},
      {"empty", "", work, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(memory_tool_cards::path_free(c.text, c.folder), c.shown);
  }
  // The card's detail: a failure mapped, an output as stored.
  record::ToolState::Error failed;
  failed.error = "File not found: /home/ann/My Work/a.txt";
  EXPECT_EQ(memory_tool_cards::detail_text(record::ToolState{failed}, work), "File not found: a.txt");
  record::ToolState::Completed done;
  done.output = "/home/ann/My Work/a.txt";
  EXPECT_EQ(memory_tool_cards::detail_text(record::ToolState{done}, work), "/home/ann/My Work/a.txt");
}

// Builds a complete snapshot; tests change what the page sees by setting a new one, not by editing
// the old. Without a second argument no approval is pending, which is also how a test takes the
// card away.
std::shared_ptr<const native_session::View> view_with(std::vector<record::MessageWithParts> messages,
                                                      std::optional<native_session::Approval> pending = std::nullopt) {
  auto view = std::make_shared<native_session::View>();
  view->messages = std::make_shared<const native_session::Messages>(std::move(messages));
  view->approval = std::move(pending);
  return view;
}

TEST(ToolCards, MessageToolsFollowTheNativeView) {
  Frame f = answer_frame();
  // Three messages here against two in the view below: the view's entries are matched to the
  // conversation by position, so the third message has no counterpart.
  show_conversation(f, {message(1, true, "Read it"), message(2, false, "Done."), message(3, false, "More.")});
  record::MessageWithParts asked;
  asked.parts.push_back(record::MessagePart(record::TextPart{}));
  record::MessageWithParts answered;
  answered.parts.push_back(record::MessagePart(tool_call("read_file", record::ToolState::Running{})));
  // A text part between two calls checks that it is skipped and that both calls still appear, in
  // their order.
  answered.parts.push_back(record::MessagePart(record::TextPart{}));
  answered.parts.push_back(record::MessagePart(tool_call("bash", record::ToolState::Running{})));
  f.act([&] { f.ui->session_view.set(view_with({asked, answered})); });
  const auto cards = f.page.by_class("tool-result");
  ASSERT_EQ(cards.size(), 2U);  // message 1 has text only; message 3 lies past the view's messages
  EXPECT_NE(cards[0]->text_content().find("read_file"), std::string::npos);
  EXPECT_NE(cards[1]->text_content().find("bash"), std::string::npos);
  // A null view is a normal state and must remove the cards of the previous one.
  f.act([&] { f.ui->session_view.set(nullptr); });
  EXPECT_TRUE(f.page.by_class("tool-result").empty());
}

TEST(ToolCards, AMemoryChatShowsTheCallsItsStateHoldsAndHowAnAnswerEnded) {
  Frame f = answer_frame();
  f.act([&] { f.ui->memory.set(memory_testing::connection(nullptr)); });
  // The ids are out of order on purpose. shown_turns is keyed by message id, not by position:
  // entry 3 belongs to the second message and entry 4 to the fourth.
  show_conversation(f, {message(1, true, "Write it"), message(3, false, ""), message(2, true, "Again"),
                        message(4, false, "Here it is.")});
  record::ToolState::Error denied;
  denied.error = "Tool permission denied";
  record::ToolState::Completed done;
  done.output = "wrote 5 bytes";
  f.act([&] {
    f.ui->memory_state.update([&](memory_ui::MemoryUiState& s) {
      // A denied call together with the ending it led to. The other turn has no ending, so one
      // "turn-ending" element is expected for two cards.
      s.shown_turns[3] = memory_ui::ShownTurn{{tool_call("write_file", denied)},
                                              memory_ui::Ending{memory_ui::Ending::Kind::kDenied, ""}, std::nullopt};
      s.shown_turns[4] = memory_ui::ShownTurn{{tool_call("write_file", done)}, std::nullopt, std::nullopt};
    });
  });
  const auto cards = f.page.by_class("tool-result");
  ASSERT_EQ(cards.size(), 2U);
  EXPECT_NE(cards[0]->text_content().find("Failed or denied"), std::string::npos);
  EXPECT_NE(cards[0]->text_content().find("Tool permission denied"), std::string::npos);
  EXPECT_NE(cards[1]->text_content().find("Completed"), std::string::npos);
  const auto endings = f.page.by_class("turn-ending");
  ASSERT_EQ(endings.size(), 1U);
  EXPECT_EQ(endings[0]->text_content(), "Answer ended: you denied a tool call.");
  EXPECT_EQ(*endings[0]->attr("data-ending"), "denied");
  // The answer that wrote nothing offers nothing to copy; the one that did does.
  std::size_t copies = 0;
  // The comparison adds 0 or 1, and the label leaves out copy buttons that belong to something
  // other than an assistant message.
  for (const Node* n : f.page.by_class("copy-button")) copies += *n->attr("aria-label") == "Copy assistant message";
  EXPECT_EQ(copies, 1U);
  // The ending goes with the state that held it.
  f.act([&] { f.ui->memory_state.update([](memory_ui::MemoryUiState& s) { s.shown_turns.clear(); }); });
  EXPECT_TRUE(f.page.by_class("turn-ending").empty());
  EXPECT_TRUE(f.page.by_class("tool-result").empty());
}

TEST(ApprovalCardView, HeadingsByTool) {
  // The last row is a name without a heading of its own, which is shown as it stands.
  const struct {
    std::string_view tool;
    std::string_view heading;
  } cases[] = {
      {"write_file", "Write file"},
      {"edit_file", "Edit file"},
      {"bash", "Run command"},
      {"web_search", "Web search \xC2\xB7 Exa"},
      {"code_search", "Code search \xC2\xB7 Exa"},
      {"generate_image", "Generate image \xC2\xB7 charged to ostrel.ai credits"},
      {"generate_video", "Generate video \xC2\xB7 charged to ostrel.ai credits"},
      {"mcp_server__tool", "mcp_server__tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool));
    EXPECT_EQ(tools_ui::approval_heading(c.tool), c.heading);
  }
}

// The session, run and call ids are fixed, so two reviews for one tool are built from identical
// input. The stale card test relies on their keys still being different.
approval::ApprovalReview review_for(std::string tool) {
  approval::PermissionCheckRequest request;
  request.id = "call_1";
  request.tool = tool;
  request.action = "execute";
  request.description = "Execute " + tool;
  request.details = json_value(R"({"command":"ls"})");
  return approval::ApprovalReview::create({"ses_1", "run_1", std::nullopt}, request, tool, std::nullopt);
}

// Posts a review as the loop does and waits for its outcome on its own thread.
struct Waiter {
  // Do not copy or move a Waiter: its thread holds this and a reference to the control, which must
  // outlive it. The destructor of a future from std::async blocks until the thread ends, so a test
  // has to answer, cancel or time out the review before leaving.
  Waiter(approval::ApprovalControl& control, approval::ApprovalReview review,
         std::optional<platform::async::Duration> timeout = std::nullopt)
      : key(review.key) {
    // The key was copied in the initializer list, before the review is moved into the thread.
    result = std::async(std::launch::async, [&control, review = std::move(review), timeout, this] {
      return control.wait(review, timeout, token, nullptr, [](const auto&) {});
    });
    // Waits until the control shows this very review, since another could still be current. If
    // that does not happen in time, posted stays false, so tests assert it before they answer.
    posted = testing_support::wait_until([&] {
      auto shown = control.current();
      return shown && shown->key == key;
    });
  }
  approval::ApprovalKey key;
  // Declared before result and therefore destroyed after it, so the thread still using the token
  // has ended by then. Cancelling it makes the wait end as Cancelled.
  platform::async::CancellationToken token;
  // Can be read once with get(), which blocks until the review is settled.
  std::future<approval::ApprovalDecision> result;
  bool posted = false;
};

TEST(ApprovalCardView, ReviewStepMatchesTheKeyExactly) {
  // Time moves only when a case advances it, so the deadline case needs no real waiting.
  platform::async::ManualClock clock;
  const struct {
    std::string_view name;
    // What happens once the review is posted; returns what the step gave.
    std::function<std::vector<bool>(approval::ApprovalControl&, const std::string& key)> act;
    // One entry for each attempt, in order: whether answer_review accepted it. The outcome below
    // is what the waiting side received.
    std::vector<bool> answered;
    brenvik_protocol::approval::ApprovalDecision outcome;
  } cases[] = {
      {"approve", [](auto& c, const auto& k) { return std::vector<bool>{native_session::approvals::answer_review(c, k, true)}; },
       {true}, brenvik_protocol::approval::ApprovalDecision::Allowed},
      {"deny", [](auto& c, const auto& k) { return std::vector<bool>{native_session::approvals::answer_review(c, k, false)}; },
       {true}, brenvik_protocol::approval::ApprovalDecision::Denied},
      {"stale key, then the right one",
       [](auto& c, const auto& k) {
         // One key is a character too long and one a character too short, so a prefix match in
         // either direction would be caught. Both wrong attempts deny, so a mistaken match would
         // also turn the outcome into Denied.
         return std::vector<bool>{native_session::approvals::answer_review(c, k + "x", false),
                                  native_session::approvals::answer_review(c, k.substr(0, k.size() - 1), false),
                                  native_session::approvals::answer_review(c, k, true)};
       },
       {false, false, true}, brenvik_protocol::approval::ApprovalDecision::Allowed},
      {"double click", [](auto& c, const auto& k) {
         // The second click gives the opposite answer, so the outcome shows that the first one
         // stands.
         return std::vector<bool>{native_session::approvals::answer_review(c, k, true),
                                  native_session::approvals::answer_review(c, k, false)};
       },
       {true, false}, brenvik_protocol::approval::ApprovalDecision::Allowed},
      {"after the deadline", [&clock](auto& c, const auto& k) {
         // The Waiter passes no timeout, so the limit is the control's own, and 300 seconds must
         // be enough to reach it.
         clock.advance(300s);
         return std::vector<bool>{native_session::approvals::answer_review(c, k, true)};
       },
       {false}, brenvik_protocol::approval::ApprovalDecision::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A new control for each case, declared before the waiter so that the waiter's thread has
    // ended before the control is destroyed.
    approval::ApprovalControl control(clock);
    Waiter waiter(control, review_for("bash"));
    ASSERT_TRUE(waiter.posted);
    EXPECT_EQ(c.act(control, waiter.key.review_id), c.answered);
    EXPECT_EQ(waiter.result.get(), c.outcome);
  }
  // With nothing ever posted, an answer is refused and not kept for a later review.
  approval::ApprovalControl idle(clock);
  EXPECT_FALSE(native_session::approvals::answer_review(idle, "msg_1", true));
}

// Joins a real session, whose approval control the Waiters post to, with a frame that shows the
// review. A Waiter lives in the test body and so is gone before these members are destroyed.
struct ApprovalPage : ::testing::Test {
  void SetUp() override {
    // A failure here is fatal in SetUp, and the test body, which dereferences the session, is then
    // not run.
    auto opened = native_session::NativeSession::open(profile.path(), {"openai", "connection_1"}, std::nullopt,
                                                      f.runtime.handle());
    ASSERT_TRUE(opened) << opened.error();
    session = *opened;
    show_conversation(f, {message(1, true, "List the folder")});
  }
  // Mirrors the pending review into the view, as the session does.
  void mirror(const Waiter& w, std::optional<std::string> detail = std::nullopt, std::string tool = "bash") {
    native_session::Approval a;
    // The card answers with this id, so it must be the review's own for a click to reach the
    // Waiter.
    a.id = w.key.review_id;
    a.title = std::move(tool);
    a.input = R"({"command":"ls"})";
    a.detail = std::move(detail);
    // The session and the view are set in one step: the view makes the card appear, and the
    // session holds the control that its buttons answer.
    f.act([&] {
      f.ui->session.set(session);
      f.ui->session_view.set(view_with({}, a));
    });
  }

  // The session is opened in this folder and on the frame's runtime, so both are declared before
  // it.
  testing_support::TempDir profile;
  Frame f = answer_frame();
  std::shared_ptr<native_session::NativeSession> session;
};

TEST_F(ApprovalPage, ShowsExactlyWhatWillRunAndApproveReachesTheWaiter) {
  Waiter w(*session->approvals(), review_for("bash"));
  ASSERT_TRUE(w.posted);
  mirror(w);
  const Node* card = f.page.by_label("Tool approval");
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(f.attr(*card, "class"), "tool-approval");
  EXPECT_EQ(f.attr(*card, "role"), "region");
  EXPECT_NE(f.page.by_text("Run command"), nullptr);
  EXPECT_NE(f.page.by_text("Review this exact operation before it runs."), nullptr);
  EXPECT_NE(f.page.by_text(R"({"command":"ls"})"), nullptr);
  // Without a detail there is no section for file changes at all, not an empty one.
  EXPECT_EQ(f.page.by_text("Review file changes"), nullptr);

  f.click_text("Approve once");
  // Blocks until the click has reached the thread that waits, so a button without effect would
  // hold the test here until the review times out.
  EXPECT_EQ(w.result.get(), brenvik_protocol::approval::ApprovalDecision::Allowed);
  // Until the next view the card stays; a second click finds nothing pending.
  f.click_text("Approve once");
  EXPECT_FALSE(session->approvals()->current().has_value());
  f.act([&] { f.ui->session_view.set(view_with({})); });
  EXPECT_EQ(f.page.by_label("Tool approval"), nullptr);
}

TEST_F(ApprovalPage, DenyAndTheFoldedFileReview) {
  Waiter w(*session->approvals(), review_for("write_file"));
  ASSERT_TRUE(w.posted);
  mirror(w, std::string("--- a\n+++ b\n"), "write_file");
  EXPECT_NE(f.page.by_text("Write file"), nullptr);
  const Node* summary = f.page.by_text("Review file changes");
  ASSERT_NE(summary, nullptr);
  ASSERT_NE(summary->parent, nullptr);
  EXPECT_EQ(summary->parent->tag, "details");
  // No open attribute means that the section starts folded.
  EXPECT_EQ(summary->parent->attr("open"), nullptr);
  f.click_text("Deny");
  EXPECT_EQ(w.result.get(), brenvik_protocol::approval::ApprovalDecision::Denied);
}

TEST_F(ApprovalPage, AStaleCardChangesNothing) {
  Waiter first(*session->approvals(), review_for("bash"));
  ASSERT_TRUE(first.posted);
  mirror(first);
  first.token.cancel();
  // Reading the result first makes sure that the first review has ended before the second is
  // posted.
  EXPECT_EQ(first.result.get(), brenvik_protocol::approval::ApprovalDecision::Cancelled);
  // A newer review is pending while the card still shows the first one's key.
  Waiter second(*session->approvals(), review_for("bash"));
  ASSERT_TRUE(second.posted);
  f.click_text("Deny");
  // The right key then settles it, so a stale deny that had slipped through would show here.
  mirror(second);
  f.click_text("Approve once");
  EXPECT_EQ(second.result.get(), brenvik_protocol::approval::ApprovalDecision::Allowed);
}

TEST_F(ApprovalPage, MemoryRouteShowsOnlyTheMemoryCard) {
  Waiter w(*session->approvals(), review_for("bash"));
  ASSERT_TRUE(w.posted);
  mirror(w);
  // Shows that the card was there before, so its absence below comes from setting the memory
  // connection.
  ASSERT_NE(f.page.by_label("Tool approval"), nullptr);
  // A connection with no approval control: the memory card shows nothing.
  f.act([&] { f.ui->memory.set(std::make_shared<memory_ui::MemoryConnection>()); });
  EXPECT_EQ(f.page.by_label("Tool approval"), nullptr);
  // Nobody answers this review, so it is cancelled to let its thread end; otherwise the Waiter's
  // destructor would hold the test until the timeout.
  w.token.cancel();
  (void)w.result.get();
}

}  // namespace
}  // namespace ostrel_vovi::citations_ui
