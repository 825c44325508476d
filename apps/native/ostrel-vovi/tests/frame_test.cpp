// The frame on the headless page: start-up order, preview storage, the
// notice timer, scrolling, and the layout it renders.
#include <gtest/gtest.h>

#include <string>

#include <platform/reactive/reactor.hpp>

#include "frame_fixture.hpp"
#include "ostrel_vovi/overlays.hpp"

namespace ostrel_vovi::app {
namespace {

using frame_testing::Frame;
using frame_testing::FrameOptions;
using frame_testing::options;
using std::chrono::milliseconds;

std::string stored_text(const state::Workspace& w) { return state::to_json(w); }

// One conversation with one message, whose ids the caller picks so that next_id can lie above, on
// or below them. The draft is there for the test that follows it to the composer.
state::Workspace one_chat(std::uint64_t chat_id, std::uint64_t message_id, std::uint64_t next_id) {
  state::Workspace w;
  state::Conversation c;
  c.id = chat_id;
  c.title = "Stored";
  c.model = "Balanced";
  state::Message m;
  m.id = message_id;
  m.user = true;
  m.text = "kept";
  c.messages.push_back(m);
  c.draft = "draft text";
  w.chats.push_back(c);
  w.active = chat_id;
  w.next_id = next_id;
  return w;
}

TEST(FrameStart, EffectOrderAndFirstSave) {
  Frame f;
  ASSERT_TRUE(f.ui.has_value());
  // Only the beginning of the label list is compared, so further scripts may follow. Within this
  // part the order is fixed: the listeners are installed before the stored text is asked for, and
  // scrolling and the theme come after it.
  const std::vector<std::string> want = {"install_fonts", "install_shortcuts", "install_cite_clicks",
                                         "install_viewport", "install_follow", "load", "scroll_end", "set_theme",
                                         "shown"};
  auto labels = f.page.labels();
  ASSERT_GE(labels.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(labels.begin(), labels.begin() + static_cast<std::ptrdiff_t>(want.size())), want);
  // The empty storage is no change: nothing is saved until the workspace changes.
  EXPECT_EQ(f.count("save"), 0u);
  // An empty stored text leaves the sample workspace in place.
  EXPECT_EQ(f.workspace(), state::Workspace::sample());
  // The search text is not part of the workspace, so changing it must not save. The draft is part
  // of it, so the next change saves exactly once.
  f.act([&] { f.ui->search.set("x"); });
  EXPECT_EQ(f.count("save"), 0u);
  f.act([&] { f.ui->set_draft("hello"); });
  ASSERT_EQ(f.count("save"), 1u);
  // The save has to be the last script that the change evaluated.
  const std::string& src = f.page.evals().back().src;
  EXPECT_EQ(src, frame_script::save(stored_text(f.workspace())));
  // The JSON text travels as one string literal.
  EXPECT_NE(src.find("localStorage.setItem(\"ostrel-vovi-preview-v2\",\"{\\\"chats\\\":"), std::string::npos) << src;
  // The listeners' scripts guard themselves.
  EXPECT_EQ(std::string(frame_script::kInstallShortcuts).rfind("if(!window.__ostrelVoviShortcuts)", 0), 0u);
  // A backwards search from position 0 can match only at that position, so the result 0 means the
  // script begins with its guard.
  EXPECT_EQ(std::string(frame_script::kInstallFollow).rfind("if(!window.__ostrelVoviFollow)", 0), 0u);
  EXPECT_EQ(std::string(frame_script::kInstallCiteClicks).rfind("if(!window.__ostrelVoviCites)", 0), 0u);
  EXPECT_EQ(std::string(frame_script::kInstallViewport).rfind("if(!window.__ostrelVoviViewport)", 0), 0u);
  // The memory route's sync loop started once.
  EXPECT_EQ(f.memory->calls, std::vector<std::string>{"start_sync"});
}

// A stored text is used only if it parses and its next_id lies above the ids in it; otherwise a
// new item could receive an id already taken. With conversation 3 and message 4, next_id 5 is
// accepted, but it is refused as soon as either of them has id 5 itself.
TEST(FrameStart, StoredWorkspaceChecks) {
  // Without conversations there is no id to compare with, so these two show the lower bound alone:
  // 0 is refused and 1 is accepted.
  state::Workspace empty0;
  empty0.next_id = 0;
  state::Workspace empty1;
  empty1.next_id = 1;
  const struct {
    std::string_view name;
    std::string stored;
    bool used;
  } cases[] = {
      {"next_id above every id", stored_text(one_chat(3, 4, 5)), true},
      {"next_id equal to a message id", stored_text(one_chat(3, 5, 5)), false},
      {"next_id below a conversation id", stored_text(one_chat(9, 4, 5)), false},
      {"next_id equal to a conversation id", stored_text(one_chat(5, 4, 5)), false},
      {"no conversations, next_id 0", stored_text(empty0), false},
      {"no conversations, next_id 1", stored_text(empty1), true},
      {"not JSON", "{\"chats\":", false},
      {"wrong type", "{\"chats\":[],\"next_id\":\"1\",\"settings\":{\"name\":\"A\",\"enter_sends\":true,\"compact\":false}}",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    Frame f(options([&](FrameOptions& o) { o.stored = c.stored; }));
    // The expected workspace is parsed from the same text, so the frame must take over all of it
    // and not just the conversation.
    if (c.used) {
      auto want = state::from_json(c.stored);
      ASSERT_TRUE(want.has_value());
      // The chats page always shows a conversation: an empty one gets a new one.
      if (want->chats.empty()) want->new_chat();
      EXPECT_EQ(f.workspace(), *want);
    } else {
      EXPECT_EQ(f.workspace(), state::Workspace::sample());
    }
    // A used text is written back; one that was not used stays stored until a change.
    if (c.used) {
      EXPECT_GE(f.count("save"), 1u);
    } else {
      EXPECT_EQ(f.count("save"), 0u);
    }
  }
}

TEST(FrameStart, LoadedDraftGoesToTheComposer) {
  Frame f(options([&](FrameOptions& o) { o.stored = stored_text(one_chat(3, 4, 5)); }));
  bool found = false;
  for (const auto& e : f.page.evals()) {
    // The draft travels as a string literal, so the quotes are part of the search. Other
    // set_composer scripts may carry other text; one match is enough.
    if (e.label == "set_composer" && e.src.find("\"draft text\"") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

TEST(FrameStart, UnansweredLoadNeverSaves) {
  // Without a value the page never answers, unlike the default, where it answers with an empty
  // text. Saving now could overwrite a stored workspace that the frame has not seen yet.
  Frame f(options([&](FrameOptions& o) { o.stored = std::nullopt; }));
  f.act([&] { f.ui->set_draft("a"); });
  f.act([&] { f.ui->new_chat(); });
  EXPECT_EQ(f.count("save"), 0u);
}

TEST(FrameStart, EngineAtMountGivesTheEmptyWorkspaceAndNoStorage) {
  Frame f(options([&](FrameOptions& o) { o.memory_at_mount = true; }));
  // With an engine present at the mount, the frame starts from the empty workspace and not from
  // the sample.
  EXPECT_EQ(f.workspace(), state::Workspace::empty());
  EXPECT_EQ(f.workspace().next_id, 1u);
  EXPECT_EQ(f.count("load"), 0u);
  // The same kind of change would be saved in the preview; with an engine it must not reach the
  // page's storage.
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.settings.name = "B"; }); });
  EXPECT_EQ(f.count("save"), 0u);
  EXPECT_TRUE(f.has("probe-memory-bridge"));
  EXPECT_FALSE(f.has("probe-native-bridge"));

  // Without an engine again, the preview loads once more.
  f.act([&] { f.ui->memory.set(nullptr); });
  // The count covers the whole test, so 1 means that this is the first load.
  EXPECT_EQ(f.count("load"), 1u);
  EXPECT_TRUE(f.has("probe-native-bridge"));
}

TEST(FrameStorage, OneSavePerChangeAndTheStorageNotice) {
  Frame f(options([&](FrameOptions& o) { o.save_answers = false; }));
  f.act([&] { f.ui->set_draft("a"); });
  EXPECT_EQ(f.count("save"), 1u);
  // The page answered the save with false, and that answer is what raises the notice.
  EXPECT_EQ(f.ui->notice.peek(), kStorageNotice);
  f.act([&] { f.ui->new_chat(); });  // clears the notice, then the save sets it again
  EXPECT_EQ(f.count("save"), 2u);
  EXPECT_EQ(f.ui->notice.peek(), kStorageNotice);
  ASSERT_NE(f.page.by_role("status"), nullptr);
  EXPECT_EQ(f.page.by_role("status")->text_content(), std::string(kStorageNotice));
}

TEST(FrameNotice, TimerOnTheManualClock) {
  Frame f;
  // Collects one value per pause in the order they began: index 0 belongs to "one", 1 to "two" and
  // 2 to "three". Passing a value to finish ends that pause.
  auto pauses = [&] {
    std::vector<std::uint64_t> out;
    for (const auto& e : f.page.evals()) {
      if (e.label == "pause") out.push_back(e.e);
    }
    return out;
  };
  // A notice goes when its pause ends after 7 s.
  f.act([&] { f.ui->notice.set("one"); });
  ASSERT_EQ(pauses().size(), 1u);
  EXPECT_NE(f.page.evals().back().src.find("7000"), std::string::npos);
  // Both steps are needed: the page says the pause is over, and the clock has to show that the
  // time really went by.
  f.clock.advance(milliseconds(7000));
  f.page.finish(pauses()[0]);
  f.settle();
  EXPECT_EQ(f.ui->notice.peek(), "");
  EXPECT_EQ(f.page.by_role("status"), nullptr);

  // Setting the same text again starts no second timer.
  f.act([&] { f.ui->notice.set("two"); });
  f.act([&] { f.ui->notice.set("two"); });
  // One pause for "one" and one for "two"; a third would mean that setting the same text again had
  // started another timer.
  ASSERT_EQ(pauses().size(), 2u);

  // A replaced notice keeps its own full time: the old timer leaves it.
  f.clock.advance(milliseconds(3000));
  f.act([&] { f.ui->notice.set("three"); });
  ASSERT_EQ(pauses().size(), 3u);
  f.clock.advance(milliseconds(4000));
  // "two" would have had its 3000 + 4000 = 7000 ms by now, but "three" has been shown for only
  // 4000 ms.
  f.page.finish(pauses()[1]);
  f.settle();
  EXPECT_EQ(f.ui->notice.peek(), "three");

  // A pause that answers before 6000 ms really passed clears nothing.
  f.clock.advance(milliseconds(1999));
  // "three" has now been shown for 4000 + 1999 = 5999 ms, one short of the limit, so the end of
  // its pause must not clear it.
  f.page.finish(pauses()[2]);
  f.settle();
  EXPECT_EQ(f.ui->notice.peek(), "three");

  // The toast's button clears it; a new notice shows the toast again.
  f.click_label("Dismiss notification");
  EXPECT_EQ(f.ui->notice.peek(), "");
  f.act([&] { f.ui->notice.set("four"); });
  ASSERT_NE(f.page.by_role("status"), nullptr);
  EXPECT_TRUE(f.page.by_role("status")->has_class("toast"));
}

TEST(FrameChats, DeletingTheLastConversationStartsANewOne) {
  state::Workspace w = one_chat(3, 4, 5);
  Frame f(options([&](FrameOptions& o) { o.stored = stored_text(w); }));
  f.act([&] { overlays::delete_conversation(*f.ui, 3); });
  ASSERT_EQ(f.workspace().chats.size(), 1u);
  // The stored next_id was 5, so the replacement conversation takes that id, and it also becomes
  // the active one.
  EXPECT_EQ(f.workspace().chats[0].id, 5u);
  EXPECT_EQ(f.workspace().active, 5u);
  EXPECT_EQ(f.ui->notice.peek(), kDeletedNotice);
}

TEST(FrameChats, ScrollFollowsTheOpenConversation) {
  Frame f;
  // Keeps only the two scroll labels after a given position, so other scripts caused by the same
  // change, such as a save, do not matter.
  auto scrolls = [&](std::size_t from) {
    std::vector<std::string> out;
    for (const auto& l : f.labels_since(from)) {
      if (l == "scroll_end" || l == "scroll_end_if_near") out.push_back(l);
    }
    return out;
  };
  std::size_t at = f.eval_count();
  // Typing changes the workspace, but neither the open conversation nor its messages, so nothing
  // may scroll.
  f.act([&] { f.ui->set_draft("typing"); });
  EXPECT_TRUE(scrolls(at).empty());
  at = f.eval_count();
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.chats[1].title = "Other"; }); });
  EXPECT_TRUE(scrolls(at).empty());
  at = f.eval_count();
  f.act([&] { f.ui->open(3); });
  // Switching to another conversation uses the unconditional scroll; growth within the open one,
  // tested next, uses the conditional one.
  EXPECT_EQ(scrolls(at), std::vector<std::string>{"scroll_end"});
  at = f.eval_count();
  // A growing last message of the same conversation.
  f.act([&] {
    f.ui->workspace.update([](state::Workspace& w) { w.open_conversation()->messages.back().text = "longer text"; });
  });
  EXPECT_EQ(scrolls(at), std::vector<std::string>{"scroll_end_if_near"});
  at = f.eval_count();
  // A preview send scrolls to the end itself, and the shape change asks again.
  f.act([&] { f.ui->set_draft("new message"); });
  f.act([&] { f.ui->send(); });
  EXPECT_EQ(scrolls(at), (std::vector<std::string>{"scroll_end", "scroll_end_if_near"}));
}

