#pragma once
// The conversation as it will stand once a streaming step with tool calls
// that the provider ran itself is added: saved while the step still streams,
// so a crash keeps what the user already saw.
//
// Pure; copies what it needs.

#include <map>
#include <span>
#include <string>
#include <vector>

#include <brenvik_message/conversation.hpp>

namespace brenvik_agent_loop::standard::progress {

struct ObservedResult {
  bool success = false;
  std::string output;
};
// By call id.
using ObservedResults = std::map<std::string, ObservedResult, std::less<>>;

// The history; then, when there are parts or text, an assistant message with
// the observed parts followed by one text part holding `step_text`; then a
// tool result (with "is_error" set explicitly) for every observed tool use
// that has a result.
std::vector<brenvik_message::conversation::Message> observed_snapshot(
    std::span<const brenvik_message::conversation::Message> history,
    std::span<const brenvik_message::conversation::ContentPart> observed_parts, std::string_view step_text,
    const ObservedResults& results);

}  // namespace brenvik_agent_loop::standard::progress
