// The chats page on the headless page: message rendering, the inline editor,
// the copy button, the composer (derived values, Enter, attachments) and the
// conversation view's own states.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "frame_fixture.hpp"
#include "ostrel_vovi/conversation/view.hpp"

namespace ostrel_vovi::conversation {
namespace {

using frame_testing::Frame;
using frame_testing::Node;
using frame_testing::options;
using platform::json::Value;

// Fills in the id, the sender flag and the text, and leaves the other fields at their defaults.
// Tests that need attachments or code set them on the returned message.
state::Message said(std::uint64_t id, bool user, std::string text) {
  state::Message m;
  m.id = id;
  m.user = user;
  m.text = std::move(text);
  return m;
}

// The URL goes into the image field, which is what makes the message list draw a thumbnail; an
// attachment whose image is nullopt is drawn as a card instead. The size is a fixed 10, so don't
// use this helper where the size matters.
state::Attachment picture(std::string name, std::string url) {
  return state::Attachment{std::move(name), state::Text(std::move(url)), 10};
}

// Builds a conversation ready to hand to show(). The title comes from the id, so id 2 gives "Talk
// 2", and the model is one of the two the preview route offers.
state::Conversation talk(std::uint64_t id, std::vector<state::Message> messages) {
  state::Conversation c;
  c.id = id;
  c.title = "Talk " + std::to_string(id);
  c.model = "Balanced";
  c.messages = std::move(messages);
  return c;
}

// Replaces the whole chat list and the open conversation in one update, so the page never sees new
// chats with an old active id. Passing nullopt leaves no conversation open.
void show(Frame& f, std::vector<state::Conversation> chats, std::optional<std::uint64_t> active) {
  f.act([&] {
    f.ui->workspace.update([&](state::Workspace& w) {
      w.chats = std::move(chats);
      w.active = active;
      // Puts the ids handed out later far above the small ones the tests write by hand, so a
      // conversation or message made by the page can't collide with them.
      w.next_id = 1000;
    });
  });
}

std::vector<std::string> texts_of(const std::vector<const Node*>& nodes) {
  std::vector<std::string> out;
  for (const Node* n : nodes) out.push_back(n->text_content());
  return out;
}

// Looks at direct children and doesn't descend. Text nodes are skipped by their kind before the
// tag is compared, and document order is kept, so the result can be compared with an ordered list.
std::vector<const Node*> element_children(const Node& n, std::string_view tag) {
  std::vector<const Node*> out;
  for (const Node* c : n.children) {
    if (c->kind == Node::Kind::kElement && c->tag == tag) out.push_back(c);
  }
  return out;
}

// Placed as the sources panel: remembers the citation focus it finds, and
// closes the panel once when it mounts.
class FocusProbe final : public platform::reactive::Component<> {
 public:
  // Static, so the test can reach the state after the page has built the probe by itself. It keeps
  // the value from the latest mount, and is null if that mount found no CitationState in its
  // scope.
  static inline CitationState* last = nullptr;
  // Runs on mount and not on each render, so closed is set once per mounted probe.
  // CitationStateResetsOnlyWhenAnotherConversationOpens relies on this to tell a reset from a
  // fresh mount.
  explicit FocusProbe(platform::reactive::Scope& scope) {
    last = scope.use<CitationState>();
    if (last != nullptr) last->closed.set(true);
  }
  // The probe draws nothing; its work is done in the constructor.
  platform::reactive::VNode render(const platform::reactive::NoProps&) override { return {}; }
};

TEST(MessageHelpers, ParagraphsAndFolderChips) {
  // The text is cut at every "\n\n" and nothing is trimmed or dropped. "a\n\nb\n\n" has two cuts
  // and so three parts, the last one empty; the four newlines in the third row are two cuts with
  // an empty part between them. A single newline doesn't cut.
  const struct {
    std::string_view text;
    std::vector<std::string_view> want;
  } splits[] = {
      {"a\n\nb\n\n", {"a", "b", ""}},
      {"one line", {"one line"}},
      {"  spaced \n\n\n\nx", {"  spaced ", "", "x"}},
      {"a\nb", {"a\nb"}},
  };
  for (const auto& c : splits) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(paragraphs(c.text), c.want);
  }
  // The chip is the last path part that isn't empty, so trailing and doubled slashes are passed
  // over. A path made of slashes has no such part and comes back whole, as "/" and "///" show.
  const struct {
    std::string_view path;
    std::string_view want;
  } chips[] = {{"/Users/a/project/", "project"}, {"/", "/"}, {"///", "///"}, {"relative", "relative"},
               {"/a//b", "b"}};
  for (const auto& c : chips) {
    SCOPED_TRACE(std::string(c.path));
    EXPECT_EQ(folder_chip(c.path), c.want);
  }
  EXPECT_EQ(capitalised("medium"), "Medium");
  // The first letter takes two bytes in UTF-8, C3 A9 for the small one and C3 89 for the capital.
  // Upper-casing the first byte alone would miss it.
  EXPECT_EQ(capitalised("\xc3\xa9lan"), "\xc3\x89lan");
  EXPECT_EQ(capitalised(""), "");
  // Escaping and splitting have to work together: the text's own "<b>" and "&" come out as
  // entities, while the p tags around the two paragraphs stay markup.
  EXPECT_EQ(plain_answer_html("a<b>\n\n&c"), "<p>a&lt;b&gt;</p><p>&amp;c</p>");
}

TEST(MessageHelpers, CopyScriptCarriesTheTextAsJson) {
  const std::string script = copy_script("say \"hi\"\n</script>");
  const std::string literal = "\"say \\\"hi\\\"\\n\\u003c/script>\"";
  // The same literal has to appear twice: in the clipboard call, and in the helper field of the
  // other copying path. Checking both catches one path that carries the text unescaped.
  EXPECT_NE(script.find("navigator.clipboard.writeText(" + literal + ").then(()=>true)"), std::string::npos);
  EXPECT_NE(script.find("field.value=" + literal + ";field.style.position='fixed'"), std::string::npos);
  // The script finishes by sending the value of ok, and an exception sets it to false first, so an
  // error still produces an answer. CopyConfirmsOrExplains covers how the page reads that answer.
  EXPECT_TRUE(script.ends_with("} catch (_) { ok=false; }\n        vovi.send(ok);\n    "));
  EXPECT_TRUE(script.starts_with("\n        let ok=false;\n        try {\n"));
}

// Gives each test its own page, since GoogleTest builds a new fixture object per test. Tests that
// change engines or slots make further Frames beside this one.
struct ChatPage : ::testing::Test {
  Frame f;
  // Finds a message by its place in the conversation, not by its id, and returns nullptr past the
  // end. The list is looked up again on each call, so the result reflects the latest render.
  const Node* article(std::size_t i) {
    auto all = f.page.by_class("message");
    return i < all.size() ? all[i] : nullptr;
  }
};

TEST_F(ChatPage, MessagesRenderTheirParts) {
  state::Message user = said(10, true, "a\n\nb\n\n");
  state::Message empty_user = said(11, true, "");
  state::Message answer = said(12, false, "x\n\ny");
  state::Message one_image = said(13, true, "");
  one_image.attachments = {picture("p.png", "data:image/png;base64,AA==")};
  state::Message two_images = said(14, true, "");
  two_images.attachments = {picture("p.png", "data:1"), picture("q.png", "data:2")};
  state::Message mixed = said(15, true, "");
  mixed.attachments = {picture("p.png", "data:1"), state::Attachment{"notes.txt", std::nullopt, 3}};
  state::Message code = said(16, false, "Here.");
  code.code = state::Text("print(1)");
  // The order here fixes the indexes used below: 0 is message 10, 1 the empty one, 2 the answer, 3
  // to 5 those with attachments, and 6 the one with code.
  show(f, {talk(1, {user, empty_user, answer, one_image, two_images, mixed, code})}, 1);

  ASSERT_EQ(f.page.by_class("message").size(), 7u);
  const Node* bubble = f.page.by_class("user-bubble").at(0);
  // The trailing blank line of "a\n\nb\n\n" is kept as a third, empty paragraph, matching what
  // paragraphs() returns for the same text.
  EXPECT_EQ(texts_of(element_children(*bubble, "p")), (std::vector<std::string>{"a", "b", ""}));
  EXPECT_TRUE(article(1)->text_content().empty()) << "no text block for empty text";
  // Five messages are the user's, but four of them have no text, so one bubble is drawn.
  // Attachments alone don't bring one up.
  EXPECT_EQ(f.page.by_class("user-bubble").size(), 1u);
  const auto answers = f.page.by_class("markdown-content");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(texts_of(element_children(*answers[0]->children.at(0), "p")), (std::vector<std::string>{"x", "y"}));

  // The indexes are those for article(). Two images get the "collection" class, while one image
  // beside a plain file doesn't, although both messages hold two attachments.
  const struct {
    std::size_t message;
    std::string cls;
    std::size_t thumbnails;
    std::size_t cards;
  } media[] = {{3, "message-media", 1, 0}, {4, "message-media collection", 2, 0}, {5, "message-media", 1, 1}};
  for (const auto& c : media) {
    SCOPED_TRACE(c.message);
    const Node* block = nullptr;
    // A media block doesn't say which message it belongs to, so the loop climbs from each block
    // through its parents until it meets the wanted article. If none does, block stays null and
    // the assertion below stops the test.
    for (const Node* n : f.page.by_class("message-media")) {
      for (const Node* p = n; p != nullptr; p = p->parent) {
        if (p == article(c.message)) block = n;
      }
    }
    ASSERT_NE(block, nullptr);
    // Compares the whole class string, so a "collection" that shouldn't be there fails too;
    // has_class would let it pass.
    EXPECT_EQ(f.attr(*block, "class"), c.cls);
    std::size_t thumbs = 0, cards = 0;
    for (const Node* ch : block->children) {
      thumbs += ch->has_class("media-thumbnail") ? 1 : 0;
      cards += ch->has_class("attachment-card") ? 1 : 0;
    }
    EXPECT_EQ(thumbs, c.thumbnails);
    EXPECT_EQ(cards, c.cards);
  }
  const Node* block = f.page.by_label("Python code example");
  ASSERT_NE(block, nullptr);
  EXPECT_NE(f.page.by_label("Copy code"), nullptr);
  EXPECT_EQ(f.page.by_class("code-block").at(0)->children.back()->text_content(), "print(1)");
  // The answers have a retry button, the user's messages an edit button each.
  EXPECT_EQ(f.page.by_class("message-actions").size(), 7u);
  // The edit button's id is built from the message id. The user's message 10 has one, the answer
  // 12 doesn't.
  EXPECT_NE(f.page.by_id("edit-10"), nullptr);
  EXPECT_EQ(f.page.by_id("edit-12"), nullptr);
}

TEST_F(ChatPage, AnswerHtmlComesFromTheSlotAndIsBuiltOncePerChange) {
  // Records the message id at each call of the slot below, in call order, which makes rebuilds
  // visible to the test.
  std::vector<std::uint64_t> built;
  Frame g(options([&](frame_testing::FrameOptions& o) {
    o.more_slots = [&](app::Slots& s) {
      s.answer_html = [&](const app::Ui&, const citations_ui::CitationState*, std::uint64_t id, const state::Text& text,
                          const auto&, const auto&) {
        built.push_back(id);
        // The element's id carries the message id, so the test can find one answer's output in the
        // page and see which text it was built from.
        return std::vector{platform::reactive::share("<em id=\"answer-" + std::to_string(id) + "\">" + text.str() + "</em>")};
      };
    };
  }));
  show(g, {talk(1, {said(12, false, "x\n\ny"), said(13, true, "q"), said(14, false, "z")})}, 1);
  const Node* em = g.page.by_id("answer-12");
  ASSERT_NE(em, nullptr);
  // The blank line is still there and no paragraphs were made, so the slot receives the raw text
  // and its HTML is used as returned.
  EXPECT_EQ(em->text_content(), "x\n\ny");
  // Typing a draft hands fresh copies of the same messages: nothing is rebuilt.
  built.clear();
  g.act([&] { g.ui->set_draft("typing"); });
  g.act([&] { g.ui->set_draft("typing more"); });
  EXPECT_TRUE(built.empty());
  // Replacing the last answer (a streamed token) rebuilds that one only.
  g.act([&] {
    g.ui->workspace.update([](state::Workspace& w) {
      // The message is copied, changed and put back, so the list holds a new value with the same
      // id 14. The rebuild must follow from the changed text, because the id alone says nothing
      // new.
      auto& last = w.open_conversation()->messages.back();
      state::Message next = last;
      next.text = last.text.str() + " more";
      last = std::move(next);
    });
  });
  // Message 12 sits in the same updated list but its text is unchanged, so its id must not appear
  // here.
  EXPECT_EQ(built, std::vector<std::uint64_t>{14});
  EXPECT_EQ(g.by_id("answer-14").text_content(), "z more");
}

TEST_F(ChatPage, ThumbnailsOpenTheViewerAtTheFirstMatchingImage) {
  state::Message m = said(10, true, "");
  // a.png and c.png share the URL "data:1" on purpose, to show that the viewer's start index is
  // found by URL and not by name or position.
  m.attachments = {picture("a.png", "data:1"), picture("b.png", "data:2"), picture("c.png", "data:1")};
  show(f, {talk(1, {m})}, 1);
  // "Expand c.png" is the third thumbnail, but the first item with the URL "data:1" is at 0, so 0
  // is expected. b.png has a URL of its own and gives 1.
  const struct {
    std::string_view label;
    std::size_t index;
  } cases[] = {{"Expand b.png", 1}, {"Expand c.png", 0}, {"Expand a.png", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    const std::size_t before = f.count("open_dialog");
    f.click_label(c.label);
    const auto* media = std::get_if<app::modal::Media>(&f.ui->modal.peek());
    ASSERT_NE(media, nullptr);
    EXPECT_EQ(media->index, c.index);
    // The duplicate picture isn't merged: all three stay in the viewer, as pairs of URL first and
    // name second.
    EXPECT_EQ(media->items.size(), 3u);
    EXPECT_EQ(media->items[1], (std::pair<std::string, std::string>{"data:2", "b.png"}));
    EXPECT_EQ(f.count("open_dialog"), before + 1);
  }
}

TEST_F(ChatPage, EditorCancelsSavesTrimmedAndRefusesBlank) {
  show(f, {talk(1, {said(10, true, "first"), said(11, false, "reply")})}, 1);
  // Opens the editor and checks that it starts from the stored text. As it runs again after a
  // discarded draft, it also shows that "changed" doesn't linger from one opening to the next.
  auto open_editor = [&] {
    f.click(f.by_id("edit-10"));
    EXPECT_NE(f.page.by_class("inline-editor").size(), 0u);
    EXPECT_EQ(f.page.by_class("edit-text").at(0)->value.value_or(""), "first");
  };
  // Looks for a focus script that names the edit button among the scripts run since `from`. Take
  // the mark just before the closing action, or the focus script of an earlier close would count.
  auto focused_back = [&](std::size_t from) {
    for (const auto& e : std::vector(f.page.evals().begin() + static_cast<std::ptrdiff_t>(from), f.page.evals().end())) {
      if (e.label == "focus" && e.src.find("edit-10") != std::string::npos) return true;
    }
    return false;
  };

  // Escape and Cancel close without saving, and give the focus back.
  open_editor();
  EXPECT_EQ(f.count("focus_editor"), 1u);
  std::size_t mark = f.eval_count();
  f.page.type_text(*f.page.by_class("edit-text").at(0), "changed");
  f.settle();
  f.page.key(*f.page.by_class("edit-text").at(0), "keydown", "Escape");
  f.settle();
  EXPECT_TRUE(f.page.by_class("inline-editor").empty());
  EXPECT_TRUE(focused_back(mark));
  EXPECT_EQ(f.workspace().find(1)->messages[0].text.str(), "first");

  open_editor();
  mark = f.eval_count();
  f.page.type_text(*f.page.by_class("edit-text").at(0), "changed");
  f.settle();
  f.click_text("Cancel");
  EXPECT_TRUE(f.page.by_class("inline-editor").empty());
  EXPECT_TRUE(focused_back(mark));
  EXPECT_EQ(f.workspace().find(1)->messages[0].text.str(), "first");

  // A blank draft: Save is disabled and a submit keeps the editor open.
  open_editor();
  // Three spaces are a draft that isn't empty but is blank once trimmed; this tells a trimmed
  // check from a plain test for emptiness.
  f.page.type_text(*f.page.by_class("edit-text").at(0), "   ");
  f.settle();
  const Node* save = f.page.by_text("Save changes");
  ASSERT_NE(save, nullptr);
  EXPECT_NE(save->attr("disabled"), nullptr);
  // The submit event goes straight to the form, past the disabled button, so the handler has to
  // refuse the blank draft by itself. It must also prevent the default even when it saves nothing,
  // or a browser would submit the form and leave the page.
  EXPECT_TRUE(f.page.dispatch(*f.page.by_class("inline-editor").at(0), "submit").prevented);
  f.settle();
  EXPECT_FALSE(f.page.by_class("inline-editor").empty());
  EXPECT_EQ(f.workspace().find(1)->messages[0].text.str(), "first");

  // A padded draft is stored trimmed.
  f.page.type_text(*f.page.by_class("edit-text").at(0), "  better words \n");
  f.settle();
  EXPECT_EQ(f.page.by_text("Save changes")->attr("disabled"), nullptr);
  mark = f.eval_count();
  f.page.dispatch(*f.page.by_class("inline-editor").at(0), "submit");
  f.settle();
  EXPECT_TRUE(f.page.by_class("inline-editor").empty());
  EXPECT_TRUE(focused_back(mark));
  EXPECT_EQ(f.workspace().find(1)->messages[0].text.str(), "better words");
  EXPECT_EQ(f.page.by_class("user-bubble").at(0)->text_content(), "better words");
}

TEST_F(ChatPage, EditAndRetryOnlyWithoutAnEngine) {
  show(f, {talk(1, {said(10, true, "q"), said(11, false, "a")})}, 1);
  EXPECT_TRUE(f.has("edit-10"));
  f.click_label("Retry response");
  EXPECT_EQ(f.ui->notice.peek(), kRetryNotice);
  // With no engine the retry button just shows a notice. The count stays at 2, so the old answer
  // isn't removed and no new one is added.
  EXPECT_EQ(f.workspace().find(1)->messages.size(), 2u);
  // Each engine is set alone on its own page, so the test shows that any one of the three is
  // enough to take away both editing and retrying.
  const struct {
    std::string_view name;
    std::function<void(const app::Ui&)> engine;
  } cases[] = {
      {"native configuration", [](const app::Ui& ui) { ui.native.set(frame_testing::fake_native()); }},
      {"access profile", [](const app::Ui& ui) { ui.access.set(frame_testing::fake_access()); }},
      {"memory connection", [](const app::Ui& ui) { ui.memory.set(frame_testing::fake_connection()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Frame g;
    show(g, {talk(1, {said(10, true, "q"), said(11, false, "a")})}, 1);
    g.act([&] {
      c.engine(*g.ui);
      // Fills the chats again in the same step as the engine is set, so the checks below have two
      // known messages, whatever setting an engine does to the workspace.
      g.ui->workspace.update([&](state::Workspace& w) {
        w.chats = {talk(1, {said(10, true, "q"), said(11, false, "a")})};
        w.active = 1;
      });
    });
    EXPECT_FALSE(g.has("edit-10"));
    EXPECT_EQ(g.page.by_label("Retry response"), nullptr);
    // One copy button for each of the two messages. This also proves the messages were drawn, so
    // the missing edit and retry buttons aren't just an empty page.
    EXPECT_EQ(g.page.by_class("copy-button").size(), 2u);
  }
}

TEST_F(ChatPage, CopyConfirmsOrExplains) {
  // A boolean true is the one reply here that counts as copied. The string "yes" and a script that
  // ends without a reply are treated like false.
  const struct {
    std::string_view name;
    std::vector<Value> replies;
    bool copied;
  } cases[] = {
      {"copied", {Value(true)}, true},
      {"refused", {Value(false)}, false},
      {"not a boolean", {Value("yes")}, false},
      {"no answer", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Frame g;
    show(g, {talk(1, {said(10, true, "copy me")})}, 1);
    g.page.answer("copy", c.replies);
    // Empties the notice before the click, so a text found afterwards comes from the copy.
    g.act([&] { g.ui->notice.set(""); });
    g.click_label("Copy your message");
    const Node& button = *g.page.by_class("copy-button").at(0);
    // In all four cases the busy mark must be gone again after the click has settled, or the
    // button would look as if it were still working.
    EXPECT_EQ(g.attr(button, "aria-busy"), "false");
    EXPECT_EQ(g.attr(button, "data-copied"), c.copied ? "true" : "false");
    EXPECT_EQ(g.attr(button, "aria-label"), c.copied ? "Copied" : "Copy your message");
    EXPECT_EQ(g.ui->notice.peek(), c.copied ? std::string() : std::string(kClipboardNotice));
    const auto& copy = g.page.evals().back().label == "copy" ? g.page.evals().back() : g.page.evals().at(0);
    (void)copy;
    bool sent_text = false;
    // Searches for the text with its quotes, as the JSON literal that copy_script writes, and just
    // in scripts labelled "copy".
    for (const auto& e : g.page.evals()) sent_text |= e.label == "copy" && e.src.find("\"copy me\"") != std::string::npos;
    EXPECT_TRUE(sent_text);
  }

  // A page that never answers keeps the copy running until it goes away.
  Frame g;
  show(g, {talk(1, {said(10, true, "copy me")})}, 1);
  g.page.never("copy");
  g.click_label("Copy your message");
  EXPECT_EQ(g.attr(*g.page.by_class("copy-button").at(0), "aria-busy"), "true");
  EXPECT_EQ(g.ui->notice.peek(), "");
  // Loading the page anew ends the script that never answered. That counts as a failed copy: the
  // notice appears and the button stops being busy.
  g.page.load();
  g.settle();
  EXPECT_EQ(g.ui->notice.peek(), kClipboardNotice);
  EXPECT_EQ(g.attr(*g.page.by_class("copy-button").at(0), "aria-busy"), "false");
}

TEST_F(ChatPage, ASecondCopyKeepsItsOwnConfirmation) {
  show(f, {talk(1, {said(10, true, "copy me")})}, 1);
  f.page.answer("copy", {Value(true)});
  std::vector<std::uint64_t> pauses;
  // Returns the ids of the two-second pauses still running, in the order they were started. Ended
  // ones are left out, so the two clicks below must leave exactly two.
  auto copy_pauses = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& e : f.page.evals()) {
      if (e.label == "pause" && e.src.find("2000") != std::string::npos && !e.ended) out.push_back(e.e);
    }
    return out;
  };
  f.click_label("Copy your message");
  // After the first click the button's label is "Copied", so the second click has to look for it
  // under that name.
  f.click_label("Copied");
  pauses = copy_pauses();
  ASSERT_EQ(pauses.size(), 2u);
  const auto copied = [&] { return f.attr(*f.page.by_class("copy-button").at(0), "data-copied"); };
  // The older pause ends while the newer one runs. If any ending pause cleared the mark, the
  // second confirmation would be cut short here.
  f.page.finish(pauses[0]);  // the first click's two seconds
  f.settle();
  EXPECT_EQ(copied(), "true");
  // The pause of the latest click is the one that takes the confirmation away.
  f.page.finish(pauses[1]);
  f.settle();
  EXPECT_EQ(copied(), "false");
}

// One row of the ComposerLook table: setup brings a new page into a state and the other fields are
// the look expected from it. The choices are compared by value, not by label.
struct RouteCase {
  std::string_view name;
  std::function<void(Frame&)> setup;
  std::string label;
  std::vector<std::string> choices;
  bool send_blocked;
  std::string folder_label;
  bool folder_changeable;
};

TEST(ComposerLook, PerRoute) {
  const auto with_conversation = [](Frame& f, state::Conversation c) {
    f.act([&] {
      f.ui->workspace.update([&](state::Workspace& w) {
        w.chats = {std::move(c)};
        // Reads the id from the stored conversation, because c has been moved from by then.
        w.active = w.chats[0].id;
        w.next_id = 100;
      });
    });
  };
  // A conversation without messages, files or folder, so a case shows just the effect of what it
  // adds. When the model is left out, the label falls back to "Balanced" in the preview and to
  // "Choose model" with an engine.
  auto blank = [](std::string draft = "", std::string model = "") {
    state::Conversation c;
    c.id = 5;
    c.draft = std::move(draft);
    c.model = std::move(model);
    return c;
  };
  const RouteCase cases[] = {
      {"preview, nothing open", [](Frame& f) {
         // Leaves the chats page first, because that page starts a conversation by itself and
         // would undo the empty workspace set next.
         f.act([&] { f.ui->page.set(app::Page::kArchive); });
         f.act([&] { f.ui->workspace.set(state::Workspace::empty()); });
       }, "Balanced", {"Balanced", "Reasoning"}, true, "Working folder", false},
      {"preview, a draft of spaces", [&](Frame& f) { with_conversation(f, blank("   ")); },
       "Balanced", {"Balanced", "Reasoning"}, true, "Working folder", true},
      {"preview, one file and no text", [&](Frame& f) {
         auto c = blank("", "Reasoning");
         // A file is enough to send, though the draft is empty; compare the case above, where a
         // draft of spaces is blocked.
         c.files = {state::Attachment{"a.txt", std::nullopt, 1}};
         with_conversation(f, c);
       }, "Reasoning", {"Balanced", "Reasoning"}, false, "Working folder", true},
      {"preview, after the first message", [&](Frame& f) {
         auto c = blank("more");
         // Once there is a message, the folder can't be changed any more, and its path takes the
         // place of the general label.
         c.messages = {said(6, true, "hi")};
         c.working_folder = "/tmp/work";
         with_conversation(f, c);
       }, "Balanced", {"Balanced", "Reasoning"}, false, "/tmp/work", false},
      {"native, no session open", [&](Frame& f) {
         // Each choice is a pair of label and value; the table expects the values "gpt" and
         // "small". Sending stays blocked in spite of the draft, as no session is open.
         f.native->choices = {{"GPT", "gpt"}, {"Small", "small"}};
         f.act([&] { f.ui->access.set(frame_testing::fake_access()); });
         with_conversation(f, blank("hello"));
       }, "Choose model", {"gpt", "small"}, true, "Working folder", true},
      {"native, session open, folder fixed", [&](Frame& f) {
         f.native->choices = {{"GPT", "gpt"}};
         f.native->changeable = false;
         f.act([&] {
           f.ui->access.set(frame_testing::fake_access());
           f.ui->session.set(frame_testing::fake_session());
         });
         // The conversation's stored model is the value "gpt", and the label shows it as stored,
         // not the choice's label "GPT".
         with_conversation(f, blank("hello", "gpt"));
       }, "gpt", {"gpt"}, false, "Working folder", false},
      {"native, busy", [&](Frame& f) {
         f.act([&] {
           f.ui->native.set(frame_testing::fake_native());
           f.ui->session.set(frame_testing::fake_session());
           // Being busy must not block the button, since it serves as Stop during a turn;
           // BusyTurnsSendIntoStop clicks it in that state.
           f.ui->busy.set(true);
         });
         with_conversation(f, blank("hello"));
       }, "Choose model", {}, false, "Working folder", false},
      {"memory, not ready", [&](Frame& f) {
         // Sending is blocked although there is a draft, because the memory route isn't ready.
         f.act([&] { f.ui->memory.set(frame_testing::fake_connection()); });
         with_conversation(f, blank("hello"));
       }, "Choose model", {}, true, "Working folder", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // A new page per case, as engines, sessions and the busy flag set by one case would otherwise
    // carry over into the next.
    Frame f;
    c.setup(f);
    ComposerLook look;
    f.act([&] { look = composer_look(*f.ui); });
    EXPECT_EQ(look.model_label, c.label);
    std::vector<std::string> values;
    for (const auto& [label, value] : look.model_choices) values.push_back(value);
    EXPECT_EQ(values, c.choices);
    EXPECT_EQ(look.send_blocked, c.send_blocked);
    EXPECT_EQ(look.folder_label, c.folder_label);
    EXPECT_EQ(look.folder_changeable, c.folder_changeable);
    EXPECT_EQ(look.effort, "");
  }
}

TEST_F(ChatPage, ModelMenuChoosesAndCreatesAConversation) {
  // The order of these steps matters: the workspace is emptied away from the chats page, and the
  // conversation that page then starts is closed again, so the menu opens with none active.
  f.act([&] { f.ui->page.set(app::Page::kArchive); });
  f.act([&] { f.ui->workspace.set(state::Workspace::empty()); });
  f.act([&] { f.ui->page.set(app::Page::kChats); });
  // The chats page starts a conversation by itself; take it away again to choose with none open.
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.active.reset(); }); });
  f.click(f.by_id("model-trigger"));
  ASSERT_TRUE(f.has("model-menu"));
  EXPECT_EQ(f.attr(f.by_id("model-trigger"), "aria-expanded"), "true");
  EXPECT_EQ(f.count("focus_menu"), 1u);
  // With no conversation open the menu still marks a model, the default "Balanced".
  const Node* active = nullptr;
  for (const Node* n : f.page.by_class("popover-item")) {
    if (n->has_class("active")) active = n;
  }
  ASSERT_NE(active, nullptr);
  EXPECT_EQ(active->text_content(), "Balanced");
  EXPECT_NE(f.page.by_text("Model"), nullptr);
  EXPECT_EQ(f.page.by_text("Reasoning effort"), nullptr);
  // Choosing has to create a conversation to hold the choice, since none is open; the new one must
  // be the open one and carry the chosen model.
  f.click_text("Reasoning");
  EXPECT_FALSE(f.has("model-menu"));
  const state::Conversation* open = f.workspace().open_conversation();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->model, "Reasoning");
  EXPECT_EQ(f.page.by_class("model-name").at(0)->text_content(), "Reasoning");