TEST(FrameLayout, RootClass) {
  // The extra classes keep a fixed order however many are set: compact, then macos-window, then
  // sidebar-folded.
  const struct {
    bool compact, mac, folded;
    std::string_view want;
  } cases[] = {
      {false, false, false, "app"},
      {true, false, false, "app compact"},
      {false, false, true, "app sidebar-folded"},
      {true, true, true, "app compact macos-window sidebar-folded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.want));
    EXPECT_EQ(root_class(c.compact, c.mac, c.folded), c.want);
  }
  // The function is checked above by itself; this part checks that the rendered root element
  // follows the state. The expected class has no macos-window, so the mac flag has to be off on
  // the headless page.
  Frame f;
  f.act([&] {
    f.ui->workspace.update([](state::Workspace& w) { w.settings.compact = true; });
    f.ui->sidebar_folded.set(true);
  });
  ASSERT_EQ(f.page.by_class("app").size(), 1u);
  EXPECT_EQ(f.attr(*f.page.by_class("app")[0], "class"), "app compact sidebar-folded");
}

TEST(FrameLayout, TopBarPerPage) {
  const struct {
    Page page;
    std::string_view main_class;
    std::string_view title;  // "" for none
    bool back;
    std::string_view probe;  // an element the page or its actions place
  } cases[] = {
      {Page::kChats, "main-pane chat-pane", "A clearer way to say it", false, ""},
      {Page::kArchive, "main-pane", "", false, ""},
      {Page::kSettings, "main-pane", "Settings", true, ""},
      {Page::kMemory, "main-pane", "Memory", true, "probe-memory-actions"},
      {Page::kSourceBooks, "main-pane", "SourceBooks", true, "probe-sourcebooks-actions"},
  };
  // One frame goes through all the pages in turn, so a title, button or action left over from the
  // page before would fail the next case.
  Frame f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(page_name(c.page)));
    f.act([&] { f.ui->page.set(c.page); });
    const auto& main = f.by_id("main-content");
    EXPECT_EQ(f.attr(main, "class"), c.main_class);
    const auto titles = f.page.by_class("chat-title");
    if (c.title.empty()) {
      EXPECT_TRUE(titles.empty());
    } else {
      ASSERT_EQ(titles.size(), 1u);
      EXPECT_EQ(titles[0]->text_content(), c.title);
    }
    // Reduces the lookup to whether the button exists, which must agree with the table in both
    // directions.
    EXPECT_EQ(f.page.by_label("Back to conversation") != nullptr, c.back);
    if (!c.probe.empty()) {
      const auto* probe = f.page.by_id(c.probe);
      ASSERT_NE(probe, nullptr);
      EXPECT_TRUE(probe->parent->has_class("topbar-actions"));
    }
    // On every page: the sidebar toggle and the new-conversation button.
    EXPECT_TRUE(f.has("sidebar-toggle"));
    EXPECT_NE(f.page.by_label("New conversation"), nullptr);
  }
  // The archive crumb: both buttons lead to the settings page.
  for (const char* how : {"label", "text"}) {
    SCOPED_TRACE(how);
    // Set again on each pass, because the click of the pass before has left the archive.
    f.act([&] { f.ui->page.set(Page::kArchive); });
    ASSERT_FALSE(f.page.by_class("crumb").empty());
    if (std::string_view(how) == "label") f.click_label("Back to settings");
    else f.click_text("Settings");
    EXPECT_EQ(f.ui->page.peek(), Page::kSettings);
  }
  // The loop ended on the settings page, which is one of those with a back button.
  f.click_label("Back to conversation");
  EXPECT_EQ(f.ui->page.peek(), Page::kChats);
  // Memory and SourceBooks pages place their slots.
  f.act([&] { f.ui->page.set(Page::kMemory); });
  EXPECT_TRUE(f.has("probe-memory-browser"));
  f.act([&] { f.ui->page.set(Page::kSourceBooks); });
  EXPECT_TRUE(f.has("probe-sourcebooks"));
  // Changing the page must also remove what the previous page had placed.
  EXPECT_FALSE(f.has("probe-memory-browser"));
}

