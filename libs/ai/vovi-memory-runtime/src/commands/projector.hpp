#pragma once
// Projections of a memory's conversations from one snapshot of its state:
// the messages and attempts are grouped by conversation once, and the
// attempts' ledger positions are read only when some conversation has one.
// The one-chat projection (`commands::project`) fills its view with the same
// steps, from the records it copies under the state's read lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <memory_domain/state.hpp>

#include "vovi_memory_runtime/commands.hpp"

namespace vovi_memory_runtime::commands {

namespace detail {

// A view of `conversation` with its ids, title and flags; no messages.
ChatView chat_of(const memory_domain::models::Conversation& conversation, std::string_view memory_id);
// Appends the message's session record; false for a plain legacy message
// (the view cannot show it: kLegacyHistory).
bool add_message(ChatView& view, const memory_domain::models::Message& message);
// Of a conversation's attempts in attempt-table order, given by their ledger
// positions (none: not in the ledger), the one a chat shows: the latest in
// the ledger, the later one of the table on equal positions. None when no
// attempt is in the ledger.
std::optional<std::size_t> shown_attempt(const std::vector<std::optional<std::uint64_t>>& positions);
// Of the same attempts, those a chat lists as ended besides the shown one:
// stopped, failed or interrupted, in the ledger, by ledger position.
std::vector<std::size_t> ended_attempts(const std::vector<const memory_domain::dag::attempt::AttemptState*>& attempts,
                                        const std::vector<std::optional<std::uint64_t>>& positions,
                                        std::optional<std::size_t> shown);

}  // namespace detail

class Projector {
 public:
  explicit Projector(const memory_service::memory::Memory& memory);

  // Holds the conversations, messages, attempts and their ledger nodes only.
  const memory_domain::state::MemoryState& state() const { return state_; }
  tl::expected<ChatView, std::string> project(std::string_view memory_id, std::string_view conversation_id);

 private:
  const memory_service::memory::Memory& memory_;
  memory_domain::state::MemoryState state_;
  std::vector<std::string> heads_;
  // conversation id → positions in state_.messages / state_.attempts
  std::unordered_map<std::string_view, std::vector<std::size_t>> messages_;
  std::unordered_map<std::string_view, std::vector<std::size_t>> attempts_;
  // Per attempt of state_.attempts: its ledger node, if the state names one,
  // and that node's position; read once, when first needed.
  std::vector<const memory_domain::dag::node::NodeId*> attempt_nodes_;
  std::optional<std::vector<std::optional<std::uint64_t>>> attempt_positions_;
};

}  // namespace vovi_memory_runtime::commands
