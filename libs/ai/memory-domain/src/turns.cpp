/*
 * Rebuilds the turns of one conversation from the state's flat message list, and collects the
 * source messages of observations that were redacted or record a deletion. Turns hold copies of
 * the messages, in the order of the list.
 */
#include "memory_domain/turns.hpp"

#include <algorithm>

#include "memory_domain/forget.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::turns {

std::string Turn::key() const { return messages.empty() ? std::string() : messages.front().id; }

// A user message always opens a new turn, so an unfinished turn from conversation_turns holds just
// that one message.
bool Turn::finished() const {
  return std::any_of(messages.begin(), messages.end(),
                     [](const models::Message& m) { return m.role != models::Speaker::kUser; });
}

bool Turn::contains(std::string_view message_id) const {
  return std::any_of(messages.begin(), messages.end(),
                     [&](const models::Message& m) { return m.id == message_id; });
}

std::vector<Turn> conversation_turns(const state::MemoryState& state, std::string_view conversation_id) {
  std::vector<Turn> turns;
  for (const models::Message& m : state.messages) {
    if (!m.conversation_id || *m.conversation_id != conversation_id) continue;
    if (!turns.empty() && m.role != models::Speaker::kUser) {
      turns.back().messages.push_back(m);
      continue;
    }
    Turn turn;
    // Numbers start at 1 and count within this conversation only.
    turn.number = turns.size() + 1;
    turn.messages.push_back(m);
    turns.push_back(std::move(turn));
  }
  return turns;
}

std::set<std::string> forgotten_message_ids(const state::MemoryState& state) {
  std::set<std::string> out;
  for (const models::Observation& o : state.observations) {
    // MemoryState::redact_sources writes this same marker as the whole text, so the comparison
    // must stay exact.
    if (o.text != forget::kRedactionMarker && o.kind != models::ObservationKind::kDeletion) continue;
    out.insert(o.source_message_ids.begin(), o.source_message_ids.end());
  }
  return out;
}

}  // namespace memory_domain::turns
