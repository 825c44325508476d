#pragma once
// A conversation's messages grouped into turns, and the messages the user had
// forgotten. Plain functions over a state the caller holds unchanged (under
// `SharedState::read`, or on a snapshot).
//
// A turn begins with a user message and holds the replies up to the next user
// message; only the first turn may begin with another role.

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "memory_domain/models.hpp"

namespace memory_domain::state {
struct MemoryState;
}

namespace memory_domain::turns {

struct Turn {
  std::vector<models::Message> messages;  // copies, in the state's order
  std::uint64_t number = 0;               // from 1 within its conversation

  // The id of the first message ("" for none); turn summaries are keyed by it.
  std::string key() const;
  // Whether any message is not the user's: the turn got a reply.
  bool finished() const;
  bool contains(std::string_view message_id) const;

  friend bool operator==(const Turn&, const Turn&) = default;
};

std::vector<Turn> conversation_turns(const state::MemoryState& state, std::string_view conversation_id);

// The sources of every observation whose text is the redaction marker or whose
// kind is a deletion, whether or not those messages are still held.
std::set<std::string> forgotten_message_ids(const state::MemoryState& state);

}  // namespace memory_domain::turns
