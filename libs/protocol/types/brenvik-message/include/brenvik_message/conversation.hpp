#pragma once
// The provider-facing conversation: a message has a role, ordered content
// parts and, for user input, where that input came from (its provenance).
// Plain values owned by their holder; copies are deep; any thread.
//
// JSON, through the JSON layer's codec (`platform::json::write_text`,
// `write_value`, `read_text<T>`, `read_value<T>`):
//   message     {"role":"tool","content":[{"type":"tool_result","tool_use_id":"c1",
//                "content":"failed","is_error":true}]}   ("provenance" only when set)
//   provenance  {"input_id":"i","turn_id":"t","origin":{"type":"tool","call_id":"c"},
//                "skills":[...]}                          (origin and skills only when set)
//   binding     {"raw_start":0,"raw_end":6,"name":"skill","path":"p",
//                "display_source":"d","owns_trailing_separator":false}

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

namespace brenvik_message::conversation {

using platform::json::Value;

enum class Role { System, User, Assistant, Tool };

// "system", "user", "assistant", "tool".
std::string_view text(Role role);

const platform::json::Enum<Role>& describe(platform::json::Tag<Role>);

// --- Provenance of user input -------------------------------------------

// What produced an input the user did not type, or the tool call whose
// approval it belongs to.
struct InputOrigin {
  struct Memory {
    std::string source_id;
    friend bool operator==(const Memory&, const Memory&) = default;
  };
  struct Tool {
    std::string call_id;
    friend bool operator==(const Tool&, const Tool&) = default;
  };
  struct Approval {
    std::string call_id;
    friend bool operator==(const Approval&, const Approval&) = default;
  };

  std::variant<Memory, Tool, Approval> kind;

  friend bool operator==(const InputOrigin&, const InputOrigin&) = default;
};

// A skill the input's text invokes by name: the bytes [raw_start, raw_end) of
// the message text are "$" followed by `name`. Stored and compared; only the
// turn loop interprets it.
struct SkillBinding {
  std::uint64_t raw_start = 0;
  std::uint64_t raw_end = 0;
  std::string name;
  std::string path;
  std::optional<std::string> display_source;
  bool owns_trailing_separator = false;

  friend bool operator==(const SkillBinding&, const SkillBinding&) = default;
};

const platform::json::Record<SkillBinding>& describe(platform::json::Tag<SkillBinding>);

struct UserInputProvenance {
  std::string input_id;
  std::string turn_id;
  std::optional<InputOrigin> origin;
  std::vector<SkillBinding> skills;

  // The metadata object stored on the message's text parts: the origin under
  // "brenvik_input_origin_v1", the bindings under "brenvik_skill_bindings_v1";
  // nothing at all when there is neither.
  std::optional<Value> metadata() const;

  // The provenance put together again from the stored identifiers and the
  // `metadata` of the message's text parts, in part order (a text part without
  // metadata is simply not listed). Malformed metadata is passed over.
  static UserInputProvenance from_metadata(std::string input_id, std::string turn_id,
                                           std::span<const Value* const> text_part_metadata);

  friend bool operator==(const UserInputProvenance&, const UserInputProvenance&) = default;
};

const platform::json::Record<UserInputProvenance>& describe(platform::json::Tag<UserInputProvenance>);

// --- Content parts ---------------------------------------------------------

struct ImageSource {
  // Standard Base64 image bytes with their media type ("image/png").
  struct Base64 {
    std::string media_type;
    std::string data;
    friend bool operator==(const Base64&, const Base64&) = default;
  };
  // An image reachable by URL, passed on unchanged.
  struct Url {
    std::string url;
    friend bool operator==(const Url&, const Url&) = default;
  };

  std::variant<Base64, Url> kind;

