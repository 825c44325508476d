#pragma once
// Session messages: a user message or an assistant message, told apart in JSON
// by "role", with the small records they hold. The content of a message is its
// parts (part.hpp); a message travels with them as a `MessageWithParts`.
// Plain values: copies are deep, nothing is shared or locked.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "brenvik_message/session_record/usage.hpp"
#include "brenvik_message/session_record/values.hpp"

namespace brenvik_message::session_record {

// When a user message was built.
struct MessageTime {
  std::int64_t created = 0;

  // The current time as the creation time.
  static MessageTime now();

  friend bool operator==(const MessageTime&, const MessageTime&) = default;
};

// When an answer started and, once completed, ended.
struct AssistantTime {
  std::int64_t created = 0;
  std::optional<std::int64_t> completed;

  friend bool operator==(const AssistantTime&, const AssistantTime&) = default;
};

// The provider and model a user message was addressed to.
struct ModelRef {
  std::string provider_id;
  std::string model_id;

  friend bool operator==(const ModelRef&, const ModelRef&) = default;
};

// The folders of an answer.
struct PathContext {
  std::string cwd;
  std::string root;

  friend bool operator==(const PathContext&, const PathContext&) = default;
};

// One file's change inside a summary.
struct FileDiff {
  std::string file;
  std::string before;
  std::string after;
  std::uint32_t additions = 0;
  std::uint32_t deletions = 0;

  friend bool operator==(const FileDiff&, const FileDiff&) = default;
};

// A summary of a user turn.
struct UserSummary {
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::vector<FileDiff> diffs;  // empty when a stored summary has none

  friend bool operator==(const UserSummary&, const UserSummary&) = default;
};

struct UserMessage {
  std::string id;
  std::optional<std::string> turn_id;
  std::string session_id;
  MessageTime time;
  std::optional<UserSummary> summary;
  std::string agent;
  ModelRef model;
  std::optional<std::string> system;
  std::optional<ToolSwitches> tools;

  // A new message of `session_id` for `agent` and `model`: a new message
  // identifier, created now, no turn, summary, system text or tool switches.
  static UserMessage create(std::string session_id, std::string agent, ModelRef model);

  friend bool operator==(const UserMessage&, const UserMessage&) = default;
};

struct AssistantMessage {
  std::string id;
  std::string session_id;
  AssistantTime time;
  std::optional<MessageError> error;
  std::string parent_id;
  std::string model_id;
  std::string provider_id;
  std::string agent;
  PathContext path;
  std::optional<bool> summary;
  Cost cost;
  TokenUsage tokens;
  std::optional<std::string> finish;

  // An open answer: a new message identifier, created now, not completed, no
  // error, summary or finish reason, cost 0 and every token count 0.
  static AssistantMessage create(std::string session_id, std::string parent_id, std::string agent,
                                 std::string provider_id, std::string model_id, std::string cwd,
                                 std::string root);

  // Completes the answer now with `finish` (absent clears an earlier reason).
  // Calling it again overwrites both.
  void complete(std::optional<std::string> finish);

  friend bool operator==(const AssistantMessage&, const AssistantMessage&) = default;
};

// A session message, tagged "role": "user" (index 0) or "assistant" (index 1).
class Message {
 public:
  using Kind = std::variant<UserMessage, AssistantMessage>;

  Message() = default;
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, Message> && std::is_constructible_v<Kind, K &&>)
  Message(K&& kind) : kind(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  const std::string& id() const;
  const std::string& session_id() const;

  UserMessage* user() { return std::get_if<UserMessage>(&kind); }
  const UserMessage* user() const { return std::get_if<UserMessage>(&kind); }
  AssistantMessage* assistant() { return std::get_if<AssistantMessage>(&kind); }
  const AssistantMessage* assistant() const { return std::get_if<AssistantMessage>(&kind); }

  Kind kind;

  friend bool operator==(const Message&, const Message&) = default;
};

const platform::json::Record<MessageTime>& describe(platform::json::Tag<MessageTime>);
const platform::json::Record<AssistantTime>& describe(platform::json::Tag<AssistantTime>);
const platform::json::Record<ModelRef>& describe(platform::json::Tag<ModelRef>);
const platform::json::Record<PathContext>& describe(platform::json::Tag<PathContext>);
const platform::json::Record<FileDiff>& describe(platform::json::Tag<FileDiff>);
const platform::json::Record<UserSummary>& describe(platform::json::Tag<UserSummary>);
const platform::json::Record<UserMessage>& describe(platform::json::Tag<UserMessage>);
const platform::json::Record<AssistantMessage>& describe(platform::json::Tag<AssistantMessage>);
const platform::json::Union<Message::Kind>& describe(platform::json::Tag<Message::Kind>);

}  // namespace brenvik_message::session_record

template <>
struct platform::json::Codec<brenvik_message::session_record::Message>
    : platform::json::MemberCodec<&brenvik_message::session_record::Message::kind> {};
