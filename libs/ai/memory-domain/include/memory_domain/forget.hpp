#pragma once
// What removing a conversation from a memory's state took away. The removal
// itself is `state::MemoryState::remove_conversation`.
//
// Deleting takes the conversation, its messages and their turn summaries and
// leaves what the consolidation stages drew from them. Forgetting also wipes
// what was learnt only from that conversation: the text of such observations,
// reflections and wiki claims becomes the redaction marker, and those still
// open, pending or active change status. Viewer notes, answer attempts and
// captured stage work are left as they are.

#include <cstdint>
#include <string_view>

#include <platform/json/codec.hpp>

namespace memory_domain::forget {

namespace json = platform::json;

// Replaces every text wiped at the user's request.
inline constexpr std::string_view kRedactionMarker = "[redacted at user request]";
// The status reason of a pending reflection rejected by forgetting.
inline constexpr std::string_view kDeletedReason = "its conversation was deleted";

enum class Mode : std::uint8_t { kDelete, kForget };

// JSON {"messages","observations","reflections","claims"}; written only.
struct Removed {
  std::uint64_t messages = 0;      // distinct ids of the conversation's messages
  std::uint64_t observations = 0;  // wiped (0 when deleting)
  std::uint64_t reflections = 0;   // wiped (0 when deleting)
  std::uint64_t claims = 0;        // active claims now deleted (0 when deleting)

  friend bool operator==(const Removed&, const Removed&) = default;
};

const json::Record<Removed>& describe(json::Tag<Removed>);

}  // namespace memory_domain::forget
