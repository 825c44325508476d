#pragma once
// A memory chat message as the conversation core's message: the first part
// (text, or the tool result) even for empty content, then one tool_use part
// per tool call whatever the role, and the provenance copied.

#include <span>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "brenvik_message/conversation.hpp"
#include "memory_llm/memory_llm.hpp"

namespace memory_llm::message_projection {

// Fails with rejected "Tool result is missing its call ID" for a tool message
// without a call id.
tl::expected<brenvik_message::conversation::Message, LlmError> project(const ChatMessage& message);

// Every message in order; the first failure fails the whole list.
tl::expected<std::vector<brenvik_message::conversation::Message>, LlmError> project_all(
    std::span<const ChatMessage> messages);
// The same, moving the texts out of `messages`.
tl::expected<std::vector<brenvik_message::conversation::Message>, LlmError> project_all(
    std::vector<ChatMessage>&& messages);

// A part of a message or request being projected: moved out of one the caller
// gave up, copied from one it only lends.
template <class T>
T take(const T& value) {
  return value;
}
template <class T>
T take(T& value) {
  return std::move(value);
}

}  // namespace memory_llm::message_projection
