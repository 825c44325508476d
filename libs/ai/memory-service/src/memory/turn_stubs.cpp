// Stand-ins for the turn work until it lands: ending conversations without
// consolidating, and pipeline and summary requests that do nothing.
#include <memory_domain/dag/payload.hpp>
#include <platform/json/codec.hpp>

#include "memory/inner.hpp"

namespace memory_service::memory {

Result<void> Memory::end_active(std::optional<std::string> keep, bool) const {
  // Collects the ids in one read and commits after it has ended. With a, b and c open and keep set
  // to b, it yields a and c; without keep, all three.
  const auto open = inner_->state.read([&](const MemoryState& s) {
    std::vector<std::string> ids;
    for (const auto& conversation : s.conversations)
      if (conversation.status != memory_domain::models::ConversationStatus::kEnded && (!keep || conversation.id != *keep))
        ids.push_back(conversation.id);
    return ids;
  });
  std::vector<platform::json::Value> ended;
  for (const std::string& conversation_id : open) {
    auto committed = commit(memory_domain::dag::payload::ConversationChanged{
        conversation_id, std::nullopt, std::nullopt, std::nullopt, memory_domain::models::ConversationStatus::kEnded});
    if (!committed) return error::fail(std::move(committed.error()));
    ended.push_back(std::move(committed->value));
  }
  // Events wait until the last commit has succeeded; a failing commit returns its error before any
  // event goes out.
  for (auto& value : ended) emit("conversation.ended", std::move(value));
  return {};
}

void Memory::schedule_pipeline(bool) const {}

void Memory::schedule_turn_summaries(std::string) const {}

}  // namespace memory_service::memory
