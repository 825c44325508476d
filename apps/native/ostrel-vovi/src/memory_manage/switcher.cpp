/*
 * Draws a button showing the selected memory's name and, while open, a menu for loading another
 * memory or managing the current one. Each render takes the catalogue from the shared UI state and
 * whether the menu shows from `open_`. The handlers hold copies of the UI handle, the flag and the
 * ids they need, so a click acts on what was drawn even if the state has moved on since. Every
 * menu item closes the menu first, then loads a memory, calls the default-memory slot or opens a
 * dialog.
 */
#include "ostrel_vovi/memory_manage/switcher.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <platform/text/utf8.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/memory_ui/state.hpp"

namespace ostrel_vovi::memory_manage {

namespace {

using memory_domain::memory::MemoryMeta;
using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::VNode;

// Both ids are put on elements in `render` and used again by the handlers to move focus, so the
// two uses must stay the same.
constexpr std::string_view kSwitchId = "memory-switch";
constexpr std::string_view kMenuId = "mem-switch-menu";

// While open, Escape closes the menu and the arrows step through it, each
// with its default prevented; while closed no key is touched.
EventRules key_rules(bool open) {
  EventRules rules;
  if (open) {
    rules.prevent = {Match().key("ArrowDown"), Match().key("ArrowUp"), Match().key("Escape")};
    rules.stop = {Match().key("Escape")};
    rules.only = {Match().key("ArrowDown"), Match().key("ArrowUp"), Match().key("Escape")};
  } else {
    // Nothing is prevented or stopped here, and the keydown handler returns at once while the flag
    // is false.
    rules.only = {Match().key("Escape")};
  }
  return rules;
}

VNode action(std::string id, std::string cls, bool disabled, std::optional<std::string> title, std::string icon,
             std::string label, platform::reactive::Handler click) {
  auto button = el("button");
  button.attr("class", std::move(cls)).attr("id", std::move(id)).attr("type", "button").attr("role", "menuitem");
  button.attr_if(disabled, "disabled");
  // Only `nullopt` leaves the attribute out. An empty string still sets it, as happens for absorb
  // and forget once there are two memories.
  if (title) button.attr("title", std::move(*title));
  return button.on("click", std::move(click)).child(icons::icon(std::move(icon))).text(label);
}

}  // namespace

// Gives an empty string both when no catalogue is loaded and when the id is not in it, so a caller
// cannot tell the two apart.
std::string name_of(const app::Ui& ui, std::string_view memory_id) {
  const auto& catalogue = ui.memory_state.get().catalogue;
  if (!catalogue) return {};
  for (const MemoryMeta& meta : catalogue->memories) {
    if (meta.id == memory_id) return meta.name;
  }
  return {};
}

// Sorts without regard to case, lowering each name once rather than at each comparison. Names that
// differ only in case keep their catalogue order: "beta", "Alpha", "alpha" becomes "Alpha",
// "alpha", "beta". The pointers lead into `memories`, so they hold only while that vector lives
// unchanged.
std::vector<const MemoryMeta*> sorted_by_name(const std::vector<MemoryMeta>& memories) {
  std::vector<std::pair<std::string, const MemoryMeta*>> keyed;
  keyed.reserve(memories.size());
  for (const MemoryMeta& meta : memories) keyed.emplace_back(platform::text::to_lower(meta.name), &meta);
  // std::string's ordering is byte order with a prefix first.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const MemoryMeta*> out;
  out.reserve(keyed.size());
  for (const auto& [name, meta] : keyed) out.push_back(meta);
  return out;
}

MemorySwitcher::MemorySwitcher(platform::reactive::Scope& scope) : scope_(&scope), open_(scope.signal(false)) {}

VNode MemorySwitcher::render(const platform::reactive::NoProps&) {
  const app::Ui& ui = app::ui_of(*scope_);
  const auto& catalogue = ui.memory_state.get().catalogue;
  if (!catalogue) return VNode();
  const auto current = std::find_if(catalogue->memories.begin(), catalogue->memories.end(),
                                    [&](const MemoryMeta& m) { return m.id == catalogue->selected_memory; });
  // A selected id that the catalogue does not list draws nothing; past this line `current` can be
  // dereferenced.
  if (current == catalogue->memories.end()) return VNode();
  // The management actions act on the memory current at this render.
  const std::string current_id = current->id;
  const bool is_default = current_id == catalogue->default_memory;
  // Absorb and forget need a second memory. The list holds at least `current` here, so this is
  // true for exactly one memory.
  const bool few = catalogue->memories.size() < 2;
  const bool open = open_.get();

  auto wrap = el("div");
  wrap.attr("class", "mem-switch-wrap")
      .on(
          "keydown",
          [ui, open_flag = open_](const Event& e) {
            // Reads the flag as it is when the key arrives, which may differ from the `open` this
            // render was built with.
            if (!open_flag.peek()) return;
            if (e.key() == "Escape") {
              open_flag.set(false);
              // The focused menu item goes away with the menu, so focus is handed back to the
              // button that opened it.
              if (ui.reactor != nullptr) bridge::focus(*ui.reactor, kSwitchId);
            } else if (e.key() == "ArrowDown" || e.key() == "ArrowUp") {
              if (ui.reactor != nullptr) bridge::menu_step(*ui.reactor, e.key() == "ArrowDown");
            }
          },
          key_rules(open));
  wrap.child(el("button")
                 .attr("class", "mem-switch")
                 .attr("id", std::string(kSwitchId))
                 .attr("type", "button")
                 .attr("title", "Choose a memory")
                 .attr("aria-haspopup", "menu")
                 .attr("aria-expanded", open ? "true" : "false")
                 .on("click",
                     [ui, open_flag = open_](const Event&) {
                       // Toggles from the flag's present value, not the rendered one; focus moves
                       // into the menu only on opening.
                       const bool opening = !open_flag.peek();
                       open_flag.set(opening);
                       if (opening && ui.reactor != nullptr) bridge::focus_menu(*ui.reactor, kMenuId);
                     })
                 .child(el("span").text(current->name))
                 .child(icons::icon("chevron")));
  // While closed, neither the scrim nor the menu is in the tree.
  if (!open) return wrap;

  // A click outside the menu lands on this button and closes it. The negative tabindex keeps it
  // out of the Tab order.
  wrap.child(el("button")
                 .attr("class", "menu-scrim")
                 .attr("type", "button")
                 .attr("tabindex", "-1")
                 .attr("aria-label", "Close menu")
                 .on("click", [open_flag = open_](const Event&) { open_flag.set(false); }));
  auto menu = el("div");
  menu.attr("class", "mem-menu mem-switch-menu").attr("id", std::string(kMenuId)).attr("role", "menu");
  for (const MemoryMeta* meta : sorted_by_name(catalogue->memories)) {
    const bool on = meta->id == current_id;
    auto item = el("button");
    item.attr("type", "button")
        .attr("role", "menuitem")
        .attr("class", on ? "mem-menu-item on" : "mem-menu-item")
        .attr("data-memory", meta->id)
        .on("click",
            [ui, open_flag = open_, id = meta->id](const Event&) {
              // `id` was copied at render, because `meta` points into a catalogue that may be
              // replaced before the click. Picking the current memory is not barred and loads it
              // again.
              open_flag.set(false);
              memory_ui::load(ui, id, std::nullopt);
            })
        .child(icons::icon(on ? "check" : "memory"))
        .child(el("span").attr("class", "mem-menu-name").text(meta->name));
    // The badge is independent of the check mark: one memory can carry both, or two memories one
    // each.
    if (meta->id == catalogue->default_memory) item.child(el("span").attr("class", "menu-badge").text("Default"));
    menu.child(std::move(item));
  }
  menu.child(el("div").attr("class", "mem-menu-sep").attr("role", "separator"));

  const app::Slots& slots = app::slots_of(*scope_);
  menu.child(action("memory-make-default", "mem-menu-item", is_default,
                    is_default ? "New chats already start in this memory" : "Start new chats in this memory", "star",
                    is_default ? "Default for new chats" : "Make default",
                    [ui, open_flag = open_, id = current_id, make_default = slots.set_default_memory](const Event&) {
                      open_flag.set(false);
                      // The slot may be empty; the click then just closes the menu.
                      if (make_default) make_default(ui, id);
                    }));
  // Makes a click handler that closes the menu and then opens the given modal. The modal is held
  // by value with the id from this render, so a later change of selection does not redirect it.
  const auto dialog = [ui, open_flag = open_](app::Modal modal) {
    return [ui, open_flag, modal = std::move(modal)](const Event&) {
      open_flag.set(false);
      ui.open_dialog(modal);
    };
  };
  menu.child(action("memory-rename", "mem-menu-item", false, std::nullopt, "edit", "Rename…",
                    dialog(app::modal::RenameMemory{current_id})));
  menu.child(action("memory-absorb", "mem-menu-item", few,
                    few ? "Create another memory to absorb this one into" : std::string(), "merge", "Absorb into…",
                    dialog(app::modal::AbsorbMemory{current_id})));
  menu.child(action("memory-forget", "mem-menu-item danger", few,
                    few ? "Create another memory before you forget this one" : std::string(), "trash",
                    "Forget memory…", dialog(app::modal::ForgetMemory{current_id})));
  wrap.child(std::move(menu));
  return wrap;
}

}  // namespace ostrel_vovi::memory_manage
