// The sidebar, user menu, archive page and dialog host on the headless page.
#include <gtest/gtest.h>

#include <string>

#include "frame_fixture.hpp"
#include "ostrel_vovi/overlays.hpp"
#include "ostrel_vovi/sidebar.hpp"
#include "ostrel_vovi/conversation_actions.hpp"

namespace ostrel_vovi::app {
namespace {

using frame_testing::Frame;
using frame_testing::Node;
using frame_testing::options;

// Builds one conversation for a test's list. A non-empty message becomes a single user message
// with id ten times the conversation's, so chat 4 holds message 40; an empty one leaves the
// message list empty, and a search then has just the title to match.
state::Conversation chat(std::uint64_t id, std::string title, bool pinned = false, std::string memory = "",
                         std::string message = "") {
  state::Conversation c;
  c.id = id;
  c.title = std::move(title);
  c.model = "Balanced";
  c.pinned = pinned;
  c.memory = std::move(memory);
  if (!message.empty()) {
    state::Message m;
    m.id = id * 10;
    m.user = true;
    m.text = message;
    c.messages.push_back(m);
  }
  return c;
}

// Copies the ids out of the listing's row pointers, so that a test can compare order and content
// with a plain list of numbers.
std::vector<std::uint64_t> ids(const sidebar::Listing& l) {
  std::vector<std::uint64_t> out;
  for (const auto* c : l.rows) out.push_back(c->id);
  return out;
}

// Runs one workspace through list_rows with different searches. Pinned rows come first, and inside
// the pinned and the unpinned group the workspace order stays: chats 1, 2, 0, 4, 5 with 2 and 5
// pinned give 2, 5, 1, 0, 4. The pinned number counts the listed pinned rows, not those of the
// whole workspace.
TEST(SidebarListing, Rows) {
  state::Workspace w;
  w.chats = {chat(1, "Garden plans", false, "home"), chat(2, "Tax return", true, "work"),
             chat(0, "Zero", false, ""), chat(4, "Recipes", false, "home", "Bake the BREAD slowly"),
             chat(5, "Old notes", true, "home")};
  // Its title matches both "GARDEN" and "archive", so a listing that let archived conversations
  // through would show a 6 in those two cases.
  state::Conversation archived = chat(6, "Garden archive");
  archived.archived = true;
  w.chats.push_back(archived);
  // several_memories is judged on the rows that pass the search. The text "o" is found in "Old
  // notes", "Zero" and the message "slowly", which leaves 5, 0 and 4; their memories are home,
  // none and home, so the answer is false although the workspace also holds a "work" chat.
  const struct {
    std::string_view name;
    std::string search;
    bool memory_route;
    std::vector<std::uint64_t> want;
    std::size_t pinned;
    bool several;
  } cases[] = {
      {"everything, pinned first", "", false, {2, 5, 1, 0, 4}, 2, true},
      {"memory route hides id 0", "", true, {2, 5, 1, 4}, 2, true},
      {"title match, any case", "GARDEN", false, {1}, 0, false},
      {"message text match", "bread", false, {4}, 0, false},
      {"archived never listed", "archive", false, {}, 0, false},
      {"nothing matches", "zzz", false, {}, 0, false},
      {"one memory only", "o", false, {5, 0, 4}, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto listing = sidebar::list_rows(w, c.search, c.memory_route);
    EXPECT_EQ(ids(listing), c.want);
    EXPECT_EQ(listing.pinned, c.pinned);
    EXPECT_EQ(listing.several_memories, c.several);
  }
}

// The first letters of the first two words, in upper case. "ada lovelace byron" gives AL, the
// third word being dropped; leading and repeated spaces make no empty words; a no-break space
// parts words like a plain one; and upper-casing reaches beyond ASCII, as é becoming É shows.
TEST(SidebarListing, Initials) {
  const struct {
    std::string_view name;
    std::string_view want;
  } cases[] = {
      {"Ada", "A"},          {"ada lovelace byron", "AL"}, {"  grace   hopper ", "GH"},
      {"", ""},              {"   ", ""},                  {"\u00e9lan vital", "\u00c9V"},
      {"x\u00a0y", "XY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(sidebar::initials(c.name), c.want);
  }
}

// Each test gets its own mounted frame, so no search text, open menu or page carries over from one
// test to the next. Changes made through f.act can be read from the page at once, while events
// sent straight through f.page need f.settle() before the page is read.
struct SidebarFixture : ::testing::Test {
  Frame f;
  // Section labels are collected in a first pass and empty texts in a second, so in the result a
  // label stands before an empty text wherever the two are on the page.
  std::vector<std::string> nav_texts() {
    std::vector<std::string> out;
    for (const auto* n : f.page.by_class("nav-section-label")) out.push_back(n->text_content());
    for (const auto* n : f.page.by_class("no-results")) out.push_back(n->text_content());
    return out;
  }
  // Replaces the list and the open conversation in one workspace update, so the sidebar is not
  // rendered with a new list and an old active id.
  void set_chats(std::vector<state::Conversation> chats, std::optional<std::uint64_t> active) {
    f.act([&] {
      f.ui->workspace.update([&](state::Workspace& w) {
        w.chats = chats;
        w.active = active;
      });
    });
  }
};

// The headings depend on three things: a search in progress gives the one heading "Search
// results", a pinned row without a search gives "Pinned" above "Conversations", and an empty list
// without a search has its own text and no heading.
TEST_F(SidebarFixture, LabelsAndEmptyTexts) {
  f.act([&] { f.ui->page.set(Page::kArchive); });  // the chats page would start a conversation
  set_chats({}, std::nullopt);
  EXPECT_EQ(nav_texts(), std::vector<std::string>{"Your conversations appear here."});
  f.act([&] { f.ui->search.set("zzz"); });
  EXPECT_EQ(nav_texts(), (std::vector<std::string>{"Search results", "No conversations found."}));
  f.act([&] { f.ui->search.set(""); });
  set_chats({chat(1, "One"), chat(2, "Two")}, 1);
  EXPECT_EQ(nav_texts(), std::vector<std::string>{"Conversations"});
  set_chats({chat(1, "One"), chat(2, "Two", true)}, 1);
  EXPECT_EQ(nav_texts(), (std::vector<std::string>{"Pinned", "Conversations"}));
  // Both "One" and the pinned "Two" contain an o, yet a single heading is expected: while a search
  // is on, pinned rows get no section of their own.
  f.act([&] { f.ui->search.set("o"); });
  EXPECT_EQ(nav_texts(), std::vector<std::string>{"Search results"});
}

// Badges appear when the listed rows belong to more than one memory, and then just on rows that
// have one. Here home and work make two badges, and "Three", without a memory, stays bare.
TEST_F(SidebarFixture, RowsBadgesAndSelection) {
  set_chats({chat(1, "One", false, "home"), chat(2, "Two", false, "work"), chat(3, "Three")}, 1);
  const auto badges = f.page.by_class("chat-memory-badge");
  ASSERT_EQ(badges.size(), 2u);
  EXPECT_EQ(f.attr(*badges[0], "title"), "Memory: home");
  const auto* open = f.page.by_label("Open One");
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(f.attr(*open, "aria-current"), "page");
  EXPECT_EQ(f.attr(*f.page.by_label("Open Two"), "aria-current"), "false");
  EXPECT_EQ(f.attr(*open->parent, "class"), "chat-row selected");
  // Leaving the chats page separates two marks: aria-current keeps following the workspace's
  // active conversation, while the "selected" class also needs the chats page to be showing.
  f.act([&] { f.ui->page.set(Page::kSettings); });
  open = f.page.by_label("Open One");
  EXPECT_EQ(f.attr(*open, "aria-current"), "page");
  EXPECT_EQ(f.attr(*open->parent, "class"), "chat-row");
  // A click opens the row on the chats page.
  f.click(*f.page.by_label("Open Two"));
  EXPECT_EQ(f.workspace().active, 2u);
  EXPECT_EQ(f.ui->page.peek(), Page::kChats);
  // One memory only: no badges.
  set_chats({chat(1, "One", false, "home"), chat(3, "Three")}, 1);
  EXPECT_TRUE(f.page.by_class("chat-memory-badge").empty());
  // Typing in the search field stores the text unchanged.
  f.page.type_text(f.by_id("chat-search"), "ThR");
  f.settle();
  // The signal keeps the capitals as typed; the case is ignored in the comparison, which is why
  // "ThR" still finds "Three".
  EXPECT_EQ(f.ui->search.peek(), "ThR");
  EXPECT_EQ(f.page.by_label("Open One"), nullptr);
  EXPECT_NE(f.page.by_label("Open Three"), nullptr);
}

// Works on the conversations the frame starts with. The word is in the first message of
// conversation 2 and not in its title, so the row can be found through message text alone.
TEST_F(SidebarFixture, SearchFollowsChangedMessageTexts) {
  f.act([&] { f.ui->search.set("sharpen"); });
  EXPECT_NE(f.page.by_label("Open A clearer way to say it"), nullptr);
  // The matching text changes while the search stays: the row leaves, and comes back.
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.find(2)->messages[0].text = "Help me."; }); });
  // The search signal has not changed here, just the workspace, so the list has to be worked out
  // again on workspace changes too, with the new text instead of a remembered lower-case copy of
  // the old one.
  EXPECT_EQ(f.page.by_label("Open A clearer way to say it"), nullptr);
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.find(2)->messages[0].text = "SHARPEN it"; }); });
  EXPECT_NE(f.page.by_label("Open A clearer way to say it"), nullptr);
}

