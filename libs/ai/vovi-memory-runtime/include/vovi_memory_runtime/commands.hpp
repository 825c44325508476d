#pragma once
// How the interface names and sees one memory conversation: `ChatRef` and
// `ChatView`, the projection of a conversation from one snapshot of its
// memory, and the text rules of conversation titles. Plain values and
// functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <memory_service/memory.hpp>
#include <memory_service/memory/attempts.hpp>
#include <tl/expected.hpp>

namespace vovi_memory_runtime::commands {

struct ChatRef {
  std::string memory_id;
  std::string conversation_id;
  friend bool operator==(const ChatRef&, const ChatRef&) = default;
};

struct ChatView {
  // The conversation's latest durable answer attempt.
  std::optional<memory_service::memory::attempts::AttemptView> attempt;
  std::string memory_id;
  std::string conversation_id;
  std::string title;
  std::vector<brenvik_message::session_record::MessageWithParts> messages;
  std::vector<std::string> heads;
  bool archived = false;
  bool pinned = false;
};

inline constexpr std::string_view kConversationNotFound = "Conversation not found in this memory";
inline constexpr std::string_view kLegacyHistory = "Legacy plain history needs explicit migration";
inline constexpr std::string_view kAttemptElsewhere = "Attempt belongs to another conversation";

// The conversation as it stands in one snapshot of the memory.
tl::expected<ChatView, std::string> project(const memory_service::memory::Memory& memory, std::string_view memory_id,
                                            std::string_view conversation_id);

// ---- titles ----------------------------------------------------------------------
// Empty, "New conversation" or "Chat " and ASCII digits, once trimmed.
bool is_placeholder_title(std::string_view title);
// The record's text parts joined with single spaces.
std::string record_text(const brenvik_message::session_record::MessageWithParts& record);
// The words of `text`, cut to 42 characters at a word with "…" when longer.
std::string fallback_title(std::string_view text);
// A model's title answer: its first line without quotes, number signs,
// asterisks, full stops and backticks at its ends, at most 60 characters.
std::string clean_title(std::string_view answer);

}  // namespace vovi_memory_runtime::commands