  // Escape closes the menu and returns the focus; arrows step.
  f.click(f.by_id("model-trigger"));
  const Node* picker = f.page.by_class("model-picker").at(0);
  // The default is prevented so that the arrow key moves through the menu without also scrolling.
  EXPECT_TRUE(f.page.key(*f.page.by_class("popover-item").at(0), "keydown", "ArrowDown").prevented);
  f.settle();
  EXPECT_EQ(f.count("menu_step"), 1u);
  const auto esc = f.page.key(*picker, "keydown", "Escape");
  EXPECT_TRUE(esc.prevented);
  // Stopping the event keeps handlers further up the page from acting on the same Escape.
  EXPECT_TRUE(esc.stopped);
  f.settle();
  EXPECT_FALSE(f.has("model-menu"));
  // With one choice only, no "Model" section.
  Frame g;
  g.native->choices = {{"GPT", "gpt"}};
  g.act([&] {
    g.ui->access.set(frame_testing::fake_access());
    g.ui->session.set(frame_testing::fake_session());
    g.ui->workspace.update([&](state::Workspace& w) {
      w.chats = {talk(1, {})};
      w.active = 1;
    });
  });
  g.click(g.by_id("model-trigger"));
  ASSERT_TRUE(g.has("model-menu"));
  // The menu still opens with a single model, but there is nothing to choose, so both the heading
  // and the items are left out.
  EXPECT_EQ(g.page.by_text("Model"), nullptr);
  EXPECT_TRUE(g.page.by_class("popover-item").empty());
}