// A row that a search filters out must not keep the state it had when it was hidden. Rows are
// changed, pinned, replaced and removed while "nan", found in "Banana" alone, hides the others,
// and are then shown again.
TEST_F(SidebarFixture, RowsASearchHidShowTheirCurrentStateWhenItWidens) {
  f.act([&] { f.ui->page.set(Page::kArchive); });
  set_chats({chat(1, "Apple"), chat(2, "Banana"), chat(3, "Cherry")}, 1);
  // Reads the labels in page order, so the comparisons below check the order of the rows as well
  // as their names.
  auto links = [&] {
    std::vector<std::string> out;
    for (const auto* n : f.page.by_class("chat-link")) out.push_back(f.attr(*n, "aria-label"));
    return out;
  };
  f.act([&] { f.ui->search.set("nan"); });
  EXPECT_EQ(links(), std::vector<std::string>{"Open Banana"});
  // While hidden: one renamed, one replaced by another conversation of its id and pinned.
  set_chats({chat(1, "Apricot"), chat(2, "Banana"), chat(3, "Date", true)}, 1);
  f.act([&] { f.ui->search.set(""); });
  // Conversation 3 leads because it was pinned while hidden; 1 and 2 follow in workspace order,
  // the first under its new name.
  EXPECT_EQ(links(), (std::vector<std::string>{"Open Date", "Open Apricot", "Open Banana"}));
  EXPECT_EQ(nav_texts(), (std::vector<std::string>{"Pinned", "Conversations"}));
  // A conversation gone while hidden does not come back.
  f.act([&] { f.ui->search.set("nan"); });
  set_chats({chat(2, "Banana")}, 2);
  f.act([&] { f.ui->search.set(""); });
  EXPECT_EQ(links(), std::vector<std::string>{"Open Banana"});
}

