#include "projector.hpp"

namespace vovi_memory_runtime::commands {

Projector::Projector(const memory_service::memory::Memory& memory)
    : memory_(memory), state_(memory.state().snapshot()), heads_(memory.dag_heads()) {
  for (std::size_t i = 0; i < state_.messages.size(); ++i) {
    const auto& conversation = state_.messages[i].conversation_id;
    if (conversation) messages_[*conversation].push_back(i);
  }
  for (std::size_t i = 0; i < state_.attempts.size(); ++i) {
    attempts_[state_.attempts.at(i).second.captured.scope.conversation_id].push_back(i);
  }
}

std::optional<std::uint64_t> Projector::position(const std::string& node) {
  if (!positions_) {
    positions_.emplace();
    for (auto& summary : memory_.dag_summaries()) positions_->emplace(std::move(summary.id), summary.index);
  }
  auto found = positions_->find(node);
  if (found == positions_->end()) return std::nullopt;
  return found->second;
}

tl::expected<ChatView, std::string> Projector::project(std::string_view memory_id, std::string_view conversation_id) {
  const auto* conversation = state_.conversation(conversation_id);
  if (!conversation) return tl::unexpected(std::string(kConversationNotFound));

  ChatView view;
  view.memory_id = std::string(memory_id);
  view.conversation_id = std::string(conversation_id);
  view.title = conversation->title;
  view.archived = conversation->archived;
  view.pinned = conversation->pinned;
  view.heads = heads_;

  if (auto found = messages_.find(conversation_id); found != messages_.end()) {
    view.messages.reserve(found->second.size());
    for (const std::size_t i : found->second) {
      const auto& canonical = state_.messages[i].canonical;
      if (!canonical) return tl::unexpected(std::string(kLegacyHistory));
      view.messages.push_back(*canonical);
    }
  }

  if (auto found = attempts_.find(conversation_id); found != attempts_.end()) {
    std::optional<std::uint64_t> best;
    for (const std::size_t i : found->second) {
      const auto& [id, attempt] = state_.attempts.at(i);
      const std::size_t cursor = state_.node_of.index_of(id);
      if (cursor == state_.node_of.size()) continue;
      const auto& node = state_.node_of.at(cursor).second;
      const auto rank = position(node.text());
      if (!rank) continue;
      // On equal rank the later attempt of the table wins.
      if (!best || *rank >= *best) {
        best = rank;
        view.attempt = memory_service::memory::attempts::AttemptView{attempt, node};
      }
    }
  }
  return view;
}

tl::expected<ChatView, std::string> project(const memory_service::memory::Memory& memory, std::string_view memory_id,
                                            std::string_view conversation_id) {
  // One chat: its records are copied out under the state's read lock, not
  // the whole state; the attempts' ranks are read from the ledger afterwards.
  struct Candidate {
    memory_domain::dag::attempt::AttemptState attempt;
    memory_domain::dag::node::NodeId node;
  };
  std::vector<Candidate> candidates;
  auto read = memory.state().read([&](const memory_domain::state::MemoryState& state)
                                      -> tl::expected<ChatView, std::string> {
    const auto* conversation = state.conversation(conversation_id);
    if (!conversation) return tl::unexpected(std::string(kConversationNotFound));
    ChatView view;
    view.memory_id = std::string(memory_id);
    view.conversation_id = std::string(conversation_id);
    view.title = conversation->title;
    view.archived = conversation->archived;
    view.pinned = conversation->pinned;
    for (const auto& message : state.messages) {
      if (!message.conversation_id || *message.conversation_id != conversation_id) continue;
      if (!message.canonical) return tl::unexpected(std::string(kLegacyHistory));
      view.messages.push_back(*message.canonical);
    }
    for (std::size_t i = 0; i < state.attempts.size(); ++i) {
      const auto& [id, attempt] = state.attempts.at(i);
      if (attempt.captured.scope.conversation_id != conversation_id) continue;
      const std::size_t cursor = state.node_of.index_of(id);
      if (cursor == state.node_of.size()) continue;
      candidates.push_back(Candidate{attempt, state.node_of.at(cursor).second});
    }
    return view;
  });
  if (!read) return read;
  ChatView& view = *read;
  view.heads = memory.dag_heads();
  if (!candidates.empty()) {
    std::unordered_map<std::string, std::uint64_t> positions;
    for (auto& summary : memory.dag_summaries()) positions.emplace(std::move(summary.id), summary.index);
    std::optional<std::uint64_t> best;
    for (Candidate& candidate : candidates) {
      auto found = positions.find(candidate.node.text());
      if (found == positions.end()) continue;
      // On equal rank the later attempt of the table wins.
      if (!best || found->second >= *best) {
        best = found->second;
        view.attempt = memory_service::memory::attempts::AttemptView{std::move(candidate.attempt), candidate.node};
      }
    }
  }
  return read;
}

}  // namespace vovi_memory_runtime::commands
