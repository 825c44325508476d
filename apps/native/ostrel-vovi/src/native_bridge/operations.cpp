// Opening, starting, stopping and managing native conversations.

#include <string>
#include <utility>
#include <variant>

#include "internal.hpp"
#include "ostrel_vovi/bridge.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_bridge {

namespace nav = native_session::navigation_repository;
using native_session::NativeSession;
using platform::reactive::TaskLink;

namespace {

// Without a reactor there is no composer to reach, and the call does nothing.
void composer(const app::Ui& ui, std::string_view text) {
  if (ui.reactor != nullptr) bridge::set_composer(*ui.reactor, text);
}

// Also empties the notice, so a caller that wants a message to stay must set it afterwards.
void to_conversation_page(const app::Ui& ui) {
  ui.page.set(app::Page::kChats);
  ui.sidebar_open.set(false);
  ui.menu.set(std::nullopt);
  ui.notice.set(std::string());
}

// Numbers the navigation steps. A task remembers the value it started with and drops its result if
// the counter has moved on since.
std::uint64_t next_generation(const app::Ui& ui) {
  std::uint64_t value = 0;
  ui.generation.update([&](std::uint64_t& g) { value = ++g; });
  return value;
}

// Appends a session made for the interface and opens it.
void adopt(const app::Ui& ui, std::shared_ptr<NativeSession> session) {
  // Taken first, because the session pointer is moved into the list on the next line.
  const native_session::View view = session->view();
  ui.sessions.update([&](auto& list) { list.push_back(std::move(session)); });
  project(ui, view);
  // The session was appended, so its number equals the list's size: the third session is
  // conversation 3. project has already made its workspace entry, which open reads for the draft.
  open(ui, ui.sessions.peek().size());
}

// Tells whether this dialog is still shown for this conversation; the user may have closed it or
// opened another while a task ran.
template <class Modal>
bool dialog_of(const app::Ui& ui, std::uint64_t number) {
  const auto* shown = std::get_if<Modal>(&ui.modal.peek());
  return shown != nullptr && shown->id == number;
}

}  // namespace

void open(const app::Ui& ui, std::uint64_t number) {
  // Counted even if the number turns out to have no session, so a pending new chat no longer takes
  // over.
  next_generation(ui);
  auto session = session_at(ui, number);
  if (!session) return;
  const std::uint64_t n = number == 0 ? 1 : number;
  // The active number and the session are both set before project, which publishes the session
  // view and updates busy only for the open conversation.
  ui.workspace.update([&](state::Workspace& w) { w.active = n; });
  to_conversation_page(ui);
  ui.session.set(session);
  project(ui, session->view());
  // Looked up after project, which may have added the entry or cleared its draft. For an archived
  // conversation project also takes the active number away again, and the composer is left empty.
  const state::Conversation* conversation = ui.workspace.peek().find(n);
  composer(ui, conversation != nullptr && !conversation->archived ? std::string(conversation->draft) : std::string());
}

// With an access profile the page is cleared and the active connection is looked up, then handed
// to begin. With only a config the first blank conversation that is not archived is reused, and a
// new session is opened if there is none.
void new_chat(const app::Ui& ui) {
  const auto access = ui.access.peek();
  if (access) {
    next_generation(ui);
    ui.session.set(nullptr);
    // Cleared by hand, since project sets the session view only for an active session.
    ui.session_view.set(nullptr);
    ui.workspace.update([](state::Workspace& w) { w.active.reset(); });
    to_conversation_page(ui);
    ui.busy.set(false);
    composer(ui, "");
    // The value counted above; a later open or begin changes it.
    const std::uint64_t mine = ui.generation.peek();
    ui.busy.set(true);
    root_task(ui, "native new chat", [ui, access, mine](TaskLink& link) {
      auto active = access->active_connection(link.token());
      link.post([ui, mine, active = std::move(active)] {
        // A newer navigation owns the page and the busy flag by now, so neither is touched.
        if (ui.generation.peek() != mine) return;
        // Has to come before begin, which returns at once while busy is set.
        ui.busy.set(false);
        if (!active) {
          ui.notice.set(active.error());
        } else if (*active) {
          begin(ui, (*active)->id);
        }
      });
    });
    return;
  }

  const auto config = ui.native.peek();
  if (!config) return;
  std::optional<std::uint64_t> blank;
  for (const auto& c : ui.workspace.peek().chats) {
    if (!c.archived && c.messages.empty()) {
      blank = c.id;
      break;
    }
  }
  // Nothing is created while the session list is empty, as it is before the load has installed its
  // sessions.
  if (ui.sessions.peek().empty()) return;
  if (blank) {
    open(ui, *blank);
    return;
  }
  if (ui.reactor == nullptr) return;
  root_task(ui, "native new session", [ui, config, runtime = ui.reactor->runtime()](TaskLink& link) {
    auto opened = NativeSession::open(config->root, native_session::Binding{config->provider, config->connection},
                                      std::nullopt, runtime, ui.tool_config);
    link.post([ui, opened = std::move(opened)]() mutable {
      if (!opened) {
        ui.notice.set(opened.error());
        return;
      }
      adopt(ui, std::move(*opened));
    });
  });
}