// Lower-casing 2000 texts fills the cache; cutting the list to ten destroys the other 1990, and
// prune must then leave ten entries. An entry therefore must not by itself count as a use of its
// text, or nothing could be dropped.
TEST(SidebarListing, CacheDropsTextsNoMessageHolds) {
  sidebar::LowerCache cache;
  std::vector<state::Text> texts;
  for (int i = 0; i < 2000; ++i) texts.emplace_back("Text " + std::to_string(i));
  // The expected value is built without lower-casing anything: "Text " is five characters long, so
  // substr(5) of "Text 17" is "17", which goes behind a lower-case "text ".
  for (const auto& t : texts) EXPECT_EQ(cache.lower(t), "text " + t.str().substr(5));
  texts.resize(10);
  cache.prune();
  EXPECT_EQ(cache.size(), 10u);
}

// The menu signal holds the id of the row whose menu is open, or nothing, so at most one row menu
// can be open. The steps build on each other: menus, pins and dialogs left by one step are the
// start of the next.
TEST_F(SidebarFixture, RowMenuKeysAndItems) {
  f.click(f.by_id("chat-actions-2"));
  ASSERT_EQ(f.ui->menu.peek(), 2u);
  EXPECT_EQ(f.attr(f.by_id("chat-actions-2"), "aria-expanded"), "true");
  ASSERT_TRUE(f.has("menu-2"));
  // Looks through all scripts sent so far, since the focus script need not be the last one. The
  // quotes around the id are part of the search, so a script for a "menu-20" would not pass for
  // "menu-2".
  bool focused = false;
  for (const auto& e : f.page.evals()) {
    if (e.label == "focus_menu" && e.src.find("\"menu-2\"") != std::string::npos) focused = true;
  }
  EXPECT_TRUE(focused);
  // A second row's menu closes the first.
  f.click(f.by_id("chat-actions-3"));
  EXPECT_EQ(f.ui->menu.peek(), 3u);
  EXPECT_FALSE(f.has("menu-2"));
  const Node* item = f.page.by_id("menu-3")->children[0];
  for (const char* key : {"ArrowDown", "ArrowUp"}) {
    SCOPED_TRACE(key);
    // Remembers how many scripts were sent before the key, so that labels_since(at) and
    // evals()[at] speak of what this key caused and not of earlier steps.
    const std::size_t at = f.eval_count();
    const auto r = f.page.key(*item, "keydown", key);
    f.settle();
    // The arrow's default action is held back, but the event goes on to outer elements. The step
    // is written into the script as a number, which gives "(i+1+" for down and "(i+-1+" for up.
    EXPECT_TRUE(r.prevented);
    EXPECT_FALSE(r.stopped);
    ASSERT_EQ(f.labels_since(at), std::vector<std::string>{"menu_step"});
    EXPECT_NE(f.page.evals()[at].src.find(std::string_view(key) == "ArrowDown" ? "(i+1+" : "(i+-1+"),
              std::string::npos);
  }
  const std::size_t at = f.eval_count();
  const auto r = f.page.key(*item, "keydown", "Escape");
  f.settle();
  EXPECT_TRUE(r.prevented);
  // Escape is stopped as well as prevented, so the same key press does not also reach a handler
  // further out. Focus then goes back to the button that opened the menu, since the focused item
  // is gone.
  EXPECT_TRUE(r.stopped);
  EXPECT_FALSE(f.ui->menu.peek().has_value());
  ASSERT_EQ(f.labels_since(at), std::vector<std::string>{"focus"});
  EXPECT_NE(f.page.evals()[at].src.find("\"chat-actions-3\""), std::string::npos);

  // busy disables every item.
  f.act([&] {
    f.ui->menu.set(2);
    f.ui->busy.set(true);
  });
  const Node* menu = f.page.by_id("menu-2");
  ASSERT_NE(menu, nullptr);
  // Checked before the loop, which would pass without testing anything on an empty menu.
  ASSERT_EQ(menu->children.size(), 4u);
  for (const Node* b : menu->children) {
    EXPECT_NE(b->attr("disabled"), nullptr);
    EXPECT_EQ(f.attr(*b, "role"), "menuitem");
  }
  // The menu of row 2 stayed open while busy was set, so the click on "Pin" below lands in it
  // without opening it again.
  f.act([&] { f.ui->busy.set(false); });

  // Pin, archive, rename and delete from the menu.
  f.click_text("Pin");
  EXPECT_TRUE(f.workspace().find(2)->pinned);
  EXPECT_FALSE(f.ui->menu.peek().has_value());
  f.click(f.by_id("chat-actions-2"));
  // The item's text follows the pinned flag that the earlier click set, so the same entry now
  // offers the opposite.
  EXPECT_NE(f.page.by_text("Unpin"), nullptr);
  f.click_text("Rename");
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::Rename{2}));
  EXPECT_FALSE(f.ui->menu.peek().has_value());
  EXPECT_EQ(f.page.evals().back().label, "open_dialog");
  // The rename dialog is still set at this point. The headless page lets clicks through to the
  // sidebar regardless, and the new dialog value replaces the old one.
  f.click(f.by_id("chat-actions-4"));
  f.click_text("Delete\u2026");
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::Delete{4}));
  f.click(f.by_id("chat-actions-3"));
  // Taken by its place, the third of the four items, rather than by its text; changing the order
  // of the menu's items means changing this index.
  f.click(*f.by_id("menu-3").children[2]);
  EXPECT_TRUE(f.workspace().find(3)->archived);
  EXPECT_EQ(f.page.by_label("Open Make the code readable"), nullptr);
  // The scrim closes an open menu.
  f.click(f.by_id("chat-actions-5"));
  f.click_label("Close conversation menu");
  EXPECT_FALSE(f.ui->menu.peek().has_value());
}

