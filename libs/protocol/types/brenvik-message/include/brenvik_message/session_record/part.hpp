#pragma once
// The parts of a session message: twelve kinds, told apart in JSON by "type".
// Every kind carries the part's own identifier and its session's and message's
// identifiers. Plain values: copies are deep, nothing is shared or locked.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <platform/json/value.hpp>

#include "brenvik_message/session_record/file_part.hpp"
#include "brenvik_message/session_record/tool.hpp"
#include "brenvik_message/session_record/usage.hpp"
#include "brenvik_message/session_record/values.hpp"

namespace brenvik_message::session_record {

// When a text or reasoning part started and, once known, ended.
struct PartTime {
  std::int64_t start = 0;
  std::optional<std::int64_t> end;

  // Started now, with no end.
  static PartTime started();

  friend bool operator==(const PartTime&, const PartTime&) = default;
};

struct TextPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string text;
  std::optional<bool> synthetic;  // true: text the user did not type
  std::optional<bool> ignored;
  std::optional<PartTime> time;
  OptionalJson metadata;
  std::optional<std::uint32_t> order;

  // A new part identifier, the given texts, started now; no synthetic,
  // ignored, metadata or order.
  static TextPart create(std::string session_id, std::string message_id, std::string text);

  friend bool operator==(const TextPart&, const TextPart&) = default;
};

struct ReasoningPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string text;
  std::optional<PartTime> time;
  std::optional<std::uint32_t> order;

  // A new part identifier, the given texts, started now; no order.
  static ReasoningPart create(std::string session_id, std::string message_id, std::string text);

  friend bool operator==(const ReasoningPart&, const ReasoningPart&) = default;
};

// The kinds below arrive only inside stored records; nothing makes them. They
// are read, carried, compared and written back unchanged.

struct StepStartPart {
  std::string id;
  std::string session_id;
  std::string message_id;

  friend bool operator==(const StepStartPart&, const StepStartPart&) = default;
};

struct StepFinishPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string reason;
  std::optional<std::string> snapshot;
  Cost cost;
  TokenUsage tokens;

  friend bool operator==(const StepFinishPart&, const StepFinishPart&) = default;
};

struct SnapshotPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string snapshot;

  friend bool operator==(const SnapshotPart&, const SnapshotPart&) = default;
};

struct PatchPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string patch;

  friend bool operator==(const PatchPart&, const PatchPart&) = default;
};

struct SubtaskPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string subtask_session_id;

  friend bool operator==(const SubtaskPart&, const SubtaskPart&) = default;
};

struct AgentPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string agent;

  friend bool operator==(const AgentPart&, const AgentPart&) = default;
};

struct RetryPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string reason;

  friend bool operator==(const RetryPart&, const RetryPart&) = default;
};

struct CompactionPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string original_message_id;  // "" when a stored part has none
  std::string compaction_type;      // free text, "" when a stored part has none
  std::uint64_t messages_before = 0;
  std::uint64_t messages_after = 0;
  std::uint32_t tokens_before = 0;
  std::uint32_t tokens_after = 0;
  std::optional<std::string> summary;

  friend bool operator==(const CompactionPart&, const CompactionPart&) = default;
};

// One part of a message's content. The kind's index is its position in `Kind`,
// which is also the order of the "type" values: "text", "reasoning", "tool",
// "file", "step-start", "step-finish", "snapshot", "patch", "subtask", "agent",
// "retry", "compaction".
class MessagePart {
 public:
  using Kind = std::variant<TextPart, ReasoningPart, ToolPart, FilePart, StepStartPart,
                            StepFinishPart, SnapshotPart, PatchPart, SubtaskPart, AgentPart,
                            RetryPart, CompactionPart>;

  MessagePart() = default;
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, MessagePart> && std::is_constructible_v<Kind, K &&>)
  MessagePart(K&& kind) : kind(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  // The identity fields, whatever the kind.
  const std::string& id() const;
  const std::string& session_id() const;
  const std::string& message_id() const;

  // The part's sort position: present only on text, reasoning, tool and file
  // parts that hold one.
  std::optional<std::uint32_t> order() const;

  template <class T>
  T* get_if() {
    return std::get_if<T>(&kind);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&kind);
  }

  Kind kind;

  friend bool operator==(const MessagePart&, const MessagePart&) = default;
};

// The listing order of a message's parts: parts holding an order first, by
// order ascending; then the others by identifier, compared byte by byte. A
// strict weak order; `sort_parts` applies it stably, so parts that compare
// equal keep their stored sequence.
bool part_listed_before(const MessagePart& a, const MessagePart& b);
void sort_parts(std::vector<MessagePart>& parts);

const platform::json::Record<PartTime>& describe(platform::json::Tag<PartTime>);
const platform::json::Record<TextPart>& describe(platform::json::Tag<TextPart>);
const platform::json::Record<ReasoningPart>& describe(platform::json::Tag<ReasoningPart>);
const platform::json::Record<StepStartPart>& describe(platform::json::Tag<StepStartPart>);
const platform::json::Record<StepFinishPart>& describe(platform::json::Tag<StepFinishPart>);
const platform::json::Record<SnapshotPart>& describe(platform::json::Tag<SnapshotPart>);
const platform::json::Record<PatchPart>& describe(platform::json::Tag<PatchPart>);
const platform::json::Record<SubtaskPart>& describe(platform::json::Tag<SubtaskPart>);
const platform::json::Record<AgentPart>& describe(platform::json::Tag<AgentPart>);
const platform::json::Record<RetryPart>& describe(platform::json::Tag<RetryPart>);
const platform::json::Record<CompactionPart>& describe(platform::json::Tag<CompactionPart>);
const platform::json::Union<MessagePart::Kind>& describe(platform::json::Tag<MessagePart::Kind>);

}  // namespace brenvik_message::session_record

template <>
struct platform::json::Codec<brenvik_message::session_record::MessagePart>
    : platform::json::MemberCodec<&brenvik_message::session_record::MessagePart::kind> {};
