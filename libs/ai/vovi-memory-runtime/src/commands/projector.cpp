#include "projector.hpp"

namespace vovi_memory_runtime::commands {

namespace detail {

ChatView chat_of(const memory_domain::models::Conversation& conversation, std::string_view memory_id) {
  ChatView view;
  view.memory_id = std::string(memory_id);
  view.conversation_id = conversation.id;
  view.title = conversation.title;
  view.archived = conversation.archived;
  view.pinned = conversation.pinned;
  return view;
}

bool add_message(ChatView& view, const memory_domain::models::Message& message) {
  if (!message.canonical) return false;
  view.messages.push_back(*message.canonical);
  return true;
}

std::optional<std::size_t> shown_attempt(const std::vector<std::optional<std::uint64_t>>& positions) {
  std::optional<std::size_t> shown;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (!positions[i]) continue;
    if (!shown || *positions[i] >= *positions[*shown]) shown = i;
  }
  return shown;
}

}  // namespace detail

namespace {

// The ledger node that made attempt record `id`, or null.
const memory_domain::dag::node::NodeId* node_of(const memory_domain::state::MemoryState& state, std::string_view id) {
  const std::size_t cursor = state.node_of.index_of(id);
  if (cursor == state.node_of.size()) return nullptr;
  return &state.node_of.at(cursor).second;
}

}  // namespace

Projector::Projector(const memory_service::memory::Memory& memory)
    : memory_(memory), state_(memory.state().snapshot()), heads_(memory.dag_heads()) {
  for (std::size_t i = 0; i < state_.messages.size(); ++i) {
    const auto& conversation = state_.messages[i].conversation_id;
    if (conversation) messages_[*conversation].push_back(i);
  }
  attempt_nodes_.reserve(state_.attempts.size());
  for (std::size_t i = 0; i < state_.attempts.size(); ++i) {
    const auto& [id, attempt] = state_.attempts.at(i);
    attempts_[attempt.captured.scope.conversation_id].push_back(i);
    attempt_nodes_.push_back(node_of(state_, id));
  }
}

tl::expected<ChatView, std::string> Projector::project(std::string_view memory_id, std::string_view conversation_id) {
  const auto* conversation = state_.conversation(conversation_id);
  if (!conversation) return tl::unexpected(std::string(kConversationNotFound));

  ChatView view = detail::chat_of(*conversation, memory_id);
  view.heads = heads_;

  if (auto found = messages_.find(conversation_id); found != messages_.end()) {
    view.messages.reserve(found->second.size());
    for (const std::size_t i : found->second) {
      if (!detail::add_message(view, state_.messages[i])) return tl::unexpected(std::string(kLegacyHistory));
    }
  }

  if (auto found = attempts_.find(conversation_id); found != attempts_.end()) {
    if (!attempt_positions_) {
      // Every attempt's position at once: one look-up each in the ledger's
      // id index, under one hold of its lock.
      std::vector<std::string_view> nodes;
      nodes.reserve(attempt_nodes_.size());
      for (const auto* node : attempt_nodes_) nodes.push_back(node != nullptr ? std::string_view(node->text()) : "");
      attempt_positions_ = memory_.dag_positions(nodes);
      for (std::size_t i = 0; i < attempt_nodes_.size(); ++i) {
        if (attempt_nodes_[i] == nullptr) (*attempt_positions_)[i].reset();
      }
    }
    std::vector<std::optional<std::uint64_t>> positions;
    positions.reserve(found->second.size());
    for (const std::size_t i : found->second) positions.push_back((*attempt_positions_)[i]);
    if (auto shown = detail::shown_attempt(positions)) {
      const std::size_t i = found->second[*shown];
      view.attempt = memory_service::memory::attempts::AttemptView{state_.attempts.at(i).second, *attempt_nodes_[i]};
    }
  }
  return view;
}

tl::expected<ChatView, std::string> project(const memory_service::memory::Memory& memory, std::string_view memory_id,
                                            std::string_view conversation_id) {
  // One chat: its records are copied out under the state's read lock, not
  // the whole state; the attempts' positions are read from the ledger
  // afterwards (its lock is never taken inside the state's).
  struct Candidate {
    memory_domain::dag::attempt::AttemptState attempt;
    memory_domain::dag::node::NodeId node;
  };
  std::vector<Candidate> candidates;
  auto read = memory.state().read([&](const memory_domain::state::MemoryState& state)
                                      -> tl::expected<ChatView, std::string> {
    const auto* conversation = state.conversation(conversation_id);
    if (!conversation) return tl::unexpected(std::string(kConversationNotFound));
    ChatView view = detail::chat_of(*conversation, memory_id);
    for (const auto& message : state.messages) {
      if (!message.conversation_id || *message.conversation_id != conversation_id) continue;
      if (!detail::add_message(view, message)) return tl::unexpected(std::string(kLegacyHistory));
    }
    for (std::size_t i = 0; i < state.attempts.size(); ++i) {
      const auto& [id, attempt] = state.attempts.at(i);
      if (attempt.captured.scope.conversation_id != conversation_id) continue;
      if (const auto* node = node_of(state, id)) candidates.push_back(Candidate{attempt, *node});
    }
    return view;
  });
  if (!read) return read;
  ChatView& view = *read;
  view.heads = memory.dag_heads();
  if (!candidates.empty()) {
    std::vector<std::string_view> nodes;
    nodes.reserve(candidates.size());
    for (const Candidate& candidate : candidates) nodes.push_back(candidate.node.text());
    if (auto shown = detail::shown_attempt(memory.dag_positions(nodes))) {
      Candidate& chosen = candidates[*shown];
      view.attempt = memory_service::memory::attempts::AttemptView{std::move(chosen.attempt), std::move(chosen.node)};
    }
  }
  return read;
}

}  // namespace vovi_memory_runtime::commands