// Unlike a row menu, which is absent from the page while closed, this menu stays in the page and
// opens by its class and aria attributes. That is why its items can be looked up before it is
// opened.
TEST(UserMenu, PlacesAndKeys) {
  {
    Frame f;
    const Node& menu = f.by_id("user-menu");
    EXPECT_EQ(f.attr(menu, "aria-hidden"), "true");
    EXPECT_EQ(f.attr(f.by_id("user-menu-button"), "aria-expanded"), "false");
    // No memory route and no SourceBooks: the menu starts with Settings.
    EXPECT_TRUE(f.page.by_class("user-menu-divider").empty());
    EXPECT_FALSE(f.has("memory-place"));
    EXPECT_FALSE(f.has("sourcebooks-place"));
    EXPECT_EQ(f.by_id("user-menu").children[0]->children[0], f.page.by_id("settings-button"));
    EXPECT_EQ(f.page.by_class("avatar")[0]->text_content(), "Y");
    // Arrow keys do nothing while closed.
    EXPECT_EQ(f.page.key(f.by_id("user-menu-button"), "keydown", "ArrowDown").posted, 0);

    f.click(f.by_id("user-menu-button"));
    EXPECT_EQ(f.attr(f.by_id("user-menu"), "class"), "user-menu open");
    EXPECT_EQ(f.page.evals().back().label, "focus_menu");
    const auto r = f.page.key(f.by_id("settings-button"), "keydown", "ArrowDown");
    f.settle();
    EXPECT_TRUE(r.prevented);
    EXPECT_EQ(f.page.evals().back().label, "menu_step");
    const auto esc = f.page.key(f.by_id("settings-button"), "keydown", "Escape");
    f.settle();
    EXPECT_TRUE(esc.prevented);
    EXPECT_TRUE(esc.stopped);
    EXPECT_EQ(f.attr(f.by_id("user-menu"), "class"), "user-menu");
    EXPECT_NE(f.page.evals().back().src.find("\"user-menu-button\""), std::string::npos);

    // Settings: the only active item while on the settings page.
    f.click(f.by_id("user-menu-button"));
    // Opened first, so that finding it closed after the click shows that choosing a page closes
    // the sidebar.
    f.act([&] { f.ui->sidebar_open.set(true); });
    f.click(f.by_id("settings-button"));
    EXPECT_EQ(f.ui->page.peek(), Page::kSettings);
    EXPECT_FALSE(f.ui->sidebar_open.peek());
    std::vector<const Node*> active;
    for (const Node* n : f.page.by_class("active")) {
      if (!n->has_class("place-row")) active.push_back(n);  // the settings page's own tabs aside
    }
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0], f.page.by_id("settings-button"));
    f.click(f.by_id("user-menu-button"));
    f.click_text("Archive");
    EXPECT_EQ(f.ui->page.peek(), Page::kArchive);
    f.click(f.by_id("user-menu-button"));
    f.click_text("Keyboard shortcuts");
    EXPECT_EQ(f.ui->modal.peek(), Modal(modal::Shortcuts{}));
    EXPECT_EQ(f.attr(f.by_id("user-menu"), "class"), "user-menu");
    EXPECT_TRUE(f.by_id("user-menu").children.back()->children.back()->has_class("user-menu-item"));
  }
  // An absent count means no SourceBooks place at all, while a count of zero shows the place
  // without a number. text_content joins label and count without a space, so three reads
  // "SourceBooks3".
  const struct {
    std::string_view name;
    std::optional<std::uint64_t> count;
    bool memory;
    bool memory_place;
    std::string books;  // "<none>" when the place is absent
  } cases[] = {
      {"zero SourceBooks", 0, false, false, "SourceBooks"},
      {"three SourceBooks", 3, false, false, "SourceBooks3"},
      {"memory route only", std::nullopt, true, true, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The count has to be in the options before the frame is built, whereas the memory connection
    // below is set on the running page and its place appears through the signal.
    Frame f(options([&](frame_testing::FrameOptions& o) { o.sourcebooks = c.count; }));
    if (c.memory) f.act([&] { f.ui->memory.set(frame_testing::fake_connection()); });
    EXPECT_EQ(f.has("memory-place"), c.memory_place);
    const Node* books = f.page.by_id("sourcebooks-place");
    EXPECT_EQ(books != nullptr ? books->text_content() : "<none>", c.books);
    // In these cases one of the two places is present, and that is enough for a single divider;
    // the frame above, with neither, has none.
    EXPECT_EQ(f.page.by_class("user-menu-divider").size(), 1u);
    if (c.memory_place) {
      f.click(f.by_id("memory-place"));
      EXPECT_EQ(f.ui->page.peek(), Page::kMemory);
      EXPECT_EQ(f.attr(f.by_id("memory-place"), "class"), "user-menu-item active");
    }
  }
}

