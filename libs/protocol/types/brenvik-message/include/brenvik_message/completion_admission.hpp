#pragma once
// The check that the tool calls of a finished reply have usable, distinct
// identities. Pure; any thread.

#include <span>
#include <string>

#include <tl/expected.hpp>

namespace brenvik_message::completion_admission {

// One tool call collected for a finished reply.
struct FinalToolCall {
  std::string id;
  std::string name;
  std::string input;  // the arguments as JSON text
};

struct ToolIdentityError {
  enum class Kind { Invalid, Duplicate };
  Kind kind;

  // "invalid final tool identity" or "duplicate final tool identity".
  std::string message() const;
  friend bool operator==(const ToolIdentityError&, const ToolIdentityError&) = default;
};

// Checks the calls in order and reports the first fault: a call is valid when
// its identifier is at most 256 bytes and holds a character other than space,
// tab, line feed and carriage return, and its name is 1 to 256 bytes; a valid
// call may not repeat an earlier identifier (compared byte for byte).
[[nodiscard]] tl::expected<void, ToolIdentityError> validate_tool_identities(std::span<const FinalToolCall> calls);

}  // namespace brenvik_message::completion_admission
