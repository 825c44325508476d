/*
 * Turns the user's actions into memory operations on the UI side. The route object forwards
 * actions to the functions here, to the execution and selection code and to the sync passes. New
 * chat and open remember the draft, move the selection and then either project or load another
 * memory. Send checks its preconditions, starts the runtime request, records a pending entry and
 * spawns the task that follows the answer; stop cancels that entry or, without one, ends the open
 * attempt.
 */
#include "ostrel_vovi/memory_ui/operations.hpp"

#include <utility>

#include <platform/text/utf8.hpp>
#include <vovi_memory_runtime/request.hpp>

#include "ostrel_vovi/memory_live/sync.hpp"
#include "ostrel_vovi/memory_ui/bridge.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"
#include "ostrel_vovi/memory_ui/execution.hpp"

namespace ostrel_vovi::memory_ui {

namespace {

// The frame's starting values of the page, the view flag and the row menu.
void reset_view(const app::Ui& ui) {
  ui.page.set(app::Page::kChats);
  ui.sidebar_open.set(false);
  ui.menu.set(std::nullopt);
}

// Forwards the app's route interface to free functions. The namespace qualifiers are needed:
// inside the class a plain send(ui) would find the method itself and call it without end.
class Route final : public app::MemoryRoute {
 public:
  bool ready(const app::Ui& ui) const override { return memory_ui::ready(ui); }
  void send(const app::Ui& ui) override { memory_ui::send(ui); }
  void stop(const app::Ui& ui) override { memory_ui::stop(ui); }
  void new_chat(const app::Ui& ui) override { memory_ui::new_chat(ui); }
  void open(const app::Ui& ui, std::uint64_t id) override { memory_ui::open(ui, id); }
  void set_draft(const app::Ui& ui, std::string text) override { memory_ui::set_draft(ui, std::move(text)); }
  void delete_chat(const app::Ui& ui, std::uint64_t id) override { execution::delete_chat(ui, id); }
  void rename_chat(const app::Ui& ui, std::uint64_t id, std::string text) override {
    execution::rename_chat(ui, id, std::move(text));
  }
  void archive_chat(const app::Ui& ui, std::uint64_t id, bool archived) override {
    execution::archive_chat(ui, id, archived);
  }
  void pin_chat(const app::Ui& ui, std::uint64_t id, bool pinned) override { execution::pin_chat(ui, id, pinned); }
  void folder(const app::Ui& ui, std::uint64_t id, std::string path) override {
    selection::folder(ui, id, std::move(path));
  }
  // Both sync calls share one state object, so passes started either way work on the same state.
  void start_sync(const app::Ui& ui) override { memory_live::start_sync(ui, sync_); }
  void sync_once(const app::Ui& ui) override { memory_live::spawn_sync_once(ui, sync_); }
  platform::reactive::VNode bridge() const override { return platform::reactive::component<MemoryBridge>(); }