// Conversations are flagged in the order 5, 3, 4 but listed as 3, 4, 5: archived is a plain flag,
// so the order in which it was set leaves no trace in the page.
TEST(Archive, RowsAndActions) {
  Frame f;
  f.act([&] { f.ui->page.set(Page::kArchive); });
  EXPECT_NE(f.page.by_text("Nothing archived"), nullptr);
  f.act([&] {
    f.ui->workspace.update([](state::Workspace& w) {
      w.find(5)->archived = true;
      w.find(3)->archived = true;
      // Leaves one message in this conversation, so that its count differs from the other two rows
      // and a mixed-up row would be noticed.
      w.find(4)->messages.resize(1);
      w.find(4)->archived = true;
    });
  });
  std::vector<std::string> titles, counts;
  for (const auto* row : f.page.by_class("archive-row")) {
    // Relies on the row's layout: child 1 holds the title and then the count, and child 2, clicked
    // further down, is the button that restores the conversation.
    titles.push_back(row->children[1]->children[0]->text_content());
    counts.push_back(row->children[1]->children[1]->text_content());
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Make the code readable", "Exploring a visual direction",
                                              "Notes for a quieter morning"}));
  EXPECT_EQ(counts, (std::vector<std::string>{"2 messages", "1 messages", "2 messages"}));
  f.click_label("Delete Make the code readable");
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::Delete{3}));
  // The delete button just asks, so the dialog is closed again and conversation 3 remains archived
  // for the next step.
  f.act([&] { f.ui->dismiss(); });
  // Row 1 is conversation 4. Restoring it clears the flag, makes it the open conversation and
  // leaves the archive for the chats page.
  f.click(*f.page.by_class("archive-row")[1]->children[2]);
  EXPECT_FALSE(f.workspace().find(4)->archived);
  EXPECT_EQ(f.workspace().active, 4u);
  EXPECT_EQ(f.ui->page.peek(), Page::kChats);
}