TEST(FrameLayout, ChatTitleOnlyWithMessages) {
  Frame f;
  // A new conversation has no messages, so the title is left out, while the pane keeps its chat
  // class because the page is still the chats page.
  f.act([&] { f.ui->new_chat(); });
  EXPECT_TRUE(f.page.by_class("chat-title").empty());
  EXPECT_EQ(f.attr(f.by_id("main-content"), "class"), "main-pane chat-pane");
}

TEST(FrameLayout, EscapeDrawerAndToggle) {
  Frame f;
  f.click(f.by_id("sidebar-toggle"));
  EXPECT_TRUE(f.ui->sidebar_open.peek());
  EXPECT_EQ(f.attr(f.by_id("sidebar-toggle"), "aria-expanded"), "true");
  // The last script after opening has to name the search field of the sidebar.
  EXPECT_NE(f.page.evals().back().src.find("chat-search"), std::string::npos);
  EXPECT_EQ(f.attr(f.by_id("conversation-sidebar"), "class"), "sidebar open");
  f.click_label("Close navigation");
  EXPECT_FALSE(f.ui->sidebar_open.peek());
  // The closing control exists only while the drawer is open.
  EXPECT_EQ(f.page.by_label("Close navigation"), nullptr);

  // Drawer and menu are opened together, because a single Escape has to close both.
  f.act([&] {
    f.ui->sidebar_open.set(true);
    f.ui->menu.set(2);
  });
  const auto result = f.page.key(f.by_id("chat-search"), "keydown", "Escape");
  f.settle();
  // The frame reacts to the key without suppressing its default action.
  EXPECT_FALSE(result.prevented);
  EXPECT_FALSE(f.ui->sidebar_open.peek());
  EXPECT_FALSE(f.ui->menu.peek().has_value());
  // Other keys are not even posted.
  EXPECT_EQ(f.page.key(f.by_id("chat-search"), "keydown", "a").posted, 0);
}

