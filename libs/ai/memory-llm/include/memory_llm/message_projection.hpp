#pragma once
// A memory chat message as the conversation core's message: the first part
// (text, or the tool result) even for empty content, then one tool_use part
// per tool call whatever the role, and the provenance copied.

#include <span>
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

}  // namespace memory_llm::message_projection