TEST(Archive, PreviewArchiveAndPinEdges) {
  Frame f;
  f.act([&] { f.ui->menu.set(3); });
  f.act([&] { conversation_actions::archive(*f.ui, 3, true); });
  EXPECT_EQ(f.workspace().active, 2u);  // another conversation stays open
  // Now the open conversation itself is archived. The check accepts either no open conversation or
  // a different one, but not 2 staying open.
  f.act([&] { conversation_actions::archive(*f.ui, 2, true); });
  EXPECT_FALSE(f.workspace().open_conversation() != nullptr && f.workspace().open_conversation()->id == 2);
  f.act([&] { f.ui->menu.set(9); });
  // Kept as a value of its own, so that the comparison below is between the state before and the
  // state after. An unknown id changes nothing in the workspace, yet the open menu still closes.
  const state::Workspace before = f.workspace();
  f.act([&] { conversation_actions::pin(*f.ui, 77, true); });
  EXPECT_EQ(f.workspace(), before);
  EXPECT_FALSE(f.ui->menu.peek().has_value());
}

// One dialog element serves all modals, and changes its class, label and content with the modal
// value. With no modal it remains in the page with the base class and the shortcuts label. An
// empty probe means that no element of the content is looked up.
TEST(DialogHost, ClassesAndLabels) {
  const struct {
    Modal modal;
    std::string_view cls;
    std::string_view label;
    std::string_view probe;
  } cases[] = {
      {modal::None{}, "app-dialog", "Keyboard shortcuts", ""},
      {modal::Folder{2}, "app-dialog", "Working folder", "working-folder-path"},
      {modal::Rename{2}, "app-dialog", "Rename conversation", "conversation-name"},
      {modal::Delete{2}, "app-dialog", "Delete conversation", ""},
      {modal::Shortcuts{}, "app-dialog", "Keyboard shortcuts", ""},
      {modal::Tools{}, "app-dialog tools-app-dialog", "Tools & Connections", ""},
      {modal::Media{{{"/assets/study-01.png", "One"}}, 0}, "app-dialog media-dialog", "Image viewer", "viewer-caption"},
      {modal::RenameMemory{"m1"}, "app-dialog", "Rename memory", "probe-rename-memory"},
      {modal::ForgetMemory{"m1"}, "app-dialog", "Forget memory", "probe-forget-memory"},
      {modal::AbsorbMemory{"m1"}, "app-dialog", "Absorb memory", "probe-absorb-memory"},
  };
  // The frame is shared by all cases, so each dialog takes over directly from the one before it,
  // without a closed state in between.
  Frame f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label));
    f.act([&] { f.ui->modal.set(c.modal); });
    const Node& dialog = f.by_id("app-dialog");
    EXPECT_EQ(dialog.tag, "dialog");
    EXPECT_EQ(f.attr(dialog, "class"), c.cls);
    EXPECT_EQ(f.attr(dialog, "aria-label"), c.label);
    if (c.probe.empty()) continue;
    const Node* probe = f.page.by_id(c.probe);
    ASSERT_NE(probe, nullptr);
  }
  // Escape in the dialog dismisses it (default prevented).
  const auto r = f.page.key(f.by_id("app-dialog"), "keydown", "Escape");
  f.settle();
  EXPECT_TRUE(r.prevented);
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::None{}));
  EXPECT_TRUE(f.by_id("app-dialog").children.empty());
}

// Stepping wraps at both ends: in a list of three, 0 with -1 gives 2, and 2 with +1 gives 0. An
// empty list has no index to wrap to and stays as it is, and a modal that is not the viewer is
// left alone.
TEST(DialogHost, StepMedia) {
  const std::vector<std::pair<std::string, std::string>> three = {{"a.png", "A"}, {"b.png", "B"}, {"c.png", "C"}};
  const struct {
    std::string_view name;
    Modal start;
    std::int64_t step;
    Modal want;
  } cases[] = {
      {"back from the first", modal::Media{three, 0}, -1, modal::Media{three, 2}},
      {"on from the first", modal::Media{three, 0}, 1, modal::Media{three, 1}},
      {"on from the last", modal::Media{three, 2}, 1, modal::Media{three, 0}},
      {"empty list", modal::Media{{}, 0}, 1, modal::Media{{}, 0}},
      {"another dialog", modal::Shortcuts{}, 1, modal::Shortcuts{}},
  };
  Frame f;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    f.act([&] { f.ui->modal.set(c.start); });
    f.act([&] { overlays::step_media(*f.ui, c.step); });
    EXPECT_EQ(f.ui->modal.peek(), c.want);
  }
  // The viewer: counter, arrows and keys; one image has no navigation; a bad index shows nothing.
  f.act([&] { f.ui->modal.set(modal::Media{three, 0}); });
  // The counter starts at one while the index starts at zero: index 0 reads "1 / 3", and the step
  // back to index 2 reads "3 / 3".
  EXPECT_NE(f.page.by_text("1 / 3"), nullptr);
  f.click_label("Previous image");
  EXPECT_NE(f.page.by_text("3 / 3"), nullptr);
  EXPECT_EQ(f.by_id("viewer-caption").text_content(), "C");
  f.page.key(f.by_id("app-dialog"), "keydown", "ArrowRight");
  f.settle();
  EXPECT_EQ(f.by_id("viewer-caption").text_content(), "A");
  f.act([&] { f.ui->modal.set(modal::Media{{{"a.png", "A"}}, 0}); });
  EXPECT_TRUE(f.page.by_class("viewer-navigation").empty());
  // Index 7 lies outside the three images. The viewer is still rendered, with an empty caption and
  // an empty address, instead of reading past the end of the list.
  f.act([&] { f.ui->modal.set(modal::Media{three, 7}); });
  EXPECT_EQ(f.by_id("viewer-caption").text_content(), "");
  EXPECT_EQ(f.attr(*f.page.by_class("viewer-image")[0], "src"), "");
}

