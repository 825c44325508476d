/*
 * Puts the tools button and its quick popover on screen, and fills the app's slots with the tool
 * views. One open signal decides whether the popover exists; the button toggles it, and Escape,
 * the scrim, the panel's callbacks and a change of conversation clear it. The handlers share one
 * State through a shared_ptr, because they outlive the render that made them. The slots must be
 * filled before the app can draw these views through them.
 */
#include <string>
#include <tuple>
#include <utility>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/icons.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/tools_ui/dialog.hpp"
#include "ostrel_vovi/tools_ui/quick.hpp"

namespace ostrel_vovi::tools_ui {

using platform::reactive::Callback;
using platform::reactive::el;
using platform::reactive::Event;
using platform::reactive::EventRules;
using platform::reactive::Match;
using platform::reactive::Signal;
using platform::reactive::VNode;

namespace {

// What identifies the open conversation for the popover: a change closes it.
using ConversationKey = std::tuple<std::optional<memory_ui::ChatAddress>, std::optional<std::uint64_t>, bool>;

// Both the button's id and the target of the focus call, so the two cannot drift apart.
constexpr std::string_view kTrigger = "tools-trigger";

}  // namespace

struct ToolsButton::State {
  app::Ui ui;
  Signal<bool> open;
  Signal<bool> initialised;
  platform::reactive::Memo<ConversationKey> key;
  Callback<void()> manage;
  Callback<void()> manage_sourcebooks;
  Callback<void(std::uint64_t)> choose_folder;
  Callback<void()> attach;

  // Closing takes away the panel that held the focus, so the focus goes back to the button.
  // Callbacks that lead to another page or dialog clear open directly instead, so that they do not
  // pull the focus back here.
  void close_to_trigger() const {
    open.set(false);
    if (ui.reactor != nullptr) bridge::focus(*ui.reactor, kTrigger);
  }
};

ToolsButton::ToolsButton(platform::reactive::Scope& scope) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.ui = app::ui_of(scope);
  s.open = scope.signal(false);
  s.initialised = scope.signal(false);
  const app::Ui ui = s.ui;
  // The address is filled in only with a memory connection. The busy flag is part of the key, so
  // the popover also closes when work starts or ends.
  s.key = scope.memo([ui]() -> ConversationKey {
    std::optional<memory_ui::ChatAddress> address;
    if (ui.memory.get()) address = memory_ui::selection::selection_address(ui);
    auto active = ui.workspace.with([](const state::Workspace& w) { return w.active; });
    return {std::move(address), active, ui.busy.get()};
  });
  const Signal<bool> open = s.open;
  const Signal<bool> initialised = s.initialised;
  const platform::reactive::Memo<ConversationKey> key = s.key;
  scope.effect([open, initialised, key] {
    (void)key.get();
    // The first run comes from setting the effect up, not from a change, so it only leaves a mark.
    // Reading the mark with peek matters: with get, setting it would run the effect again.
    if (!initialised.peek()) {
      initialised.set(true);
      return;
    }
    open.set(false);
  });
  auto* tab = scope.use<Signal<settings::SettingsTab>>();
  s.manage = [open, ui, tab] {
    open.set(false);
    manage_tools(ui, tab);
  };
  s.manage_sourcebooks = [open, ui] {
    open.set(false);
    ui.page.set(app::Page::kSourceBooks);
  };
  // The popover is closed before the dialog opens, so the two are not shown together.
  s.choose_folder = [open, ui](std::uint64_t chat) {
    open.set(false);
    ui.open_dialog(app::modal::Folder{chat});
  };
  s.attach = [open] { open.set(false); };
}

VNode ToolsButton::render(const ToolsButtonProps& props) {
  State& s = *state_;
  const std::shared_ptr<State> state = state_;
  const bool open = s.open.get();
  const bool disabled = s.ui.busy.get() || !s.ui.ready();

  EventRules keys;
  // The handler is called for Escape alone. While the popover is open the key is also kept from
  // its default action and from outer elements, so one press closes just the popover; while it is
  // closed, the key passes on untouched.
  keys.only = {Match().key("Escape")};
  if (open) {
    keys.prevent = {Match().key("Escape")};
    keys.stop = {Match().key("Escape")};
  }
  auto anchor = el("div");
  anchor.attr("class", "tools-quick-anchor")
      .on(
          "keydown",
          [state](const Event& e) {
            // The rules were fixed at render time, so the handler looks at the present value of
            // open once more.
            if (e.key() != "Escape" || !state->open.peek()) return;
            state->close_to_trigger();
          },
          keys)
      .child(el("button")
                 .attr("id", std::string(kTrigger))
                 .attr("class", "icon-button tools-button")
                 .attr("type", "button")
                 .attr("title", "Tools & Connections")
                 .attr("aria-label", "Tools & Connections")
                 .attr("aria-haspopup", "dialog")
                 .attr("aria-controls", "quick-tools")
                 .attr("aria-expanded", open ? "true" : "false")
                 .attr_if(disabled, "disabled")
                 .on("click", [state](const Event&) { state->open.update([](bool& v) { v = !v; }); })
                 .child(icons::icon("tools")));
  if (open) {
    const app::Ui ui = s.ui;
    // The scrim lets a click outside close the panel. It is kept out of the tab order because
    // Escape does the same for keyboard users.
    anchor.child(el("button")
                     .attr("class", "menu-scrim")
                     .attr("type", "button")
                     .attr("tabindex", "-1")
                     .attr("aria-label", "Close tools popup")
                     .on("click", [state](const Event&) { state->close_to_trigger(); }));
    anchor.child(el("div")
                     .attr("id", "quick-tools")
                     .attr("class", "tools-quick-panel")
                     .attr("role", "dialog")
                     .attr("aria-label", "Quick tools")
                     .on_mounted([ui](std::uint64_t) {
                       // The focus can move only once the panel is in the page; during render
                       // there is no element with this id yet.
                       if (ui.reactor != nullptr) bridge::focus_menu(*ui.reactor, "quick-tools");
                     })
                     .child(platform::reactive::component<quick::QuickTools>(quick::QuickToolsProps{
                         props.folder, s.manage, s.manage_sourcebooks, s.choose_folder, s.attach})));
  }
  return anchor;
}

// Each slot holds a factory, so the app can place these views without knowing their types.
void add_tools_views(app::Slots& slots, sourcebooks::BookCount books) {
  slots.tools_panel = [](bool embedded) {
    return platform::reactive::component<DesktopToolsDialog>(DesktopToolsDialogProps{embedded});
  };
  slots.tools_button = [](const FolderTarget& folder) {
    return platform::reactive::component<ToolsButton>(ToolsButtonProps{folder});
  };
  slots.active_sourcebooks = [] { return platform::reactive::component<ActiveSourceBooks>(); };
  slots.sourcebooks_view = [] { return platform::reactive::component<SourceBooksView>(); };
  slots.sourcebooks_topbar_actions = [] { return platform::reactive::component<SourceBooksTopbarActions>(); };
  // The lambda owns a copy of books and passes the address of that copy, so the pointer stays good
  // after this function has returned.
  slots.sourcebook_count = [books](const app::Ui& ui) { return sourcebook_count(ui, &books); };
}

}  // namespace ostrel_vovi::tools_ui
