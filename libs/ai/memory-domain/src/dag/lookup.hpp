#pragma once
// The record lookups the ledger's checks make on the folded state: through
// the fold's index when the caller keeps one beside the state (and has caught
// it up), else through the state's own linear lookups. Both answer alike.

#include <string_view>

#include "memory_domain/dag/fold.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::dag::detail {

class Lookup {
 public:
  Lookup(const state::MemoryState& state, const fold::Index* index) : state_(state), index_(index) {}

  const state::MemoryState& state() const { return state_; }
  const fold::Index* index() const { return index_; }

  // The first message with `id`, or null.
  const models::Message* message(std::string_view id) const {
    return index_ ? index_->message(state_, id) : state_.message(id);
  }

  // The first conversation with `id`, or null.
  const models::Conversation* conversation(std::string_view id) const {
    return index_ ? index_->conversation(state_, id) : state_.conversation(id);
  }

  // Whether a user message with `id` belongs to the conversation.
  bool has_user_message(std::string_view conversation_id, std::string_view id) const {
    if (index_) return index_->has_user_message(conversation_id, id);
    for (const models::Message& m : state_.messages)
      if (m.id == id && m.role == models::Speaker::kUser && m.conversation_id && *m.conversation_id == conversation_id)
        return true;
    return false;
  }

 private:
  const state::MemoryState& state_;
  const fold::Index* index_;
};

}  // namespace memory_domain::dag::detail