// The words "this conversation" stand in for a conversation that cannot be found. One that exists
// with an empty title gets empty quotation marks instead, so the two cases must be told apart by
// the lookup and not by the title.
TEST(DialogHost, DeleteHeadings) {
  const struct {
    std::string_view name;
    std::uint64_t id;
    std::string title;
    std::string_view want;
  } cases[] = {
      {"known", 3, "Make the code readable", "Delete \u201CMake the code readable\u201D?"},
      {"unknown id", 77, "", "Delete \u201Cthis conversation\u201D?"},
      {"empty title", 4, "", "Delete \u201C\u201D?"},
  };
  Frame f;
  f.act([&] { f.ui->workspace.update([](state::Workspace& w) { w.find(4)->title.clear(); }); });
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    f.act([&] { f.ui->modal.set(modal::Delete{c.id}); });
    const Node* h2 = f.page.by_text(c.want);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(h2->tag, "h2");
  }
  // "Archive instead" archives and closes; "Delete conversation" removes and tells.
  f.act([&] { f.ui->open_dialog(modal::Delete{3}); });
  f.click_text("Archive instead");
  EXPECT_TRUE(f.workspace().find(3)->archived);
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::None{}));
  f.act([&] { f.ui->open_dialog(modal::Delete{5}); });
  f.click_text("Delete conversation");
  EXPECT_EQ(f.workspace().find(5), nullptr);
  EXPECT_EQ(f.ui->notice.peek(), kDeletedNotice);
}

// The form belongs to the conversation it was opened for. If the same form were reused when the
// target changes from 4 to 5, the field would still show "typed"; coming back to 4 shows the
// stored title, so the draft is gone as well.
TEST(DialogHost, RenameFormsAreKeyedByTarget) {
  Frame f;
  auto field = [&] { return f.by_id("conversation-name").value.value_or(""); };
  f.act([&] { f.ui->open_dialog(modal::Rename{4}); });
  EXPECT_EQ(field(), "Exploring a visual direction");
  f.page.type_text(f.by_id("conversation-name"), "typed");
  f.settle();
  f.act([&] { f.ui->modal.set(modal::Rename{5}); });
  EXPECT_EQ(field(), "Notes for a quieter morning");
  f.act([&] { f.ui->modal.set(modal::Rename{4}); });
  EXPECT_EQ(field(), "Exploring a visual direction");

  // Spaces only keep Save disabled; a long name keeps 80 characters.
  const Node* save = f.page.by_text("Save");
  f.page.type_text(f.by_id("conversation-name"), "   ");
  f.settle();
  save = f.page.by_text("Save");
  ASSERT_NE(save, nullptr);
  EXPECT_NE(save->attr("disabled"), nullptr);
  // The name is trimmed before it is cut: 2 + 85 + 2 characters become 85 and then 80. Cutting
  // first would keep the two leading spaces and leave 78 letters.
  const std::string long_name = "  " + std::string(85, 'n') + "  ";
  f.page.type_text(f.by_id("conversation-name"), long_name);
  f.settle();
  EXPECT_EQ(f.page.by_text("Save")->attr("disabled"), nullptr);
  const Node* form = f.by_id("conversation-name").parent;
  const auto submitted = f.page.dispatch(*form, "submit");
  f.settle();
  // The browser's own form submission would load a new page in place of the app, so the handler
  // has to prevent it.
  EXPECT_TRUE(submitted.prevented);
  EXPECT_EQ(f.workspace().find(4)->title, std::string(80, 'n'));
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::None{}));
  // An unknown id leaves the form open.
  f.act([&] { f.ui->open_dialog(modal::Rename{77}); });
  // A non-blank name, so that the missing conversation is the reason the form stays open and not
  // an empty field.
  f.page.type_text(f.by_id("conversation-name"), "x");
  f.settle();
  f.page.dispatch(*f.by_id("conversation-name").parent, "submit");
  f.settle();
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::Rename{77}));
}

