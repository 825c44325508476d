#pragma once
// How the interface names and sees one memory conversation: `ChatRef` and
// `ChatView`, the projection of a conversation from one snapshot of its
// memory, and the text rules of conversation titles. Plain values and
// functions; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <memory_domain/memory.hpp>
#include <memory_domain/models.hpp>
#include <memory_domain/wiki/records.hpp>
#include <memory_service/memory.hpp>
#include <memory_service/memory/attempts.hpp>
#include <tl/expected.hpp>

namespace vovi_memory_runtime::commands {

struct ChatRef {
  std::string memory_id;
  std::string conversation_id;
  friend bool operator==(const ChatRef&, const ChatRef&) = default;
};

// What an earlier answer attempt that ended without an answer (stopped,
// failed or interrupted) left in its conversation, so that the chat still
// shows what it streamed, the tools it called and how it ended.
struct EndedAttempt {
  std::string attempt_id;
  std::string user_message_id;
  brenvik_message::attempt_record::Phase phase = brenvik_message::attempt_record::Phase::Failed;
  std::string partial;
  // Its tool calls in call order.
  std::vector<brenvik_message::session_record::ToolPart> tools;
  // The user refused one of its tool calls.
  bool denied = false;
  friend bool operator==(const EndedAttempt&, const EndedAttempt&) = default;
};

// `attempt` as an `EndedAttempt` (whatever its phase).
EndedAttempt ended_of(const memory_service::memory::attempts::AttemptView& attempt);

// A stored message as a chat holds it: the memory state's own record, shared
// with the state and every view of the chat and never changed, so a view of
// an unchanged message costs a pointer. Never null in a view.
using SharedRecord = std::shared_ptr<const brenvik_message::session_record::MessageWithParts>;

struct ChatView {
  // The conversation's latest durable answer attempt.
  std::optional<memory_service::memory::attempts::AttemptView> attempt;
  // Its other attempts that ended without an answer, in ledger order.
  std::vector<EndedAttempt> ended;
  std::string memory_id;
  std::string conversation_id;
  std::string title;
  std::vector<SharedRecord> messages;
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

// ---- catalogue, debug and content views ----------------------------------------
// Plain owned copies; nothing in them refers into a memory.

struct MemoryCatalogue {
  std::string default_memory;
  std::string selected_memory;
  // Every memory's metadata, in the service's id order.
  std::vector<memory_domain::memory::MemoryMeta> memories;
};

struct StageUsage {
  std::string stage;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t calls = 0;
  friend bool operator==(const StageUsage&, const StageUsage&) = default;
};

// The token usage of one memory message, for the chat's debug footer.
struct MessageDebug {
  std::optional<std::uint64_t> context_tokens;
  std::vector<StageUsage> usage;  // in the message's stage order
  std::vector<std::string> lookups;
  // Sums over `usage`, wrapping at 2^64.
  std::uint64_t total_input() const;
  std::uint64_t total_output() const;
  friend bool operator==(const MessageDebug&, const MessageDebug&) = default;
};

struct ClaimView {
  std::string id;
  std::string text;
  std::string status;  // "active", "superseded" or "deleted"
  std::optional<std::string> section;
  friend bool operator==(const ClaimView&, const ClaimView&) = default;
};

struct WikiPageView {
  std::string slug;
  std::string title;
  std::string summary;
  std::string markdown;  // empty when the wiki renders nothing
  std::vector<ClaimView> claims;  // every claim, in page order
  std::optional<std::string> kind;
  std::uint64_t updated_turn = 0;
  friend bool operator==(const WikiPageView&, const WikiPageView&) = default;
};

struct ObservationView {
  std::string text;
  std::string kind;
  std::string speaker;
  double certainty = 0;
  std::vector<std::string> source_message_ids;
  std::string status;
  friend bool operator==(const ObservationView&, const ObservationView&) = default;
};

struct ReflectionView {
  std::string text;
  std::string kind;
  double confidence = 0;
  bool promote = false;
  std::string status;
  friend bool operator==(const ReflectionView&, const ReflectionView&) = default;
};

// What a memory has learned: observations and reflections in state order,
// whatever their status, and wiki pages latest-updated first.
struct MemoryContent {
  std::vector<ObservationView> observations;
  std::vector<ReflectionView> reflections;
  std::vector<WikiPageView> pages;
};

struct TraceMessage {
  std::string role;
  std::string content;
  friend bool operator==(const TraceMessage&, const TraceMessage&) = default;
};

// Where one claim came from.
struct TraceView {
  std::vector<TraceMessage> messages;
  std::vector<std::string> observations;
  std::vector<std::string> reflections;
  friend bool operator==(const TraceView&, const TraceView&) = default;
};

inline constexpr std::string_view kFactNotFound = "Fact not found";

// The JSON string an enumeration value is written as; "" for anything else.
std::string enum_str(memory_domain::models::ClaimStatus value);
std::string enum_str(memory_domain::models::ObservationStatus value);
std::string enum_str(memory_domain::models::EntityKind value);
std::string enum_str(memory_domain::models::ObservationKind value);
std::string enum_str(memory_domain::models::Speaker value);
std::string enum_str(memory_domain::models::ReflectionStatus value);

// One wiki page as the memory views show it.
WikiPageView page_view(const memory_domain::wiki::Wiki& wiki, const memory_domain::models::WikiPage& page);
// The debug record of one message.
MessageDebug message_debug_of(const memory_domain::models::Message& message);
// A claim trace read leniently: wrong-typed members give empty texts or lists.
TraceView trace_view(const platform::json::Value& trace);

}  // namespace vovi_memory_runtime::commands
