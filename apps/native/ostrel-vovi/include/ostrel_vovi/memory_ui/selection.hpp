#pragma once
// Which execution a message of the open memory chat gets, the tools dialog's
// change of the open chat's tool selection, and the folder form's working
// folder before a chat's first message.
//
// The execution of a chat: the connection's default, then the tools and
// folder its last attempt ran with, then what the user chose for the chat
// (a chosen "no folder" included).
//
// Interface thread only; `folder` checks the path in a root-scope task.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <brenvik_message/attempt_record.hpp>
#include <vovi_memory_runtime/capture.hpp>

#include "ostrel_vovi/memory_ui/state.hpp"

namespace ostrel_vovi::app {
struct Ui;
}

namespace ostrel_vovi::memory_ui::selection {

inline constexpr std::string_view kWaitText = "Wait for the current response to finish";
inline constexpr std::string_view kChangedText = "The selected memory or conversation changed";
inline constexpr std::string_view kFolderFixedText = "The working folder is fixed after the first message";

// The execution of `chat` (none: the selected memory's new chat) over
// `defaults`; none while the state is not loaded or has no catalogue.
std::optional<vovi_memory_runtime::capture::MemoryExecution> for_chat(
    const MemoryUiState& state, const std::optional<ChatRef>& chat,
    vovi_memory_runtime::capture::MemoryExecution defaults);
// The selected chat's execution; none without a connection or its defaults.
std::optional<vovi_memory_runtime::capture::MemoryExecution> selected_execution(const app::Ui& ui);
// The selected chat's key; none while the view is not loaded.
std::optional<ChatKey> selection_address(const app::Ui& ui);
// Stores `tools` for the chat at `key`, unless the controller cannot take a
// change now or another chat (or a newer selection, `generation`) is shown.
std::optional<std::string> select_tools(const app::Ui& ui, const ChatKey& key, std::uint64_t generation,
                                        brenvik_message::attempt_record::ToolPreferences tools);
// Whether the open chat's working folder may still be set.
bool folder_editable(const app::Ui& ui);
// Checks `text` as the working folder of the open chat `id` and stores it.
void folder(const app::Ui& ui, std::uint64_t id, std::string text);

}  // namespace ostrel_vovi::memory_ui::selection
