#pragma once
// The conversation menu's actions on a native conversation.

#include <string>
#include <variant>

namespace ostrel_vovi::native_session::navigation_repository {

struct Rename {
  std::string name;
};
struct Pin {
  bool pinned = false;
};
struct Archive {
  bool archived = false;  // false: restore
};
struct Delete {};

using ConversationAction = std::variant<Rename, Pin, Archive, Delete>;

// Conversation names keep at most this many characters (Unicode scalar values).
inline constexpr std::size_t kNameChars = 80;

}  // namespace ostrel_vovi::native_session::navigation_repository
