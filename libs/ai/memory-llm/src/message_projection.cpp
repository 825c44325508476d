#include "memory_llm/message_projection.hpp"

namespace memory_llm::message_projection {

namespace conversation = brenvik_message::conversation;

tl::expected<conversation::Message, LlmError> project(const ChatMessage& message) {
  conversation::Message out;
  switch (message.role) {
    case Role::User:
      out.role = conversation::Role::User;
      out.content.push_back({conversation::ContentPart::Text{message.content}});
      break;
    case Role::Assistant:
      out.role = conversation::Role::Assistant;
      out.content.push_back({conversation::ContentPart::Text{message.content}});
      break;
    case Role::Tool:
      if (!message.call_id) return tl::unexpected(LlmError::rejected("Tool result is missing its call ID"));
      out.role = conversation::Role::Tool;
      out.content.push_back({conversation::ContentPart::ToolResult{*message.call_id, message.content, std::nullopt}});
      break;
  }
  out.provenance = message.provenance;
  for (const auto& call : message.tool_calls) {
    out.content.push_back({conversation::ContentPart::ToolUse{call.id, call.name, call.arguments}});
  }
  return out;
}

tl::expected<std::vector<conversation::Message>, LlmError> project_all(std::span<const ChatMessage> messages) {
  std::vector<conversation::Message> out;
  out.reserve(messages.size());
  for (const auto& message : messages) {
    auto projected = project(message);
    if (!projected) return tl::unexpected(std::move(projected.error()));
    out.push_back(std::move(*projected));
  }
  return out;
}

}  // namespace memory_llm::message_projection
