/*
 * Turns memory chat messages into conversation messages, copying or moving through the same
 * templates. Constness decides which: the span overload yields const messages, whose texts are
 * copied, while the rvalue overload passes a mutable vector down to `project_one`, where `take`
 * moves texts and arguments out. A list is projected in order until one message fails.
 */
#include "memory_llm/message_projection.hpp"

namespace memory_llm::message_projection {

namespace conversation = brenvik_message::conversation;

namespace {

// A part of a message being projected: moved out of a message the caller
// gave up, copied from one it only lends.
template <class T>
T take(const T& value) {
  return value;
}
// Chosen for non-const lvalues; a const one prefers the overload above, so a lent message can't be
// emptied.
template <class T>
T take(T& value) {
  return std::move(value);
}

template <class M>
tl::expected<conversation::Message, LlmError> project_one(M& message) {
  conversation::Message out;
  switch (message.role) {
    case Role::User:
      out.role = conversation::Role::User;
      out.content.push_back({conversation::ContentPart::Text{take(message.content)}});
      break;
    case Role::Assistant:
      out.role = conversation::Role::Assistant;
      out.content.push_back({conversation::ContentPart::Text{take(message.content)}});
      break;
    case Role::Tool:
      // Checked before anything is taken, so the refused message itself stays intact even in the
      // moving form.
      if (!message.call_id) return tl::unexpected(LlmError::rejected("Tool result is missing its call ID"));
      out.role = conversation::Role::Tool;
      out.content.push_back(
          {conversation::ContentPart::ToolResult{*message.call_id, take(message.content), std::nullopt}});
      break;
  }
  out.provenance = message.provenance;
  for (auto& call : message.tool_calls) {
    // Id and name are copied in both forms; just the arguments can be moved.
    out.content.push_back({conversation::ContentPart::ToolUse{call.id, call.name, take(call.arguments)}});
  }
  return out;
}

template <class Messages>
tl::expected<std::vector<conversation::Message>, LlmError> project_each(Messages& messages) {
  std::vector<conversation::Message> out;
  out.reserve(messages.size());
  for (auto& message : messages) {
    auto projected = project_one(message);
    // Drops the results so far; in the moving form the messages before this one have already lost
    // their texts.
    if (!projected) return tl::unexpected(std::move(projected.error()));
    out.push_back(std::move(*projected));
  }
  return out;
}

}  // namespace

tl::expected<conversation::Message, LlmError> project(const ChatMessage& message) { return project_one(message); }

tl::expected<std::vector<conversation::Message>, LlmError> project_all(std::span<const ChatMessage> messages) {
  return project_each(messages);
}

tl::expected<std::vector<conversation::Message>, LlmError> project_all(std::vector<ChatMessage>&& messages) {
  return project_each(messages);
}

}  // namespace memory_llm::message_projection
