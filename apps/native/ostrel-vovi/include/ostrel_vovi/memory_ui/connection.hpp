#pragma once
// The handle of the memory route as the tool views see it: the connection's
// tool configuration (none when it was built without a tool host) and the
// default execution settings of its chats, and the selection helpers over
// the memory controller's state.
//
// `MemoryConnection` is immutable and shared; the helpers run on the
// interface thread and read the interface context's signals (tracked).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <brenvik_message/attempt_record.hpp>

#include "ostrel_vovi/memory_ui/state.hpp"

namespace ostrel_vovi_native_resources::native_tool_config {
class NativeToolConfig;
}
namespace ostrel_vovi::app {
struct Ui;
}

namespace ostrel_vovi::memory_ui {

// The execution settings of a memory chat.
struct MemoryExecution {
  std::string model;
  std::string effort;
  std::string authority;
  brenvik_message::attempt_record::ToolPreferences tools;
  std::optional<std::string> folder;
  bool operator==(const MemoryExecution&) const = default;
};

class MemoryConnection {
 public:
  using ToolConfig = std::shared_ptr<const ostrel_vovi_native_resources::native_tool_config::NativeToolConfig>;

  MemoryConnection(ToolConfig tool_config, std::optional<MemoryExecution> execution)
      : tool_config_(std::move(tool_config)), execution_(std::move(execution)) {}

  const ToolConfig& tool_config() const { return tool_config_; }
  const std::optional<MemoryExecution>& execution() const { return execution_; }

 private:
  ToolConfig tool_config_;
  std::optional<MemoryExecution> execution_;
};

// The memory view is loaded, no tool change is being checked, the selected
// chat is not answering, and the connection has default execution settings.
bool ready(const app::Ui& ui);

namespace selection {

inline constexpr std::string_view kWaitText = "Wait for the current response to finish";
inline constexpr std::string_view kChangedText = "The selected memory or conversation changed";

// The selected chat's settings: the connection's defaults with the chat's own
// tool selection over them; none without a connection or defaults.
std::optional<MemoryExecution> selected_execution(const app::Ui& ui);
// The selected chat's address; none while the view is not loaded.
std::optional<ChatAddress> selection_address(const app::Ui& ui);
// Stores `tools` for the chat at `address`, unless the controller cannot take
// a change now or another chat (or a newer load, `generation`) is shown.
std::optional<std::string> select_tools(const app::Ui& ui, const ChatAddress& address, std::uint64_t generation,
                                        brenvik_message::attempt_record::ToolPreferences tools);

}  // namespace selection

}  // namespace ostrel_vovi::memory_ui
