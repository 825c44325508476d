#pragma once
// The memory controller's interface state (catalogue, memory chats, drafts).
// Empty until the memory controller exists; the frame creates its signal with
// the default value and provides it.

namespace ostrel_vovi::memory_ui {

class MemoryConnection;

struct MemoryUiState {
  bool operator==(const MemoryUiState&) const = default;
};

}  // namespace ostrel_vovi::memory_ui