TEST_F(ChatPage, EnterSendsOnlyWhenItShould) {
  show(f, {talk(1, {})}, 1);
  // Prevented and sends are separate columns because they differ when busy: Enter then sends
  // nothing, yet must not put a line break into the draft. Shift+Enter, Enter while composing and
  // Enter with the setting off are left to the browser.
  const struct {
    std::string_view name;
    bool enter_sends;
    std::string_view key;
    bool shift;
    bool composing;
    bool busy;
    bool prevented;
    bool sends;
  } cases[] = {
      {"Enter", true, "Enter", false, false, false, true, true},
      {"Shift+Enter", true, "Enter", true, false, false, false, false},
      {"Enter while composing", true, "Enter", false, true, false, false, false},
      {"Enter while busy", true, "Enter", false, false, true, true, false},
      {"Enter with the setting off", false, "Enter", false, false, false, false, false},
      {"another key", true, "a", false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    f.act([&] {
      f.ui->busy.set(c.busy);
      f.ui->workspace.update([&](state::Workspace& w) {
        w.settings.enter_sends = c.enter_sends;
        // Rebuilds the conversation for each case, so every count starts from no messages and a
        // sent "hello" doesn't stay for the next case.
        w.chats = {talk(1, {})};
        w.chats[0].draft = "hello";
        w.active = 1;
      });
    });
    const Node& input = f.by_id("message-input");
    const auto got = f.page.key(input, "keydown", c.key, c.shift, false, c.composing);
    f.settle();
    EXPECT_EQ(got.prevented, c.prevented);
    // One message means that the draft was sent once and that nothing else was added to the
    // conversation.
    EXPECT_EQ(f.workspace().find(1)->messages.size(), c.sends ? 1u : 0u);
  }
  // The Send button's submit sends with the setting off as well.
  f.act([&] {
    f.ui->busy.set(false);
    f.ui->workspace.update([&](state::Workspace& w) {
      w.settings.enter_sends = false;
      w.chats = {talk(1, {})};
      w.chats[0].draft = "hello";
      w.active = 1;
    });
  });
  EXPECT_TRUE(f.page.dispatch(*f.page.by_class("composer").at(0), "submit").prevented);
  f.settle();
  EXPECT_EQ(f.workspace().find(1)->messages.size(), 1u);
}

TEST_F(ChatPage, BusyTurnsSendIntoStop) {
  Frame g(options([](frame_testing::FrameOptions&) {}));
  g.act([&] {
    g.ui->access.set(frame_testing::fake_access());
    g.ui->session.set(frame_testing::fake_session());
    g.ui->workspace.update([&](state::Workspace& w) {
      w.chats = {talk(1, {})};
      w.chats[0].draft = "hi";
      // The file is put straight into the workspace because the picker is disabled with an engine.
      // It gives the page a chip whose remove button can be checked while busy.
      w.chats[0].files = {state::Attachment{"a.txt", std::nullopt, 1}};
      w.active = 1;
    });
  });
  EXPECT_EQ(g.attr(g.by_id("file-picker"), "disabled"), "") << "no attachments with an engine";
  // Set after the first check, so the disabled picker is seen to come from the engine and not from
  // the running turn.
  g.act([&] { g.ui->busy.set(true); });
  EXPECT_EQ(g.attr(*g.page.by_class("composer").at(0), "class"), "composer busy");
  EXPECT_NE(g.by_id("message-input").attr("readonly"), nullptr);
  EXPECT_NE(g.page.by_label("Remove a.txt")->attr("disabled"), nullptr);
  EXPECT_FALSE(g.page.by_class("working-ring").empty());
  g.click_label("Stop");
  // The click must reach the engine as a stop request, not send the waiting draft "hi".
  EXPECT_EQ(g.native->calls.back(), "stop");
}

// Adds the file picker to the chat page fixture. Tests first register files with the page, then
// pass their ids to change() and look at the result through files() and reads().
struct Attaching : ChatPage {
  // A change event of the file picker with these page files; `sizes` replace
  // the reported sizes where given.
  void change(const std::vector<std::uint64_t>& fids, const std::map<std::uint64_t, std::uint64_t>& sizes = {}) {
    platform::json::Array files;
    for (auto fid : fids) {
      Value entry = f.page.file_entry(fid);
      // Overwrites the size the page reports while the content stays as it is, so the limit can be
      // tested without creating files of 10 MB.
      if (auto it = sizes.find(fid); it != sizes.end()) entry.object().insert_or_assign("size", it->second);
      files.push_back(std::move(entry));
    }
    platform::json::Object d;
    d.insert_or_assign("files", std::move(files));
    f.page.dispatch(f.by_id("file-picker"), "change", Value(std::move(d)));
    f.settle();
  }
  // Counts the reads since the page was made, so tests compare it with an earlier value instead of
  // expecting a fixed number.
  std::size_t reads() const { return f.count("vovi.read_file"); }
  // Returns a reference into the workspace, and the conversation must exist. Call it again after a
  // change instead of keeping the reference, because an update may replace the list.
  const std::vector<state::Attachment>& files(std::uint64_t chat = 1) { return f.workspace().find(chat)->files; }
};

TEST_F(Attaching, SizesTypesAndFailures) {
  show(f, {talk(1, {})}, 1);
  // Six bytes, which base64 turns into eight characters without padding: 89 50 4E gives "iVBO" and
  // 47 0D 0A gives "Rw0K", the "iVBORw0K" of the first case.
  const std::string png = "\x89PNG\r\n";
  // The limit is 10 * 1024 * 1024 = 10485760 bytes and includes that size; one byte more is
  // refused before anything is read. Plain files aren't read at all: name and size are enough for
  // them. SVG counts as plain, and so does "IMAGE/PNG", as the type is compared with its case.
  const struct {
    std::string_view name;
    std::string file;
    std::string mime;
    std::optional<std::uint64_t> reported;
    bool fail;
    bool added;
    std::optional<std::string> image;
    std::string notice;
    std::size_t reads;
  } cases[] = {
      {"png at the limit", "a.png", "image/png", 10485760, false, true,
       "data:image/png;base64,iVBORw0K", "", 1},
      {"png above the limit", "b.png", "image/png", 10485761, false, false, std::nullopt,
       std::string(kTooLargeNotice), 0},
      {"svg is a plain file", "c.svg", "image/svg+xml", std::nullopt, false, true, std::nullopt, "", 0},
      {"text file", "d.txt", "text/plain", std::nullopt, false, true, std::nullopt, "", 0},
      {"no content type", "e", "", std::nullopt, false, true, std::nullopt, "", 0},
      {"upper-case type is not an image", "f.png", "IMAGE/PNG", std::nullopt, false, true, std::nullopt, "", 0},
      {"failed read", "g.png", "image/png", std::nullopt, true, false, std::nullopt,
       "Could not read g.png. Try another file.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    f.act([&] {
      f.ui->notice.set("");
      // Clears the files and the notice of the case before, so each case is checked against an
      // empty composer.
      f.ui->workspace.update([](state::Workspace& w) { w.chats[0].files.clear(); });
    });
    const auto fid = f.page.add_file(c.file, c.mime, png);
    // The read fails with the text "unreadable", but the expected notice names the file instead of
    // repeating that reason.
    if (c.fail) f.page.fail_reads(fid, "unreadable");
    const std::size_t before = reads();
    std::map<std::uint64_t, std::uint64_t> sizes;
    if (c.reported) sizes[fid] = *c.reported;
    change({fid}, sizes);
    EXPECT_EQ(reads() - before, c.reads);
    ASSERT_EQ(files().size(), c.added ? 1u : 0u);
    if (c.added) {
      EXPECT_EQ(files()[0].name, c.file);
      // The stored size is the reported one: 10485760 in the first case, though the content has 6
      // bytes. Without a replaced size it is the length of the content.
      EXPECT_EQ(files()[0].size, c.reported.value_or(png.size()));
      EXPECT_EQ(files()[0].image.has_value(), c.image.has_value());
      if (c.image) {
        EXPECT_EQ(files()[0].image->str(), *c.image);
      }
      const Node* chip = f.page.by_label("Remove " + c.file);
      ASSERT_NE(chip, nullptr);
    }
    EXPECT_EQ(f.ui->notice.peek(), c.notice);
  }
}

