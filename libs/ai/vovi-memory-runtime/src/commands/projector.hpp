#pragma once
// Projections of a memory's conversations from one snapshot of its state:
// the messages and attempts are grouped by conversation once, and the
// ledger's node summaries are read only when some attempt needs a rank.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <memory_domain/state.hpp>

#include "vovi_memory_runtime/commands.hpp"

namespace vovi_memory_runtime::commands {

class Projector {
 public:
  explicit Projector(const memory_service::memory::Memory& memory);

  const memory_domain::state::MemoryState& state() const { return state_; }
  tl::expected<ChatView, std::string> project(std::string_view memory_id, std::string_view conversation_id);

 private:
  // The ledger position of a node, none without a summary.
  std::optional<std::uint64_t> position(const std::string& node);

  const memory_service::memory::Memory& memory_;
  memory_domain::state::MemoryState state_;
  std::vector<std::string> heads_;
  // conversation id → positions in state_.messages / state_.attempts
  std::unordered_map<std::string_view, std::vector<std::size_t>> messages_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> attempts_;
  std::optional<std::unordered_map<std::string, std::uint64_t>> positions_;
};

}  // namespace vovi_memory_runtime::commands
