/*
 * Builds chat views out of a memory's state: the messages, the one attempt shown, and the other
 * attempts that were stopped, failed or interrupted. Attempts are ranked by the ledger position of
 * the node that made them, and one without a position appears in neither place. There are two ways
 * in: Projector copies the tables once and serves many chats, while the free project() copies the
 * records of a single chat. Both release the state's read lock before asking the ledger for heads
 * or positions, and both use the same detail functions to choose attempts.
 */
#include "projector.hpp"

#include <algorithm>
#include <cstdint>

namespace vovi_memory_runtime::commands {

namespace {

EndedAttempt ended_of_state(const memory_domain::dag::attempt::AttemptState& state) {
  EndedAttempt out;
  out.attempt_id = state.captured.attempt.id;
  out.user_message_id = state.captured.scope.user_message_id;
  out.phase = state.captured.attempt.phase;
  out.partial = state.partial;
  out.tools.reserve(state.tools.size());
  for (const auto& [id, record] : state.tools) out.tools.push_back(record.part);
  // Parts without an order keep the id order they are stored in.
  std::stable_sort(out.tools.begin(), out.tools.end(), [](const auto& a, const auto& b) {
    // A missing order counts as the largest value and so sorts last. Parts stored as a (no order),
    // b (2), c (1) come out as c, b, a.
    return a.order.value_or(UINT32_MAX) < b.order.value_or(UINT32_MAX);
  });
  for (const auto& [id, approval] : state.approvals) {
    // One denied approval is enough to mark the whole attempt.
    if (approval.decision == brenvik_protocol::approval::ApprovalDecision::Denied) out.denied = true;
  }
  return out;
}

}  // namespace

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

// Returns false, leaving the view as it was, for a message without a canonical record; both
// callers then give up the whole chat with kLegacyHistory.
bool add_message(ChatView& view, const memory_domain::models::Message& message) {
  if (!message.canonical) return false;
  view.messages.push_back(message.canonical.shared());
  return true;
}

// Gives the index of the highest position, skipping attempts that have none; a tie goes to the
// later index. Positions 4, none, 9, 9 give index 3. Empty when no attempt has a position.
std::optional<std::size_t> shown_attempt(const std::vector<std::optional<std::uint64_t>>& positions) {
  std::optional<std::size_t> shown;
  for (std::size_t i = 0; i < positions.size(); ++i) {
    if (!positions[i]) continue;
    if (!shown || *positions[i] >= *positions[*shown]) shown = i;
  }
  return shown;
}

// Returns indices into `attempts`, ordered by ledger position; `positions` must run parallel to
// it. With three failed attempts at positions 7, 3, 9 and index 2 shown, the result is 1, 0.
std::vector<std::size_t> ended_attempts(const std::vector<const memory_domain::dag::attempt::AttemptState*>& attempts,
                                        const std::vector<std::optional<std::uint64_t>>& positions,
                                        std::optional<std::size_t> shown) {
  using brenvik_message::attempt_record::Phase;
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < attempts.size(); ++i) {
    // An empty `shown` equals no index, so nothing is left out on its account.
    if (i == shown || !positions[i]) continue;
    const Phase phase = attempts[i]->captured.attempt.phase;
    if (phase == Phase::Stopped || phase == Phase::Failed || phase == Phase::Interrupted) out.push_back(i);
  }
  // Both dereferences hold because the loop kept only indices that have a position.
  std::stable_sort(out.begin(), out.end(), [&](std::size_t a, std::size_t b) { return *positions[a] < *positions[b]; });
  return out;
}

}  // namespace detail

EndedAttempt ended_of(const memory_service::memory::attempts::AttemptView& attempt) {
  return ended_of_state(attempt.state);
}

namespace {

// The ledger node that made attempt record `id`, or null.
const memory_domain::dag::node::NodeId* node_of(const memory_domain::state::MemoryState& state, std::string_view id) {
  // index_of gives the table's size when the id is absent. The pointer returned leads into
  // `state`, so it may be used only while that table lives unchanged.
  const std::size_t cursor = state.node_of.index_of(id);
  if (cursor == state.node_of.size()) return nullptr;
  return &state.node_of.at(cursor).second;
}

}  // namespace

