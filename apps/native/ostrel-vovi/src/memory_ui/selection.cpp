#include "ostrel_vovi/memory_ui/connection.hpp"

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::memory_ui {

bool ready(const app::Ui& ui) {
  const std::shared_ptr<MemoryConnection> connection = ui.memory.get();
  const bool state_ready = ui.memory_state.with(
      [](const MemoryUiState& s) { return s.loaded && !s.busy && !s.answering && s.address.has_value(); });
  return state_ready && connection && connection->execution().has_value();
}

namespace selection {

std::optional<MemoryExecution> selected_execution(const app::Ui& ui) {
  const std::shared_ptr<MemoryConnection> connection = ui.memory.get();
  if (!connection || !connection->execution()) return std::nullopt;
  MemoryExecution execution = *connection->execution();
  ui.memory_state.with([&](const MemoryUiState& s) {
    if (!s.address) return;
    if (auto it = s.chat_tools.find(*s.address); it != s.chat_tools.end()) execution.tools = it->second;
  });
  return execution;
}

std::optional<ChatAddress> selection_address(const app::Ui& ui) {
  return ui.memory_state.with([](const MemoryUiState& s) -> std::optional<ChatAddress> {
    if (!s.loaded) return std::nullopt;
    return s.address;
  });
}

std::optional<std::string> select_tools(const app::Ui& ui, const ChatAddress& address, std::uint64_t generation,
                                        brenvik_message::attempt_record::ToolPreferences tools) {
  if (!ready(ui) || ui.busy.peek()) return std::string(kWaitText);
  if (selection_address(ui) != address || ui.generation.peek() != generation) return std::string(kChangedText);
  ui.memory_state.update([&](MemoryUiState& s) { s.chat_tools.insert_or_assign(address, std::move(tools)); });
  return std::nullopt;
}

}  // namespace selection

}  // namespace ostrel_vovi::memory_ui