TEST(FrameLayout, StylesAndDocumentElements) {
  Frame f;
  const std::string html = f.page.serialize();
  // At least two style elements are required. Their contents are checked below through the
  // functions that supply the text and not in the serialized page.
  const auto first = html.find("<style>");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(html.find("<style>", first + 1), std::string::npos);
  EXPECT_NE(html.find("<meta name=\"color-scheme\" content=\"light dark\"></meta>"), std::string::npos);
  EXPECT_NE(html.find("<title>Ostrel Vovi</title>"), std::string::npos);
  EXPECT_NE(tokens_css().find("--canvas:#FFFFFF"), std::string::npos);
  EXPECT_NE(tokens_css().find(":root[data-theme=\"dark\"]{color-scheme:dark;--canvas:#171717"), std::string::npos);
  EXPECT_NE(stylesheet_css().find("--logo:url(\"data:image/png;base64,iVBORw0KGgo"), std::string::npos);
  EXPECT_NE(stylesheet_css().find(".sidebar.open"), std::string::npos);
  // The login slot sits before the root element.
  const auto* probe = f.page.by_id("probe-login");
  ASSERT_NE(probe, nullptr);
  // Offsets in the serialized page follow document order, so the smaller one belongs to the
  // element that comes first.
  EXPECT_LT(html.find("probe-login"), html.find("class=\"app\""));
}

}  // namespace
}  // namespace ostrel_vovi::app