Projector::Projector(const memory_service::memory::Memory& memory) : memory_(memory) {
  // The tables a chat is made of, copied under one hold of the read lock: as
  // consistent as a whole snapshot, without the stage work and the learnt
  // records, by far the state's largest part.
  memory.state().read([&](const memory_domain::state::MemoryState& state) {
    state_.node_of = state.node_of;
    state_.conversations = state.conversations;
    state_.messages = state.messages;
    state_.attempts = state.attempts;
  });
  // Read after the state's lock is released, so the heads may already be newer than the copied
  // tables.
  heads_ = memory.dag_heads();
  for (std::size_t i = 0; i < state_.messages.size(); ++i) {
    const auto& conversation = state_.messages[i].conversation_id;
    // Indices are added in table order, which keeps each chat's messages in the order the state
    // holds them. Messages without a conversation are left out.
    if (conversation) messages_[*conversation].push_back(i);
  }
  attempt_nodes_.reserve(state_.attempts.size());
  for (std::size_t i = 0; i < state_.attempts.size(); ++i) {
    const auto& [id, attempt] = state_.attempts.at(i);
    attempts_[attempt.captured.scope.conversation_id].push_back(i);
    // Runs parallel to state_.attempts, with null for an attempt that has no node. The pointers
    // lead into state_.node_of, so state_ must not change after construction.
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
    // Filled by the first chat that has attempts and kept for the later ones, which is why
    // project() is not const.
    if (!attempt_positions_) {
      // Every attempt's position at once: one look-up each in the ledger's
      // id index, under one hold of its lock.
      std::vector<std::string_view> nodes;
      nodes.reserve(attempt_nodes_.size());
      // An attempt without a node still gets an entry, so that the positions returned line up with
      // attempt_nodes_.
      for (const auto* node : attempt_nodes_) nodes.push_back(node != nullptr ? std::string_view(node->text()) : "");
      attempt_positions_ = memory_.dag_positions(nodes);
      for (std::size_t i = 0; i < attempt_nodes_.size(); ++i) {
        // Clears whatever the look-up gave for the placeholder. An attempt without a node can then
        // never be shown, which the dereference of its node below relies on.
        if (attempt_nodes_[i] == nullptr) (*attempt_positions_)[i].reset();
      }
    }
    std::vector<std::optional<std::uint64_t>> positions;
    std::vector<const memory_domain::dag::attempt::AttemptState*> states;
    positions.reserve(found->second.size());
    states.reserve(found->second.size());
    for (const std::size_t i : found->second) {
      positions.push_back((*attempt_positions_)[i]);
      states.push_back(&state_.attempts.at(i).second);
    }
    const std::optional<std::size_t> shown = detail::shown_attempt(positions);
    if (shown) {
      const std::size_t i = found->second[*shown];
      // The state is copied, not moved, because the projector may be asked for the same chat
      // again.
      view.attempt = memory_service::memory::attempts::AttemptView{state_.attempts.at(i).second, *attempt_nodes_[i]};
    }
    for (const std::size_t k : detail::ended_attempts(states, positions, shown)) view.ended.push_back(ended_of_state(*states[k]));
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
  // Copies, not pointers, because they are used after the read lock is released.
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
      // An attempt without a node is dropped here, so unlike in Projector every candidate has a
      // node and no placeholder is needed.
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
    const auto positions = memory.dag_positions(nodes);
    std::vector<const memory_domain::dag::attempt::AttemptState*> states;
    states.reserve(candidates.size());
    // These pointers lead into `candidates`, which must not grow or be reordered from here on.
    for (const Candidate& candidate : candidates) states.push_back(&candidate.attempt);
    const std::optional<std::size_t> shown = detail::shown_attempt(positions);
    // ended_attempts leaves out the shown index, so the attempt moved out below is not among those
    // copied here.
    for (const std::size_t k : detail::ended_attempts(states, positions, shown)) view.ended.push_back(ended_of_state(*states[k]));
    if (shown) {
      Candidate& chosen = candidates[*shown];
      // The candidates are this call's own copies, so the chosen one can be moved into the view.
      view.attempt = memory_service::memory::attempts::AttemptView{std::move(chosen.attempt), std::move(chosen.node)};
    }
  }
  return read;
}

}  // namespace vovi_memory_runtime::commands
