/*
 * Builds the chat sidebar and the user menu at its foot as trees of virtual nodes. On each render
 * Sidebar reads its state from app::Ui, asks list_rows for pointers to the conversations that pass
 * the search, and makes one node per conversation, reusing the node kept from an earlier render
 * when the values it was built from are unchanged. Lower-cased message text is kept between
 * renders as well, so a search does not convert it again on each keystroke. Event handlers set
 * signals, call actions or move focus. UserMenu keeps its own open flag.
 */
#include "ostrel_vovi/sidebar.hpp"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <platform/text/utf8.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/conversation_actions.hpp"
#include "ostrel_vovi/icons.hpp"

namespace ostrel_vovi::sidebar {

namespace {

using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::VNode;

// Does no case folding itself: both arguments must already be lower-cased, or a match is missed.
bool contains(const std::string& haystack_lower, std::string_view needle_lower) {
  return haystack_lower.find(needle_lower) != std::string::npos;
}

// The title is tried before the messages because it is short and the first hit ends the search.
// lowered is a scratch buffer owned by the caller, cleared here and reused so that each title does
// not need a new string. Without a cache every message is lower-cased into a temporary instead.
bool matches(const state::Conversation& c, std::string_view query, LowerCache* cache, std::string& lowered) {
  if (query.empty()) return true;
  lowered.clear();
  platform::text::append_lower(lowered, c.title);
  if (contains(lowered, query)) return true;
  for (const auto& m : c.messages) {
    if (cache != nullptr ? contains(cache->lower(m.text), query)
                         : contains(platform::text::to_lower(m.text.str()), query)) {
      return true;
    }
  }
  return false;
}

// Arrow keys step through a menu's items; Escape closes it.
EventRules menu_key_rules() {
  EventRules rules;
  rules.prevent = {Match().key("ArrowDown"), Match().key("ArrowUp"), Match().key("Escape")};
  rules.stop = {Match().key("Escape")};
  // These are the three keys that both keydown handlers below test for, so a key added to a
  // handler has to be added to these rules too.
  rules.only = {Match().key("ArrowDown"), Match().key("ArrowUp"), Match().key("Escape")};
  return rules;
}

// An empty cls leaves the class attribute off altogether. The click handler is attached even when
// disabled is set; only the attribute marks the item as unavailable.
VNode menu_item(std::string icon, std::string text, bool disabled, platform::reactive::Handler click,
                std::string cls = "") {
  auto item = el("button");
  if (!cls.empty()) item.attr("class", std::move(cls));
  item.attr("type", "button").attr("role", "menuitem").attr_if(disabled, "disabled");
  item.on("click", std::move(click)).child(icons::icon(std::move(icon))).child(el("span").text(text));
  return item;
}

}  // namespace

// Entries are keyed by the address of the shared string, not by its content. Each entry also holds
// a shared pointer to that string, which keeps the address from being reused for different text
// while the entry exists.
const std::string& LowerCache::lower(const state::Text& text) {
  auto [it, added] = entries_.try_emplace(text.shared().get());
  if (added) {
    it->second.text = text.shared();
    it->second.lower = platform::text::to_lower(text.str());
    ++added_;
  }
  return it->second.lower;
}

void LowerCache::prune() {
  // Sweeps only when enough has been added since the last sweep: 1024 entries, or at least half of
  // the map. With 3000 entries and 10 new ones it returns at once; with 100 entries and 50 new
  // ones, 50 * 2 is not below 100, so it sweeps. This spreads the cost of walking the map over
  // many renders.
  if (added_ < 1024 && added_ * 2 < entries_.size()) return;
  added_ = 0;
  // A use count of 1 means the cache holds the last reference, so no message shows this text any
  // more.
  std::erase_if(entries_, [](const auto& kv) { return kv.second.text.use_count() == 1; });
}

// The rows are pointers into workspace.chats, so the listing is valid only until that vector, or
// the workspace, changes. A null cache is allowed and gives the same rows, just more slowly.
Listing list_rows(const state::Workspace& workspace, std::string_view search, bool memory_route, LowerCache* cache) {
  const std::string query = platform::text::to_lower(search);
  Listing out;
  out.rows.reserve(workspace.chats.size());
  std::string lowered;  // each title lower-cased in turn, into one buffer
  for (const auto& c : workspace.chats) {
    if (c.archived) continue;
    if (memory_route && c.id == 0) continue;
    if (!matches(c, query, cache, lowered)) continue;
    out.rows.push_back(&c);
  }
  // Moves pinned conversations to the front and keeps the workspace order within both groups.
  // Sidebar::render relies on this when it uses the pinned count as the index of the first
  // unpinned row.
  std::stable_partition(out.rows.begin(), out.rows.end(), [](const state::Conversation* c) { return c->pinned; });
  // Two distinct labels are enough to know there are several.
  const std::string* label = nullptr;
  for (const auto* c : out.rows) {
    if (c->pinned) ++out.pinned;
    if (c->memory.empty()) continue;
    // Remembers the first non-empty label and compares the later ones with it: "a", "", "a" leaves
    // the flag false, while "a", "", "b" sets it. Only listed rows count, so a search can make the
    // badges disappear.
    if (label == nullptr) label = &c->memory;
    else if (*label != c->memory) out.several_memories = true;
  }
  return out;
}

// Takes the first character of each of the first two words, upper-cased: "north wind trading"
// gives "NW", and the loop ends before the third word. Stepping by decoded length keeps a
// multi-byte character whole. An empty or all-whitespace name gives an empty string.
std::string initials(std::string_view name) {
  std::string out;
  int words = 0;
  std::size_t at = 0;
  bool in_word = false;
  while (at < name.size() && words < 2) {
    const auto d = platform::text::decode_at(name, at);
    const std::string_view ch = name.substr(at, d.length);
    if (platform::text::is_whitespace(d.code_point)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
      out += platform::text::to_upper(ch);
    }
    at += d.length;
  }
  return out;
}

// shared_ui_ is a copy of ui_, and members are initialised in the order the class declares them,
// so ui_ has to be declared first. Row handlers capture the shared pointer instead of a whole Ui
// each.
Sidebar::Sidebar(platform::reactive::Scope& scope)
    : ui_(app::ui_of(scope)), shared_ui_(std::make_shared<const app::Ui>(ui_)) {}

VNode Sidebar::render(const platform::reactive::NoProps&) {
  const app::Ui ui = ui_;
  const bool memory_route = static_cast<bool>(ui.memory.get());
  const std::string search = ui.search.get();
  const bool on_chats = ui.page.get() == app::Page::kChats;
  const bool open = ui.sidebar_open.get();
  const std::optional<std::uint64_t> menu = ui.menu.get();
  const bool busy = ui.busy.get();
  const state::Workspace& workspace = ui.workspace.get();
  const Listing listing = list_rows(workspace, search, memory_route, &lower_);
  // Runs after the listing, so text that was just searched is already cached; it survives the
  // sweep because its message still holds it.
  lower_.prune();

  auto top = el("div");
  top.attr("class", "sidebar-top")
      .child(el("div")
                 .attr("class", "sidebar-brand")
                 .child(el("span").attr("class", "brand-mark").attr("aria-hidden", "true"))
                 .child(el("span").text("Ostrel Vovi")))
      .child(el("button")
                 .attr("class", "icon-button")
                 .attr("id", "new-chat")
                 .attr("type", "button")
                 .attr("title", "New chat")
                 .attr("aria-label", "New chat")
                 .on("click", [ui](const Event&) { ui.new_chat(); })
                 .child(icons::icon("new")))
      .child(el("button")
                 .attr("class", "icon-button close-drawer")
                 .attr("type", "button")
                 .attr("aria-label", "Close sidebar")
                 .on("click", [ui](const Event&) { ui.sidebar_open.set(false); })
                 .child(icons::icon("close")));

  auto search_field = el("label");
  search_field.attr("class", "search")
      .child(icons::icon("search"))
      .child(el("input")
                 .attr("id", "chat-search")
                 .attr("name", "search")
                 .attr("type", "search")
                 .attr("placeholder", "Search")
                 .attr("aria-label", "Search conversations")
                 .initial_value(search)
                 .on("input", [ui](const Event& e) { ui.search.set(std::string(e.value())); }))
      .child(el("span").attr("class", "search-key").text("Ctrl K"));

  auto nav = el("nav");
  nav.attr("class", "chat-navigation").attr("aria-label", "Chats");
  if (!search.empty()) nav.child(el("div").attr("class", "nav-section-label").text("Search results"));
  if (listing.rows.empty()) {
    nav.child(el("p").attr("class", "no-results").text(search.empty() ? "Your conversations appear here."
                                                                        : "No conversations found."));
  }
  std::vector<VNode> listed;
  listed.reserve(listing.rows.size());
  for (std::size_t i = 0; i < listing.rows.size(); ++i) {
    const state::Conversation& c = *listing.rows[i];
    const std::uint64_t id = c.id;
    // The Pin menu item captures this value and sends its opposite. The capture stays current
    // because a change of pinned makes the row get built again.
    const bool pinned = c.pinned;
    // The headings belong to rows rather than to the list. With 2 pinned rows out of 5, "Pinned"
    // goes with row 0 and "Conversations" with row 2; with none pinned, "Conversations" goes with
    // row 0; with all pinned, no index reaches the count and it is left out. A search turns both
    // off.
    const bool pinned_label = search.empty() && i == 0 && pinned;
    const bool conversations_label = search.empty() && i == listing.pinned;
    const bool active = workspace.active == id;
    const bool menu_open = menu == id;
    // A view into the conversation, enough for comparing; the cached Row keeps its own string
    // copy, since it outlives this render.
    const std::string_view badge =
        listing.several_memories && !c.memory.empty() ? std::string_view(c.memory) : std::string_view();
    auto [slot, added] = rows_.try_emplace(id);
    Row& cached = slot->second;
    // Every value that shapes the row must be compared here and stored in the Row below, otherwise
    // a stale node would be shown after that value changes. The added test is needed because a new
    // slot holds a default Row with no built node, whatever its fields compare to.
    if (!added && cached.title == c.title && cached.badge == badge && cached.pinned == pinned &&
        cached.pinned_label == pinned_label && cached.conversations_label == conversations_label &&
        cached.active == active && cached.selected == (active && on_chats) && cached.menu_open == menu_open &&
        cached.busy == busy) {
      listed.push_back(cached.node);
      continue;
    }
    const std::string ids = std::to_string(id);
    std::vector<VNode> group;
    if (pinned_label) group.push_back(el("div").attr("class", "nav-section-label").text("Pinned"));
    if (conversations_label) group.push_back(el("div").attr("class", "nav-section-label").text("Conversations"));
    auto link = el("button");
    link.attr("class", "chat-link")
        .attr("type", "button")
        .attr("aria-label", "Open " + c.title)
        .attr("aria-current", active ? "page" : "false")
        .on("click", [ui = shared_ui_, id](const Event&) { ui->open(id); })
        .child(icons::glyph_node(pinned ? "pin" : "chat"))
        .child(el("span").attr("class", "chat-link-title").text(c.title));
    if (listing.several_memories && !c.memory.empty()) {
      link.child(el("span").attr("class", "chat-memory-badge").attr("title", "Memory: " + c.memory).text(c.memory));
    }
    auto row = el("div");
    // The highlight needs the chats page to be showing, while aria-current above follows the
    // active conversation on any page.
    row.attr("class", active && on_chats ? "chat-row selected" : "chat-row")
        .child(std::move(link))
        .child(el("button")
                   .attr("class", "icon-button row-more")
                   .attr("id", "chat-actions-" + ids)
                   .attr("type", "button")
                   .attr("aria-label", "Actions for " + c.title)
                   .attr("aria-haspopup", "menu")
                   .attr("aria-expanded", menu_open ? "true" : "false")
                   .on("click",
                       [ui = shared_ui_, id](const Event&) {
                         // ui.menu holds at most one id, so opening this menu closes the one on
                         // another row, and a second click on the same button closes it.
                         ui->menu.set(ui->menu.peek() == id ? std::nullopt : std::optional<std::uint64_t>(id));
                       })
                   .child(icons::glyph_node("more")));
    if (menu_open) {
      // The scrim closes the menu on a click; the negative tabindex keeps it out of the Tab order.
      row.child(el("button")
                    .attr("class", "menu-scrim")
                    .attr("type", "button")
                    .attr("tabindex", "-1")
                    .attr("aria-label", "Close conversation menu")
                    .on("click", [ui](const Event&) { ui.menu.set(std::nullopt); }));
      const std::string menu_id = "menu-" + ids;
      row.child(
          el("div")
              .attr("class", "conversation-menu")
              .attr("role", "menu")
              .attr("aria-label", "Conversation actions")
              .attr("id", menu_id)
              .on_mounted([ui, menu_id](std::uint64_t) {
                // This menu exists only while it is open, so focus waits until the node is mounted
                // and is then found by the same id.
                if (ui.reactor != nullptr) bridge::focus_menu(*ui.reactor, menu_id);
              })
              .on(
                  "keydown",
                  [ui, ids](const Event& e) {
                    if (e.key() == "Escape") {
                      ui.menu.set(std::nullopt);
                      // Gives focus back to the button that opened the menu; the string must match
                      // that button's id attribute.
                      if (ui.reactor != nullptr) bridge::focus(*ui.reactor, "chat-actions-" + ids);
                    } else if (e.key() == "ArrowDown" || e.key() == "ArrowUp") {
                      if (ui.reactor != nullptr) bridge::menu_step(*ui.reactor, e.key() == "ArrowDown");
                    }
                  },
                  menu_key_rules())
              .child(menu_item("edit", "Rename", busy,
                               [ui, id](const Event&) { ui.open_dialog(app::modal::Rename{id}); }))
              .child(menu_item(
                  "pin", pinned ? "Unpin" : "Pin", busy,
                  [ui, id, pinned](const Event&) { conversation_actions::pin(ui, id, !pinned); }))
              .child(menu_item("archive", "Archive", busy,
                               [ui, id](const Event&) { conversation_actions::archive(ui, id, true); }))
              .child(menu_item(
                  "trash", "Delete\u2026", busy, [ui, id](const Event&) { ui.open_dialog(app::modal::Delete{id}); },
                  "danger")));
    }
    // The heading, if there is one, and the row go into one fragment, so the cache keeps a single
    // node per conversation.
    group.push_back(std::move(row));
    VNode node = platform::reactive::fragment(std::move(group), ids);
    // The node is copied into the cache before it is moved into the list; in the other order the
    // cache would keep a moved-from node.
    cached = Row{c.title, std::string(badge), pinned, pinned_label, conversations_label, active, active && on_chats,
                 menu_open, busy, node};
    listed.push_back(std::move(node));
  }
  nav.children(std::move(listed));
  // Rows of conversations that are gone (deleted, or replaced by another
  // workspace) are dropped; rows a search hides are kept for when it widens.
  if (rows_.size() > workspace.chats.size()) {
    // Ids in rows_ are unique, so the map can outgrow the chats only when it holds some id that is
    // gone. The set is built just for that case; until then a few stale rows may stay, but never
    // more than there are chats.
    std::unordered_set<std::uint64_t> present;
    present.reserve(workspace.chats.size());
    for (const auto& c : workspace.chats) present.insert(c.id);
    std::erase_if(rows_, [&](const auto& entry) { return !present.contains(entry.first); });
  }

  return el("aside")
      .attr("id", "conversation-sidebar")
      .attr("aria-label", "Conversation navigation")
      .attr("class", open ? "sidebar open" : "sidebar")
      .child(std::move(top))
      .child(std::move(search_field))
      .child(std::move(nav))
      .child(el("div").attr("class", "sidebar-bottom").child(platform::reactive::component<UserMenu>()));
}

// tab_ and slots_ are plain pointers into what the scope provides, so those objects must outlive
// this component. The menu starts closed.
UserMenu::UserMenu(platform::reactive::Scope& scope)
    : ui_(app::ui_of(scope)),
      slots_(&app::slots_of(scope)),
      tab_(scope.use<platform::reactive::Signal<settings::SettingsTab>>()),
      open_(scope.signal(false)) {}

VNode UserMenu::render(const platform::reactive::NoProps&) {
  const app::Ui ui = ui_;
  const auto open = open_;
  const bool is_open = open.get();
  const bool memory_route = static_cast<bool>(ui.memory.get());
  const app::Page page = ui.page.get();
  const std::string name = ui.workspace.get().settings.name;
  // Three outcomes matter below: no callback or no value hides the SourceBooks entry, zero shows
  // it without a number, and any other count is shown beside it.
  const std::optional<std::uint64_t> count =
      slots_->sourcebook_count ? slots_->sourcebook_count(ui) : std::optional<std::uint64_t>();
  const bool books_known = count.has_value();
  const std::uint64_t books_count = count.value_or(0);
  auto item_class = [page](app::Page p) { return page == p ? "user-menu-item active" : "user-menu-item"; };
  // Makes the click handler for a page entry: it switches the page, then closes both this menu and
  // the sidebar drawer.
  auto place = [ui, open](app::Page p) {
    return [ui, open, p](const Event&) {
      ui.page.set(p);
      open.set(false);
      ui.sidebar_open.set(false);
    };
  };
  auto item = [](std::string cls, std::string icon, std::string text) {
    auto b = el("button");
    b.attr("class", std::move(cls)).attr("type", "button").attr("role", "menuitem");
    b.child(icons::icon(std::move(icon))).child(el("span").text(text));
    return b;
  };

  auto menu = el("div");
  menu.attr("id", "user-menu")
      .attr("role", "menu")
      .attr("aria-label", "Workspace menu")
      .attr("class", is_open ? "user-menu open" : "user-menu")
      .attr("aria-hidden", is_open ? "false" : "true");
  // The group and its divider are added only when at least one entry will be in it, so the menu
  // never starts with a stray separator.
  if (memory_route || books_known) {
    auto libraries = el("div");
    libraries.attr("class", "user-menu-nav").attr("role", "group").attr("aria-label", "Libraries");
    if (memory_route) {
      libraries.child(item(item_class(app::Page::kMemory), "memory", "Memory")
                          .attr("id", "memory-place")
                          .on("click", place(app::Page::kMemory)));
    }
    if (books_known) {
      auto books = item(item_class(app::Page::kSourceBooks), "library", "SourceBooks");
      books.attr("id", "sourcebooks-place").on("click", place(app::Page::kSourceBooks));
      if (books_count != 0) books.child(el("span").attr("class", "menu-shortcut").text(std::to_string(books_count)));
      libraries.child(std::move(books));
    }
    menu.child(std::move(libraries));
    menu.child(el("div").attr("class", "user-menu-divider").attr("role", "separator"));
  }
  auto* tab = tab_;
  menu.child(el("div")
                 .attr("class", "user-menu-nav")
                 .child(item(item_class(app::Page::kSettings), "settings", "Settings")
                            .attr("id", "settings-button")
                            .on("click",
                                [ui, open, tab](const Event&) {
                                  settings::open_settings(ui, tab, settings::SettingsTab::kGeneral);
                                  open.set(false);
                                })
                            .child(el("span").attr("class", "menu-shortcut").text("Ctrl ,")))
                 .child(item(item_class(app::Page::kArchive), "archive", "Archive").on("click", place(app::Page::kArchive)))
                 .child(item("user-menu-item", "keyboard", "Keyboard shortcuts").on("click", [ui, open](const Event&) {
                   open.set(false);
                   ui.open_dialog(app::modal::Shortcuts{});
                 })));

  const std::string letters = initials(name);
  auto avatar = el("span");
  avatar.attr("class", "avatar");
  // A name without any word gives no initials, so the icon stands in.
  if (letters.empty()) avatar.child(icons::icon("user"));
  else avatar.text(letters);

  auto anchor = el("div");
  anchor.attr("class", "user-menu-anchor");
  if (is_open) {
    anchor.on(
        "keydown",
        [ui, open](const Event& e) {
          // The handler belongs to the last rendered tree, so the flag is read again when the key
          // arrives, in case the menu has closed since.
          if (!open.peek()) return;
          if (e.key() == "Escape") {
            open.set(false);
            if (ui.reactor != nullptr) bridge::focus(*ui.reactor, "user-menu-button");
          } else if (e.key() == "ArrowDown" || e.key() == "ArrowUp") {
            if (ui.reactor != nullptr) bridge::menu_step(*ui.reactor, e.key() == "ArrowDown");
          }
        },
        menu_key_rules());
    anchor.child(el("button")
                     .attr("class", "menu-scrim")
                     .attr("type", "button")
                     .attr("tabindex", "-1")
                     .attr("aria-label", "Close menu")
                     .on("click", [open](const Event&) { open.set(false); }));
  }
  anchor.child(std::move(menu));
  anchor.child(el("button")
                   .attr("id", "user-menu-button")
                   .attr("type", "button")
                   .attr("aria-haspopup", "menu")
                   .attr("class", is_open ? "profile open" : "profile")
                   .attr("aria-expanded", is_open ? "true" : "false")
                   .on("click",
                       [ui, open](const Event&) {
                         // Read before the signal is flipped, so focus moves into the menu only on
                         // opening. The menu node is rendered even when closed, which is why it
                         // can be addressed by id here without waiting for a mount as the row
                         // menus do.
                         const bool was_open = open.peek();
                         open.set(!was_open);
                         if (!was_open && ui.reactor != nullptr) bridge::focus_menu(*ui.reactor, "user-menu");
                       })
                   .child(std::move(avatar))
                   .child(el("div").child(el("strong").text(name)).child(el("p").text("Personal workspace")))
                   .child(icons::icon("chevron")));
  return anchor;
}

}  // namespace ostrel_vovi::sidebar
