#pragma once
// A conversation turned into the message list of an OpenAI-compatible
// chat-completions request. Pure; any thread.

#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

#include "brenvik_message/conversation.hpp"

namespace brenvik_message::chat_message_wire {

using platform::json::Value;

// {"url":...}
struct ImageUrl {
  std::string url;
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};

// {"type":"text","text":...} or {"type":"image_url","image_url":{...}}
struct Content {
  struct Text {
    std::string text;
    friend bool operator==(const Text&, const Text&) = default;
  };
  struct Image {
    ImageUrl image_url;
    friend bool operator==(const Image&, const Image&) = default;
  };
  std::variant<Text, Image> kind;
  friend bool operator==(const Content&, const Content&) = default;
};

// {"name":...,"arguments":...}; the arguments are compact JSON text.
struct Arguments {
  std::string name;
  std::string arguments;
  friend bool operator==(const Arguments&, const Arguments&) = default;
};

// The "type" of a call: always "function".
enum class CallType { Function };

// {"id":...,"type":"function","function":{...}}
struct Call {
  std::string id;
  CallType type = CallType::Function;
  Arguments function;
  friend bool operator==(const Call&, const Call&) = default;
};

const platform::json::Record<ImageUrl>& describe(platform::json::Tag<ImageUrl>);
const platform::json::Record<Arguments>& describe(platform::json::Tag<Arguments>);
const platform::json::Enum<CallType>& describe(platform::json::Tag<CallType>);
const platform::json::Record<Call>& describe(platform::json::Tag<Call>);

// The outgoing message objects: the system prompt first when one is given
// (even an empty one), then each message in order; tool messages give one
// "tool" message per tool result, and messages with nothing to send are left
// out.
std::vector<Value> convert_messages(std::span<const conversation::Message> messages,
                                    const std::optional<std::string>& system);
// The same, moving the texts out of `messages` (left empty).
std::vector<Value> convert_messages(std::vector<conversation::Message>&& messages,
                                    const std::optional<std::string>& system);

}  // namespace brenvik_message::chat_message_wire

template <>
struct platform::json::Codec<brenvik_message::chat_message_wire::Content> {
  static bool read(brenvik_message::chat_message_wire::Content& out, Node in, ReadContext& cx);
  static bool write(const brenvik_message::chat_message_wire::Content& in, Sink& out);
};
