/*
 * Carries the user's actions to whichever backend is in charge. Stop, new chat, open and send look
 * at memory first, then at engine(), and hand the call to that mode's route; with neither, they
 * change the local workspace and its signals themselves. A mode whose route is absent logs a
 * warning and the action ends there, without falling through to the next mode. Page scripts go out
 * only when there is a reactor.
 */
#include "ostrel_vovi/app/ui.hpp"

#include <stdexcept>

#include <platform/log/log.hpp>

#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/settings/tab.hpp"

namespace ostrel_vovi::app {

namespace {

const platform::log::Logger kUiLog{"ostrel_vovi::app"};

void route_missing(std::string_view route, std::string_view operation) {
  kUiLog.warn("No route for the call", {{"route", std::string(route)}, {"operation", std::string(operation)}});
}

// Brings the page's message field in line with the workspace; without a reactor the signals still
// change and just this step is skipped.
void composer(const Ui& ui, std::string_view text) {
  if (ui.reactor != nullptr) bridge::set_composer(*ui.reactor, text);
}

}  // namespace

// The follow state (the frame's install_follow) is told first that this
// scroll is ours, so its animation does not count as the reader leaving.
const std::string_view kScrollEndScript =
    "setTimeout(()=>{const f=window.__ostrelVoviFollow;if(f){f.near=true;f.following=true;}"
    "document.getElementById('conversation-end')?.scrollIntoView({block:'end',behavior:matchMedia('"
    "(prefers-reduced-motion: reduce)').matches?'instant':'smooth'});});";

// Sets near alone: unlike kScrollEndScript it neither scrolls nor touches following. The outer
// braces keep f local to the block.
const std::string_view kFollowSendScript = "{const f=window.__ostrelVoviFollow;if(f)f.near=true;}";

std::string_view page_name(Page page) {
  switch (page) {
    case Page::kChats: return "chats";
    case Page::kArchive: return "archive";
    case Page::kSettings: return "settings";
    case Page::kMemory: return "memory";
    case Page::kSourceBooks: return "sourcebooks";
  }
  // Reached only by a value outside the enumerators.
  return "chats";
}

bool Ui::engine() const {
  if (memory.get()) return true;
  if (native.get()) return true;
  return static_cast<bool>(access.get());
}

// Memory answers through its own route, and an absent route counts as not ready. With no engine
// the local preview is ready at once; otherwise a session must exist, so access without a session
// gives false.
bool Ui::ready() const {
  if (memory.get()) {
    if (!memory_route) {
      route_missing("memory", "ready");
      return false;
    }
    return memory_route->ready(*this);
  }
  if (!engine()) return true;
  return static_cast<bool>(session.get());
}

void Ui::set_draft(std::string text) const {
  if (memory.peek()) {
    if (memory_route) memory_route->set_draft(*this, std::move(text));
    else route_missing("memory", "set_draft");
    return;
  }
  // A draft is stored in a conversation, so setting one while none is open starts a chat first.
  // Native mode takes this path too, since only memory is routed here.
  if (workspace.peek().open_conversation() == nullptr) {
    workspace.update([](state::Workspace& w) { w.new_chat(); });
  }
  workspace.update([&](state::Workspace& w) {
    if (auto* open = w.open_conversation()) open->draft = std::move(text);
  });
}

void Ui::stop() const {
  if (memory.peek()) {
    if (memory_route) memory_route->stop(*this);
    else route_missing("memory", "stop");
    return;
  }
  // Memory has been ruled out above, so engine() being true here means that native or access is
  // set.
  if (engine()) {
    if (native_route) native_route->stop(*this);
    else route_missing("native", "stop");
    return;
  }
  busy.set(false);
}

void Ui::new_chat() const {
  if (memory.peek()) {
    if (memory_route) memory_route->new_chat(*this);
    else route_missing("memory", "new_chat");
    return;
  }
  if (engine()) {
    if (native_route) native_route->new_chat(*this);
    else route_missing("native", "new_chat");
    return;
  }
  workspace.update([](state::Workspace& w) { w.new_chat(); });
  page.set(Page::kChats);
  sidebar_open.set(false);
  menu.set(std::nullopt);
  notice.set(std::string());
  composer(*this, "");
}

void Ui::open(std::uint64_t id) const {
  if (memory.peek()) {
    if (memory_route) memory_route->open(*this, id);
    else route_missing("memory", "open");
    return;
  }
  if (engine()) {
    if (native_route) native_route->open(*this, id);
    else route_missing("native", "open");
    return;
  }
  workspace.update([&](state::Workspace& w) { w.active = id; });
  page.set(Page::kChats);
  sidebar_open.set(false);
  menu.set(std::nullopt);
  notice.set(std::string());
  // Looked up after active has changed, so the composer receives the draft of the conversation
  // just opened; if none is found, the field is emptied.
  const state::Conversation* open = workspace.peek().open_conversation();
  composer(*this, open != nullptr ? std::string(open->draft) : std::string());
}

void Ui::dismiss() const {
  if (reactor != nullptr) bridge::close_dialog(*reactor, kDialogId);
  modal.set(modal::None{});
}

void Ui::send() const {
  // The user's own message is followed to the end wherever they had scrolled.
  auto follow = [this] {
    if (reactor != nullptr) (void)bridge::eval(*reactor, "follow_send", std::string(kFollowSendScript));
  };
  if (memory.peek()) {
    if (!memory_route) return route_missing("memory", "send");
    // follow() runs before the route's send, so the page is already marked when the new message
    // makes it longer. When the route is not ready the mark is left out and the reader's place is
    // kept, but send is still passed on.
    if (memory_route->ready(*this)) follow();
    memory_route->send(*this);
    return;
  }
  if (engine()) {
    if (!native_route) return route_missing("native", "send");
    if (ready()) follow();
    native_route->send(*this);
    return;
  }
  bool added = false;
  workspace.update([&](state::Workspace& w) { added = w.send(); });
  // When the workspace added no message, the notice, the scroll position and the composer text all
  // stay as they were.
  if (!added) return;
  notice.set(std::string(kPreviewSendNotice));
  if (reactor != nullptr) (void)bridge::eval(*reactor, "scroll_end", std::string(kScrollEndScript));
  composer(*this, "");
}

void Ui::open_dialog(Modal dialog) const {
  menu.set(std::nullopt);
  // The modal is set before the page is asked to show the dialog, and the script looks the element
  // up from a timer, which leaves room for the new content to be rendered first.
  modal.set(std::move(dialog));
  if (reactor != nullptr) bridge::open_dialog(*reactor, kDialogId);
}

// Slots are optional: a scope without them gets one shared empty set, so callers need no null
// check. ui_of throws instead, as a component has nothing to fall back on without its Ui.
const Slots& slots_of(const platform::reactive::Scope& scope) {
  static const Slots none;
  const Slots* slots = scope.use<Slots>();
  return slots != nullptr ? *slots : none;
}

const Ui& ui_of(const platform::reactive::Scope& scope) {
  const Ui* ui = scope.use<Ui>();
  if (ui == nullptr) throw std::logic_error("This component needs the interface context");
  return *ui;
}

}  // namespace ostrel_vovi::app

namespace ostrel_vovi::settings {

void open_settings(const app::Ui& ui, platform::reactive::Signal<SettingsTab>* tab, SettingsTab section) {
  // A null tab, or a signal that tests false, is skipped: the settings page still opens, with the
  // section left as it was.
  if (tab != nullptr && *tab) tab->set(section);
  ui.page.set(app::Page::kSettings);
  ui.sidebar_open.set(false);
}

}  // namespace ostrel_vovi::settings