  friend bool operator==(const ImageSource&, const ImageSource&) = default;
};

struct ContentPart {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageSource source;
    friend bool operator==(const Image&, const Image&) = default;
  };
  // A tool call made by the model.
  struct ToolUse {
    std::string id;
    std::string name;
    Value input;
    friend bool operator==(const ToolUse&, const ToolUse&) = default;
  };
  struct ToolResult {
    std::string tool_use_id;
    std::string content;
    std::optional<bool> is_error;
    friend bool operator==(const ToolResult&, const ToolResult&) = default;
  };
  // The model's reasoning text.
  struct Thinking {
    std::string text;
    friend bool operator==(const Thinking&, const Thinking&) = default;
  };

  std::variant<Text, Image, ToolUse, ToolResult, Thinking> kind;

  // The image part for a saved file attachment: nothing unless the media type
  // starts with "image/" and there is a URL; a "data:…;base64," URL becomes a
  // base64 source (media type taken from the URL), any other URL a url source.
  static std::optional<ContentPart> saved_image(std::string_view media_type, const std::optional<std::string>& url);

  friend bool operator==(const ContentPart&, const ContentPart&) = default;
};

// --- Messages ----------------------------------------------------------------

struct Message {
  Role role = Role::User;
  std::vector<ContentPart> content;
  std::optional<UserInputProvenance> provenance;

  // One part, no provenance.
  static Message system(std::string text);
  static Message user(std::string text);
  static Message assistant(std::string text);
  static Message tool_result(std::string call_id, std::string content);
  static Message tool_error(std::string call_id, std::string content);

  // The text parts joined with nothing between them.
  std::string text() const;

  // Whether this is a user message that opens a turn.
  bool is_turn_start() const;

  // The message with its provenance's identifiers replaced (origin and
  // bindings kept; a provenance is created when there is none).
  Message with_provenance(std::string input_id, std::string turn_id) const&;
  Message with_provenance(std::string input_id, std::string turn_id) &&;

  // The message with its whole provenance replaced: these identifiers, the
  // tool origin `call_id`, no skill bindings.
  Message with_tool_origin(std::string input_id, std::string turn_id, std::string call_id) const&;
  Message with_tool_origin(std::string input_id, std::string turn_id, std::string call_id) &&;

  // The message with its skill bindings replaced (see the rules in the source).
  Message with_skill_bindings(std::vector<SkillBinding> skills) const&;
  Message with_skill_bindings(std::vector<SkillBinding> skills) &&;

  friend bool operator==(const Message&, const Message&) = default;
};

const platform::json::Record<Message>& describe(platform::json::Tag<Message>);

// The tool call the latest assistant message made that still waits for its
// result: that message's position in `messages` and its tool-use part.
struct PendingToolCall {
  std::size_t message_index;
  ContentPart::ToolUse tool_use;
};

std::optional<PendingToolCall> pending_tool_call(std::span<const Message> messages, std::string_view call_id,
                                                 std::string_view tool_name, const Value& input);
// The same check, giving only the message's position: for callers that need
// to know whether the call waits, without a copy of its arguments.
std::optional<std::size_t> pending_tool_call_index(std::span<const Message> messages, std::string_view call_id,
                                                   std::string_view tool_name, const Value& input);

}  // namespace brenvik_message::conversation

// The three tagged kinds are read and written as the variant they hold.
template <>
struct platform::json::Codec<brenvik_message::conversation::InputOrigin> {
  static bool read(brenvik_message::conversation::InputOrigin& out, Node in, ReadContext& cx);
  static bool write(const brenvik_message::conversation::InputOrigin& in, Sink& out);
};
template <>
struct platform::json::Codec<brenvik_message::conversation::ImageSource> {
  static bool read(brenvik_message::conversation::ImageSource& out, Node in, ReadContext& cx);
  static bool write(const brenvik_message::conversation::ImageSource& in, Sink& out);
};
template <>
struct platform::json::Codec<brenvik_message::conversation::ContentPart> {
  static bool read(brenvik_message::conversation::ContentPart& out, Node in, ReadContext& cx);
  static bool write(const brenvik_message::conversation::ContentPart& in, Sink& out);
};