TEST_F(Attaching, FilesAroundARefusedOneStayAndRemovalWorks) {
  show(f, {talk(1, {})}, 1);
  const auto a = f.page.add_file("a.txt", "text/plain", "aa");
  const auto big = f.page.add_file("big.png", "image/png", "x");
  const auto c = f.page.add_file("c.png", "image/png", "cc");
  // big.png holds a single byte; its replaced size gets it refused. It stands in the middle to
  // show that a refusal neither drops the file before it nor stops the one after it.
  change({a, big, c}, {{big, 10485761}});
  ASSERT_EQ(files().size(), 2u);
  EXPECT_EQ(files()[0].name, "a.txt");
  EXPECT_EQ(files()[1].name, "c.png");
  EXPECT_EQ(f.ui->notice.peek(), kTooLargeNotice);
  EXPECT_EQ(f.page.by_class("file-chip").size(), 2u);
  f.click_label("Remove a.txt");
  ASSERT_EQ(files().size(), 1u);
  EXPECT_EQ(files()[0].name, "c.png");
}

TEST_F(Attaching, InterleavedEventsKeepTheirConversation) {
  show(f, {talk(1, {}), talk(2, {})}, 1);
  const auto first = f.page.add_file("one.png", "image/png", "1");
  const auto second = f.page.add_file("two.png", "image/png", "2");
  // Sends the change event without settling, unlike change(), so the read it starts can still be
  // pending when the next step runs.
  auto event = [&](std::uint64_t fid) {
    platform::json::Array files;
    files.push_back(f.page.file_entry(fid));
    platform::json::Object d;
    d.insert_or_assign("files", std::move(files));
    f.page.dispatch(f.by_id("file-picker"), "change", Value(std::move(d)));
  };
  // Queued together: the first event's read is still on its way when the
  // other conversation opens and the second event comes.
  event(first);
  // Posted to the main queue instead of run at once, so the switch to conversation 2 takes its
  // turn behind the work the first event has already queued, and the second event comes after the
  // switch.
  f.main.post([&] { f.reactor.batch([&] { f.ui->open(2); }); });
  f.main.post([&] { event(second); });
  f.settle();
  // Each file must land in the conversation that was open when its event came. Looking up the open
  // one after the read would put both into conversation 2.
  ASSERT_EQ(files(1).size(), 1u);
  ASSERT_EQ(files(2).size(), 1u);
  EXPECT_EQ(files(1)[0].name, "one.png");
  // The contents "1" and "2" are one byte each and encode to "MQ==" and "Mg==", so a mix-up of the
  // two reads would show as well as one of the names.
  EXPECT_EQ(files(1)[0].image->str(), "data:image/png;base64,MQ==");
  EXPECT_EQ(files(2)[0].name, "two.png");
  EXPECT_EQ(files(2)[0].image->str(), "data:image/png;base64,Mg==");
  // Finishing the first file must not bring its conversation back to the front.
  EXPECT_EQ(f.workspace().active, std::optional<std::uint64_t>(2));
}

