#pragma once
// The memory controller's interface state: the open memory chat's address,
// whether the view is loaded, whether the selected chat is still answering
// or has a send pending, the busy flag of a tool change being checked, and
// the tool selections chosen per chat. The frame creates its signal with the
// default value and provides it; the memory controller fills it.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <brenvik_message/attempt_record.hpp>

namespace ostrel_vovi::memory_ui {

class MemoryConnection;

// (memory id, conversation id; none for a chat not started yet).
using ChatAddress = std::pair<std::string, std::optional<std::string>>;

struct MemoryUiState {
  bool loaded = false;
  std::optional<ChatAddress> address;
  // The selected chat has an unfinished answer or a pending send.
  bool answering = false;
  // A tool selection change is being checked.
  bool busy = false;
  std::map<ChatAddress, brenvik_message::attempt_record::ToolPreferences> chat_tools;
  bool operator==(const MemoryUiState&) const = default;
};

}  // namespace ostrel_vovi::memory_ui
