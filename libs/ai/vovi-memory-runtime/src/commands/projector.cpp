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
  Projector projector(memory);
  return projector.project(memory_id, conversation_id);
}

}  // namespace vovi_memory_runtime::commands