TEST_F(Attaching, WithNoConversationOpenOneIsMade) {
  f.act([&] { f.ui->page.set(app::Page::kArchive); });
  show(f, {talk(1, {said(10, true, "old")})}, std::nullopt);
  f.act([&] { f.ui->page.set(app::Page::kChats); });
  // The chats page has started a conversation by itself, so it is closed again; the picker then
  // has no open conversation to add to.
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.active.reset(); }); });
  const auto fid = f.page.add_file("notes.txt", "text/plain", "abc");
  change({fid});
  const state::Conversation* open = f.workspace().open_conversation();
  ASSERT_NE(open, nullptr);
  // The file goes into a conversation that isn't the existing one: being the oldest in the list
  // doesn't make conversation 1 the target.
  EXPECT_NE(open->id, 1u);
  ASSERT_EQ(open->files.size(), 1u);
  EXPECT_EQ(open->files[0].name, "notes.txt");
  EXPECT_TRUE(f.workspace().find(1)->files.empty());
}

TEST_F(ChatPage, ViewStates) {
  state::Conversation sample = talk(2, {said(20, true, "s")});
  sample.sample = true;
  state::Conversation archived = talk(3, {said(30, true, "gone")});
  archived.archived = true;
  // An empty context stands for the welcome screen, and the checks below derive from it whether
  // the scroll button and end marker or the starters should be there.
  const struct {
    std::string_view name;
    std::optional<std::uint64_t> active;
    std::string cls;
    std::string context;
  } cases[] = {
      {"empty conversation", 1, "conversation-layout is-empty", ""},
      {"sample", 2, "conversation-layout", "A sample conversation to explore the interface."},
      {"saved", 4, "conversation-layout", "Saved on this device"},
      {"archived active", 3, "conversation-layout is-empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    show(f, {talk(1, {}), sample, archived, talk(4, {said(40, false, "a")})}, c.active);
    const Node* section = f.page.by_label("Conversation");
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(f.attr(*section, "class"), c.cls);
    const bool empty = c.context.empty();
    EXPECT_EQ(f.has("scroll-to-end"), !empty);
    EXPECT_EQ(f.has("conversation-end"), !empty);
    EXPECT_EQ(f.page.by_class("welcome").size(), empty ? 1u : 0u);
    EXPECT_EQ(f.page.by_class("starter").size(), empty ? 3u : 0u);
    if (!empty) {
      EXPECT_EQ(f.page.by_class("conversation-context").at(0)->text_content(), c.context);
    }
  }
  EXPECT_NE(f.page.by_id("message-input"), nullptr);
}

TEST_F(ChatPage, ScrollButtonWatchesOnMount) {
  show(f, {talk(1, {said(10, true, "q")})}, 1);
  EXPECT_EQ(f.count("watch_scroll"), 1u);
  bool held = false;
  // The scroll button must also have a hold_focus script of its own; the id in the source tells it
  // from such scripts for other elements.
  for (const auto& e : f.page.evals()) held |= e.label == "hold_focus" && e.src.find("scroll-to-end") != std::string::npos;
  EXPECT_TRUE(held);
  for (const auto& e : f.page.evals()) {
    if (e.label == "watch_scroll") {
      EXPECT_EQ(e.src, kWatchScrollScript);
      // Checks the comparison with 120 in the script text itself, so changing the constant alone
      // doesn't change the threshold unnoticed.
      EXPECT_NE(e.src.find("s.clientHeight>120"), std::string::npos);
    }
  }
  const std::size_t before = f.count("scroll_end");
  f.click_label("Scroll to latest");
  EXPECT_EQ(f.count("scroll_end"), before + 1);
  // Re-rendering with more messages, or opening the drawer, keeps the page
  // mounted and so the one watch.
  show(f, {talk(1, {said(10, true, "q"), said(11, false, "a")})}, 1);
  f.act([&] { f.ui->sidebar_open.set(true); });
  f.act([&] { f.ui->sidebar_open.set(false); });
  // A second watch would mean the page was mounted again by one of the steps above.
  EXPECT_EQ(f.count("watch_scroll"), 1u);
}

TEST_F(ChatPage, StartersFillTheDraftOnly) {
  show(f, {talk(1, {})}, 1);
  const std::size_t before = f.count("set_composer");
  f.click_text("Work through a problem");
  EXPECT_EQ(f.workspace().find(1)->draft, "Help me think through a coding problem.");
  // A starter fills in the draft but sends nothing, so the user can still change the text.
  EXPECT_TRUE(f.workspace().find(1)->messages.empty());
  // The text must also be put into the page's input by a script, which has to run exactly once for
  // the click.
  EXPECT_EQ(f.count("set_composer"), before + 1);
  // Not ready: the memory route answers false.
  f.act([&] { f.ui->memory.set(frame_testing::fake_connection()); });
  // Puts conversation 1 back without messages after the route has changed, so the starters are on
  // the page to be checked.
  show(f, {talk(1, {})}, 1);
  for (const Node* s : f.page.by_class("starter")) EXPECT_NE(s->attr("disabled"), nullptr);
  EXPECT_NE(f.by_id("message-input").attr("readonly"), nullptr);
  EXPECT_NE(f.by_id("model-trigger").attr("disabled"), nullptr);
}

TEST_F(ChatPage, CitationStateResetsOnlyWhenAnotherConversationOpens) {
  // What the focused slot reports while nothing is focused. The slot captures it by reference, so
  // the test can change the answer later on.
  std::optional<std::uint64_t> found = 7;
  Frame g(options([&](frame_testing::FrameOptions& o) {
    o.more_slots = [&](app::Slots& s) {
      // Gives the page a citation to show as long as no focus is set. Once a focus is set it
      // returns nullopt, which the later steps use to tell the two apart.
      s.focused = [&](const app::Ui&, const auto& focus) { return focus ? std::nullopt : found; };
      s.citation_panel = [] { return platform::reactive::component<FocusProbe>(); };
    };
  }));
  ASSERT_NE(FocusProbe::last, nullptr);
  // A copy of the state, but its signals are shared with the page: setting closed through it below
  // changes the class of the layout.
  const CitationState focus = *FocusProbe::last;
  // The reset's first run leaves what the panel set on mount.
  EXPECT_TRUE(focus.closed.peek());
  EXPECT_EQ(g.attr(*g.page.by_label("Conversation"), "class"), "conversation-layout");
  show(g, {talk(1, {said(10, false, "a")}), talk(2, {said(20, false, "b")})}, 1);
  // Opening conversation 1 has reset closed to false. The probe closes the panel whenever it
  // mounts, so the false also shows that the panel wasn't mounted anew.
  EXPECT_FALSE(focus.closed.peek());
  EXPECT_EQ(g.attr(*g.page.by_label("Conversation"), "class"), "conversation-layout with-cites");
  // The user closes the panel and focuses a citation; a draft keystroke changes nothing.
  g.act([&] {
    focus.closed.set(true);
    focus.focus.set(FocusTarget{10, 2});
  });
  EXPECT_EQ(g.attr(*g.page.by_label("Conversation"), "class"), "conversation-layout");
  // A keystroke updates the workspace while the same conversation stays open. A reset tied to any
  // workspace change would reopen the panel at each letter typed.
  g.act([&] { g.ui->set_draft("typing"); });
  EXPECT_TRUE(focus.closed.peek());
  EXPECT_EQ(focus.focus.peek(), (std::optional<FocusTarget>(FocusTarget{10, 2})));
  // Another conversation clears both values: the focus pointed at message 10, which belongs to the
  // one just left.
  g.act([&] { g.ui->open(2); });
  EXPECT_FALSE(focus.closed.peek());
  EXPECT_EQ(focus.focus.peek(), std::nullopt);
  EXPECT_EQ(g.attr(*g.page.by_label("Conversation"), "class"), "conversation-layout with-cites");
  // A plain variable can't tell the page that it changed, so the draft update on the next line
  // makes the page ask the slot again. With nothing to cite, the layout loses "with-cites" even
  // though closed is false.
  found.reset();
  g.act([&] { g.ui->set_draft("more"); });
  EXPECT_EQ(g.attr(*g.page.by_label("Conversation"), "class"), "conversation-layout");
}

}  // namespace
}  // namespace ostrel_vovi::conversation
