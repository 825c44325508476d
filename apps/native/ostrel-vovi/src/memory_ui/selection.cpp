/*
 * Works out the tools and folder a chat runs with and records the user's changes to them. Choices
 * are stored in the memory state under the same keys as drafts, one of them for a memory's new
 * chat. A change is taken only if the key and the generation still match those it was made for. A
 * typed folder is checked in a task first, so its conditions are tested again when the result
 * arrives.
 */
#include "ostrel_vovi/memory_ui/selection.hpp"

#include <exception>
#include <utility>

#include <ostrel_vovi_native_resources/folder_adapter.hpp>

#include "ostrel_vovi/app/ui.hpp"
#include "ostrel_vovi/memory_ui/connection.hpp"

namespace ostrel_vovi::memory_ui::selection {

namespace {

constexpr std::string_view kFolderUnavailable = "Folder is unavailable";

}  // namespace

// Layers the settings: the defaults, then the chat's last attempt, then the stored choices. With
// tools A as default and B in the attempt the result is B, unless a stored choice C replaces it.
// There is no result before the state is loaded and has a catalogue.
std::optional<MemoryExecution> for_chat(const MemoryUiState& state, const std::optional<ChatRef>& chat,
                                        MemoryExecution defaults) {
  if (!state.loaded() || !state.catalogue) return std::nullopt;
  MemoryExecution execution = std::move(defaults);
  ChatKey key;
  if (chat) {
    if (const auto* view = state.find(*chat); view != nullptr && (*view)->attempt) {
      const auto& attempt = (*view)->attempt->state.captured.attempt;
      execution.tools = attempt.tools;
      // An attempt without a folder clears the default folder instead of falling back to it.
      execution.folder = attempt.folder ? std::optional<std::string>(attempt.folder->string()) : std::nullopt;
    }
    key = draft_key(chat->memory_id, chat);
  } else {
    key = draft_key(state.catalogue->selected_memory, std::nullopt);
  }
  if (auto it = state.tools.find(key); it != state.tools.end()) execution.tools = it->second;
  // The stored value may itself be empty, which is a choice of no folder and overrides the layers
  // below as well.
  if (auto it = state.folders.find(key); it != state.folders.end()) execution.folder = it->second;
  return execution;
}

std::optional<MemoryExecution> selected_execution(const app::Ui& ui) {
  const std::shared_ptr<const MemoryConnection> connection = ui.memory.get();
  if (!connection || !connection->execution) return std::nullopt;
  return ui.memory_state.with(
      [&](const MemoryUiState& s) { return for_chat(s, s.selected, *connection->execution); });
}

std::optional<ChatKey> selection_address(const app::Ui& ui) {
  return ui.memory_state.with([](const MemoryUiState& s) -> std::optional<ChatKey> {
    if (!s.loaded() || !s.catalogue) return std::nullopt;
    if (s.selected) return draft_key(s.selected->memory_id, s.selected);
    return draft_key(s.catalogue->selected_memory, std::nullopt);
  });
}

std::optional<std::string> select_tools(const app::Ui& ui, const ChatKey& key, std::uint64_t generation,
                                        brenvik_message::attempt_record::ToolPreferences tools) {
  if (!ready(ui) || ui.busy.peek()) return std::string(kWaitText);
  // The key alone is not enough, since two new chats in a row share it. A choice made at
  // generation 4 is refused at 5 even if the key is equal. A refusal returns the text to show,
  // success returns nothing.
  if (selection_address(ui) != key || ui.generation.peek() != generation) return std::string(kChangedText);
  ui.memory_state.update([&](MemoryUiState& s) { s.tools.insert_or_assign(key, std::move(tools)); });
  return std::nullopt;
}

// The folder can change until a chat has content: with no chat selected, or a listed one without
// messages or an attempt. A selected chat that is not listed counts as fixed.
bool folder_editable(const app::Ui& ui) {
  if (!ready(ui) || ui.busy.get()) return false;
  return ui.memory_state.with([](const MemoryUiState& s) {
    if (!s.selected) return true;
    const auto* view = s.find(*s.selected);
    if (view == nullptr || !(*view)->messages.empty()) return false;
    return !(*view)->attempt.has_value();
  });
}

void folder(const app::Ui& ui, std::uint64_t id, std::string text) {
  if (!folder_editable(ui)) return;
  if (ui.workspace.peek().active != id) return;
  auto key = selection_address(ui);
  if (!key || ui.reactor == nullptr) return;
  const std::uint64_t generation = ui.generation.peek();
  ui.memory_state.update([](MemoryUiState& s) { s.folder_check = true; });
  platform::async::RuntimeHandle runtime = ui.reactor->runtime();
  ui.reactor->root().spawn("memory working folder", [ui, runtime, key = std::move(*key), generation,
                                                     text = std::move(text)](platform::reactive::TaskLink& link) {
    using Checked = tl::expected<std::optional<std::filesystem::path>, std::string>;
    // Starts out as an error, so an exception from the check leaves the unavailable text as the
    // result.
    Checked checked = tl::unexpected(std::string(kFolderUnavailable));
    try {
      checked = ostrel_vovi_native_resources::resources::folder_adapter::typed_folder(text, runtime);
    } catch (const std::exception&) {
    }
    (void)link.call([&] {
      // Cleared before the tests below, whose early returns would otherwise leave the check shown
      // as running.
      ui.memory_state.update([](MemoryUiState& s) { s.folder_check = false; });
      // A result for a chat the user has left is dropped without a notice.
      if (selection_address(ui) != key || ui.generation.peek() != generation) return;
      if (!checked) {
        ui.notice.set(std::move(checked.error()));
        return;
      }
      // A message may have been sent from this chat while the path was checked, which fixes its
      // folder.
      if (!folder_editable(ui)) {
        ui.notice.set(std::string(kFolderFixedText));
        return;
      }
      // A check that succeeds without a path is stored as an empty choice, which means no folder
      // and not the default one.
      std::optional<std::string> chosen = *checked ? std::optional<std::string>((*checked)->string()) : std::nullopt;
      ui.memory_state.update([&](MemoryUiState& s) { s.folders.insert_or_assign(key, std::move(chosen)); });
      project(ui);
      ui.dismiss();
    });
  });
}

}  // namespace ostrel_vovi::memory_ui::selection
