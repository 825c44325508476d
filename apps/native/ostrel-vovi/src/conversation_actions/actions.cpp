/*
 * Archives or pins a conversation by passing the request to one of three owners, tried in a fixed
 * order: the memory connection, then the engine, then the local workspace. The first one present
 * takes the request and ends the function, so the workspace and the menu are changed directly only
 * when neither of the others is there. If the owner's route is unset, a warning is logged and
 * nothing changes.
 */
#include "ostrel_vovi/conversation_actions.hpp"

#include <platform/log/log.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::conversation_actions {

namespace {
const platform::log::Logger kActionsLog{"ostrel_vovi::conversation_actions"};
}

void archive(const app::Ui& ui, std::uint64_t id, bool archived) {
  if (ui.memory.peek()) {
    if (ui.memory_route) ui.memory_route->archive_chat(ui, id, archived);
    else kActionsLog.warn("No memory route for archive");
    return;
  }
  if (ui.engine()) {
    if (ui.native_route) ui.native_route->manage(ui, id, app::manage::Archive{archived});
    else kActionsLog.warn("No native route for archive");
    return;
  }
  ui.workspace.update([&](state::Workspace& w) {
    if (auto* c = w.find(id)) c->archived = archived;
    // Archiving the active conversation also clears the selection, so that an archived one does
    // not stay open. An id that is not found changes no flag.
    if (archived && w.active == id) w.active.reset();
  });
  ui.menu.set(std::nullopt);
  // Restoring a conversation opens it as well. This comes after the update has returned, so the
  // archived flag is already cleared by then.
  if (!archived) ui.open(id);
}

void pin(const app::Ui& ui, std::uint64_t id, bool pinned) {
  if (ui.memory.peek()) {
    if (ui.memory_route) ui.memory_route->pin_chat(ui, id, pinned);
    else kActionsLog.warn("No memory route for pin");
    return;
  }
  if (ui.engine()) {
    if (ui.native_route) ui.native_route->manage(ui, id, app::manage::Pin{pinned});
    else kActionsLog.warn("No native route for pin");
    return;
  }
  ui.workspace.update([&](state::Workspace& w) {
    if (auto* c = w.find(id)) c->pinned = pinned;
  });
  ui.menu.set(std::nullopt);
}

}  // namespace ostrel_vovi::conversation_actions