// Starts a conversation on a listed connection. It does nothing while busy, without an access
// profile, or when the id is not among the known connections.
void begin(const app::Ui& ui, std::string connection_id) {
  if (ui.busy.peek()) return;
  const auto access = ui.access.peek();
  if (!access) return;
  const auto& connections = ui.connections.peek();
  bool known = false;
  if (connections) {
    for (const auto& c : *connections) known = known || c.id == connection_id;
  }
  if (!known) return;
  ui.busy.set(true);
  const std::uint64_t mine = next_generation(ui);
  root_task(ui, "native begin", [ui, access, mine, runtime = access->runtime(),
                                 connection_id = std::move(connection_id)](TaskLink& link) {
    tl::expected<std::shared_ptr<NativeSession>, std::string> opened;
    try {
      opened = NativeSession::open(access->folder(), native_session::Binding{"openai-compatible", connection_id},
                                   std::nullopt, runtime, ui.tool_config);
    } catch (...) {
      // Turned into an error value so that the posted step still runs and can clear busy.
      opened = tl::unexpected(std::string("Conversation creation was interrupted"));
    }
    link.post([ui, mine, opened = std::move(opened)]() mutable {
      if (ui.generation.peek() != mine) return;
      if (!opened) {
        // Needed only on failure; on success adopt opens the conversation, and project sets busy
        // from its state.
        ui.busy.set(false);
        ui.notice.set(opened.error());
        return;
      }
      adopt(ui, std::move(*opened));
    });
  });
}

void stop(const app::Ui& ui) {
  auto session = ui.session.peek();
  if (!session) return;
  const auto attempt = session->view().attempt;
  if (!attempt) return;
  // The attempt's id is fixed now, so a later attempt of the same session is not the one named
  // when the task runs.
  root_task(ui, "native stop", [session, id = attempt->id](TaskLink&) { session->stop(id); });
}

void folder(const app::Ui& ui, std::uint64_t number, std::optional<std::string> text) {
  auto session = session_at(ui, number);
  if (!session) return;
  const std::uint64_t n = number == 0 ? 1 : number;
  root_task(ui, "native folder", [ui, session, n, text = std::move(text)](TaskLink& link) mutable {
    tl::expected<void, std::string> set;
    try {
      set = session->set_folder(std::move(text));
    } catch (...) {
      set = tl::unexpected(std::string("Folder selection was interrupted"));
    }
    link.post([ui, n, set = std::move(set)] {
      if (!set) {
        ui.notice.set(set.error());
        return;
      }
      // On failure the dialog stays open beside the notice. On success it closes only if it still
      // belongs to this conversation.
      if (dialog_of<app::modal::Folder>(ui, n)) ui.dismiss();
    });
  });
}

void manage(const app::Ui& ui, std::uint64_t number, nav::ConversationAction action) {
  auto session = session_at(ui, number);
  if (!session) return;
  const std::uint64_t n = number == 0 ? 1 : number;
  // Read before the action runs, because projecting an archived or deleted conversation clears the
  // active number.
  const bool was_active = ui.workspace.peek().active == n;
  // Archive{true} and Delete remove a conversation from view; Archive{false} is the restoring case
  // below. These flags are worked out here because the action is moved into the task.
  const bool removes = std::holds_alternative<nav::Delete>(action) ||
                       (std::holds_alternative<nav::Archive>(action) && std::get<nav::Archive>(action).archived);
  const bool ends_in_dialog = std::holds_alternative<nav::Rename>(action) || std::holds_alternative<nav::Delete>(action);
  const bool restores =
      std::holds_alternative<nav::Archive>(action) && !std::get<nav::Archive>(action).archived;
  ui.menu.set(std::nullopt);
  root_task(ui, "native manage",
            [ui, session, n, was_active, removes, ends_in_dialog, restores, action = std::move(action)](
                TaskLink& link) mutable {
              tl::expected<void, std::string> done;
              try {
                done = session->manage(std::move(action));
              } catch (...) {
                done = tl::unexpected(ended_abnormally("Conversation action", std::current_exception()));
              }
              link.post([=] {
                // Read after the action and projected first, so that the checks below see the
                // workspace as the action left it.
                const native_session::View view = session->view();
                project(ui, view);
                if (view.deleted || (done && removes)) {
                  // Still no active conversation means the user has not opened another one
                  // meanwhile, so the old session may be let go.
                  if (was_active && !ui.workspace.peek().active) {
                    ui.session.set(nullptr);
                    ui.session_view.set(nullptr);
                    // new_chat switches to the conversation page, so it is called only if the user
                    // is already there.
                    if (ui.page.peek() == app::Page::kChats) new_chat(ui);
                  }
                }
                // The dialog closes after a failure too; the notice below carries the error.
                if (ends_in_dialog && (dialog_of<app::modal::Rename>(ui, n) || dialog_of<app::modal::Delete>(ui, n))) {
                  ui.dismiss();
                }
                // Comes after new_chat, which may empty the notice.
                if (!done) {
                  ui.notice.set("Could not update conversation: " + done.error());
                } else if (restores) {
                  open(ui, n);
                }
              });
            });
}

}  // namespace ostrel_vovi::native_bridge
