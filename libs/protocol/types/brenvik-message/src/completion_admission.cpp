/*
 * Checks a batch of final tool calls in order and stops at the first one whose id or name is
 * malformed or whose id repeats an earlier one.
 */
#include "brenvik_message/completion_admission.hpp"

#include <string_view>
#include <unordered_set>

namespace brenvik_message::completion_admission {

std::string ToolIdentityError::message() const {
  return kind == Kind::Invalid ? "invalid final tool identity" : "duplicate final tool identity";
}

namespace {

constexpr std::size_t kMaxBytes = 256;

bool valid(const FinalToolCall& call) {
  // An id made only of spaces, tabs and line breaks counts as empty. Sizes are in bytes: 256
  // passes, 257 fails.
  const bool id_has_content = call.id.find_first_not_of(" \t\n\r") != std::string::npos;
  return call.id.size() <= kMaxBytes && id_has_content && !call.name.empty() && call.name.size() <= kMaxBytes;
}

}  // namespace

tl::expected<void, ToolIdentityError> validate_tool_identities(std::span<const FinalToolCall> calls) {
  // Holds views into the ids of calls, not copies, so those strings must stay unchanged during the
  // loop.
  std::unordered_set<std::string_view> seen;
  for (const FinalToolCall& call : calls) {
    if (!valid(call)) return tl::unexpected(ToolIdentityError{ToolIdentityError::Kind::Invalid});
    if (!seen.insert(call.id).second) return tl::unexpected(ToolIdentityError{ToolIdentityError::Kind::Duplicate});
  }
  return {};
}

}  // namespace brenvik_message::completion_admission