TEST(DialogHost, FolderForm) {
  Frame f;
  // The folder can be set on a conversation without messages, so a new one is made first; it gets
  // id 100, which the steps below use. The path is stored without the spaces around it.
  f.act([&] { f.ui->new_chat(); });
  f.act([&] { f.ui->open_dialog(modal::Folder{100}); });
  EXPECT_EQ(f.page.by_class("field-help")[0]->text_content(),
            "UI preview: the folder choice is saved locally. No files are read and no folder access is granted.");
  f.page.type_text(f.by_id("working-folder-path"), "  /home/me/project ");
  f.settle();
  f.page.dispatch(*f.by_id("working-folder-path").parent, "submit");
  f.settle();
  EXPECT_EQ(f.workspace().find(100)->working_folder, "/home/me/project");
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::None{}));

  // Reopened: the stored folder; "No folder" then "Use folder" saves no folder.
  f.act([&] { f.ui->open_dialog(modal::Folder{100}); });
  EXPECT_EQ(f.by_id("working-folder-path").value.value_or(""), "/home/me/project");
  f.click_text("No folder");
  // The button empties the field by a script. The stored folder is checked after the form is
  // submitted, and then it is absent rather than an empty string.
  EXPECT_NE(f.page.evals().back().src.find("field.value=\"\""), std::string::npos);
  f.page.dispatch(*f.by_id("working-folder-path").parent, "submit");
  f.settle();
  EXPECT_FALSE(f.workspace().find(100)->working_folder.has_value());

  // Browse: the click is prevented and the native chooser's path fills the field.
  f.chosen_folders = {"/srv/data"};
  f.act([&] { f.ui->open_dialog(modal::Folder{100}); });
  const Node* browse = f.page.by_label("Browse folders");
  ASSERT_NE(browse, nullptr);
  EXPECT_EQ(browse->tag, "input");
  // Sent through f.page to get at the event's result, which shows whether the input's own action
  // was held back. The chosen path reaches the field by a script, and submitting stores it without
  // anything having been typed.
  const auto r = f.page.click(*browse);
  f.settle();
  EXPECT_TRUE(r.prevented);
  EXPECT_EQ(f.page.evals().back().label, "set_field");
  EXPECT_NE(f.page.evals().back().src.find("\"/srv/data\""), std::string::npos);
  f.page.dispatch(*f.by_id("working-folder-path").parent, "submit");
  f.settle();
  EXPECT_EQ(f.workspace().find(100)->working_folder, "/srv/data");

  // A conversation with messages keeps the form open.
  f.act([&] { f.ui->open_dialog(modal::Folder{2}); });
  f.page.type_text(f.by_id("working-folder-path"), "/x");
  f.settle();
  f.page.dispatch(*f.by_id("working-folder-path").parent, "submit");
  f.settle();
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::Folder{2}));
}

// With an access profile set, the folder goes to a native session. Ids count from one and list
// entries from zero: with two entries, id 3 means entry 2 and makes no call, and id 2 means entry
// 1. Id 0 must not wrap round to a huge index; it still reaches an entry. The "null" in the
// recorded calls is the empty session pointer.
TEST(DialogHost, SaveFolderOnTheNativeRoute) {
  Frame f;
  f.act([&] {
    f.ui->access.set(frame_testing::fake_access());
    f.ui->sessions.set({nullptr, nullptr});
  });
  f.act([&] { overlays::save_folder(*f.ui, 3, "/a"); });  // no entry 2
  f.act([&] { overlays::save_folder(*f.ui, 2, "/b"); });
  f.act([&] { overlays::save_folder(*f.ui, 0, "/c"); });
  EXPECT_EQ(f.native->calls, (std::vector<std::string>{"folder null /b", "folder null /c"}));
}

// Each row's text is its description and its keys run together, so "SettingsCtrl," ends in the
// comma key. The comparison also fixes the order of the rows.
TEST(DialogHost, ShortcutList) {
  Frame f;
  f.act([&] { f.ui->open_dialog(modal::Shortcuts{}); });
  std::vector<std::string> rows;
  for (const auto* row : f.page.by_class("shortcut-list")[0]->children) rows.push_back(row->text_content());
  EXPECT_EQ(rows, (std::vector<std::string>{"Search conversationsCtrlK", "New conversationCtrlShiftN", "SettingsCtrl,",
                                            "Send messageEnter", "New lineShiftEnter", "Close dialog or menuEsc"}));
  f.click_label("Close dialog");
  EXPECT_EQ(f.ui->modal.peek(), Modal(modal::None{}));
}

}  // namespace
}  // namespace ostrel_vovi::app