 private:
  // The passes of this route (one route per process in the app).
  std::shared_ptr<memory_live::SyncState> sync_ = std::make_shared<memory_live::SyncState>();
};

}  // namespace

void new_chat(const app::Ui& ui) {
  if (!ui.memory_state.peek().loaded()) return;
  // Comes before the selection changes, while it still names the chat that the draft belongs to.
  remember_draft(ui);
  // Raising the generation tells a running send or folder check that the user has moved on, even
  // if the selection was empty before and stays empty.
  ui.generation.set(ui.generation.peek() + 1);
  ui.memory_state.update([](MemoryUiState& s) { s.selected.reset(); });
  reset_view(ui);
  const MemoryUiState& s = ui.memory_state.peek();
  // A new chat starts in the default memory. If another one is selected, the default is loaded
  // with no chat chosen and the projection here is skipped.
  if (s.catalogue && s.catalogue->default_memory != s.catalogue->selected_memory) {
    load(ui, s.catalogue->default_memory, std::nullopt);
    return;
  }
  project(ui);
}

void open(const app::Ui& ui, std::uint64_t id) {
  if (!ui.memory_state.peek().loaded()) return;
  remember_draft(ui);
  const std::optional<ChatRef> target = execution::chat_for_id(ui, id);
  reset_view(ui);
  const MemoryUiState& s = ui.memory_state.peek();
  // An id without a chat, such as 0, gives no target and counts as local, which shows the new
  // chat. So the target holds a value whenever the load below is reached.
  const bool local = s.catalogue ? !target || target->memory_id == s.catalogue->selected_memory : !target;
  if (local) {
    ui.generation.set(ui.generation.peek() + 1);
    ui.memory_state.update([&](MemoryUiState& state) { state.selected = target; });
    project(ui);
    return;
  }
  load(ui, target->memory_id, target);
}

void refresh(const app::Ui& ui) {
  const MemoryUiState& s = ui.memory_state.peek();
  if (!s.loaded() || !s.catalogue) return;
  load(ui, s.catalogue->selected_memory, s.selected);
}

void send(const app::Ui& ui) {
  if (!ready(ui) || ui.busy.peek()) return;
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
  if (!connection || ui.reactor == nullptr) return;
  auto execution = selection::selected_execution(ui);
  if (!execution) return;
  const state::Conversation* open = ui.workspace.peek().open_conversation();
  if (open == nullptr) return;
  if (!open->files.empty()) {
    ui.notice.set(std::string(kAttachmentsNotice));
    return;
  }
  if (platform::text::trim(open->draft).empty()) return;
  // The text goes as typed.
  std::string text = open->draft;
  const MemoryUiState& s = ui.memory_state.peek();
  if (!s.catalogue) return;
  std::string memory_id = s.catalogue->selected_memory;
  std::optional<ChatRef> chat = s.selected;
  remember_draft(ui);
  // Taken before the work starts, so the task can tell whether the user moved to another chat
  // while the text was being prepared.
  const std::uint64_t generation = ui.generation.peek();
  // Started before the pending entry is written, because the entry needs the request's cancel
  // token. Without a tool host an empty function is passed.
  auto started = vovi_memory_runtime::request::start_text_with_tools(
      connection->runtime, memory_id, chat, text, std::move(*execution),
      connection->tool_host ? *connection->tool_host : vovi_memory_runtime::request::ToolHostFn{});
  // There is no attempt id yet. Until preparation brings one, this entry's token is what stop uses
  // to cancel the send.
  ui.memory_state.update(
      [&](MemoryUiState& state) { state.pending.insert_or_assign(memory_id, PendingSend{chat, std::nullopt, started.token, text}); });
  ui.busy.set(true);
  // The strings and the chat are moved only now, after the request and the pending entry have used
  // them.
  execution::SendTask task{std::move(memory_id), std::move(text),          std::move(chat),
                           generation,           connection->runtime,      started.token,
                           std::move(started.prepared), std::move(started.task)};
  ui.reactor->root().spawn("memory send", [ui, task = std::move(task)](platform::reactive::TaskLink& link) mutable {
    execution::send(link, ui, std::move(task));
  });
}

void stop(const app::Ui& ui) {
  const MemoryUiState& s = ui.memory_state.peek();
  if (s.catalogue) {
    // A pending send of the selected memory is cancelled through its token, whichever of its chats
    // is open, and its own task deals with the outcome. The runtime is not asked to stop anything.
    if (auto it = s.pending.find(s.catalogue->selected_memory); it != s.pending.end()) {
      it->second.cancel.cancel();
      return;
    }
  }
  if (!s.selected) return;
  std::optional<std::string> attempt;
  // With nothing cancelled above, the attempt comes from a pending entry for exactly this chat, or
  // else from the listed view if that attempt is still open. An ended attempt gives nothing to
  // stop.
  if (auto it = s.pending.find(s.selected->memory_id);
      it != s.pending.end() && it->second.chat == s.selected && it->second.attempt) {
    attempt = it->second.attempt;
  } else if (const auto* view = s.find(*s.selected);
             view != nullptr && (*view)->attempt && memory_service::memory::attempts::is_open((*view)->attempt->phase())) {
    attempt = (*view)->attempt->id();
  }
  if (!attempt) return;
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.peek();
  if (!connection) return;
  execution::stop(ui, connection, *s.selected, std::move(*attempt));
}

std::shared_ptr<app::MemoryRoute> route() { return std::make_shared<Route>(); }

}  // namespace ostrel_vovi::memory_ui
