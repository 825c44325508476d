/*
 * Turns conversation messages into the JSON values of a chat-completions request. Both
 * convert_messages overloads go through convert_all, which puts the system text first and then
 * sends tool messages to convert_tool_message and the others to convert_message. Those fill the
 * small wire structs, and the describe tables give the structs their JSON form. Whether the
 * message list is const decides if long texts are copied or moved out of it. One message may give
 * no value, one, or, for tool results, several.
 */
#include "brenvik_message/chat_message_wire.hpp"

#include <platform/json/write.hpp>

namespace brenvik_message::chat_message_wire {

namespace json = platform::json;
using conversation::ContentPart;
using conversation::ImageSource;
using conversation::Message;
using conversation::Role;

const json::Record<ImageUrl>& describe(json::Tag<ImageUrl>) {
  static const json::Record<ImageUrl> record{"ImageUrl", {json::field("url", &ImageUrl::url)}};
  return record;
}

const json::Record<Content::Text>& describe(json::Tag<Content::Text>) {
  static const json::Record<Content::Text> record{json::struct_variant("Content::Text"),
                                                  {json::field("text", &Content::Text::text)}};
  return record;
}

// The address sits one level down: {"type":"image_url","image_url":{"url":"..."}}.
const json::Record<Content::Image>& describe(json::Tag<Content::Image>) {
  static const json::Record<Content::Image> record{json::struct_variant("Content::Image"),
                                                   {json::field("image_url", &Content::Image::image_url)}};
  return record;
}

// The "type" key comes from this table, not from the records of the alternatives, so the tags must
// stay in the order of the variant's alternatives.
const json::Union<decltype(Content::kind)>& describe(json::Tag<decltype(Content::kind)>) {
  static const json::Union<decltype(Content::kind)> table{"Content", json::internally_tagged("type"),
                                                          {"text", "image_url"}};
  return table;
}

// `arguments` holds JSON as text: an input of {"a":1} is sent as a string containing those
// characters, not as a nested object.
const json::Record<Arguments>& describe(json::Tag<Arguments>) {
  static const json::Record<Arguments> record{
      "Arguments", {json::field("name", &Arguments::name), json::field("arguments", &Arguments::arguments)}};
  return record;
}

const json::Enum<CallType>& describe(json::Tag<CallType>) {
  static const json::Enum<CallType> table{"CallType", {{CallType::Function, "function"}}};
  return table;
}

const json::Record<Call>& describe(json::Tag<Call>) {
  static const json::Record<Call> record{"Call",
                                         {
                                             json::field("id", &Call::id),
                                             json::field("type", &Call::type),
                                             json::field("function", &Call::function),
                                         }};
  return record;
}

}  // namespace brenvik_message::chat_message_wire

namespace platform::json {

using brenvik_message::chat_message_wire::Content;

// Reads straight into `kind`, so an item has no wrapper object of its own.
bool Codec<Content>::read(Content& out, Node in, ReadContext& cx) {
  return MemberCodec<&Content::kind>::read(out, in, cx);
}
bool Codec<Content>::write(const Content& in, Sink& out) { return MemberCodec<&Content::kind>::write(in, out); }

}  // namespace platform::json

namespace brenvik_message::chat_message_wire {

namespace {

using MessageContent = std::variant<std::string, std::vector<Content>>;

// A system, user or assistant message as sent.
struct ChatMessage {
  Role role = Role::User;
  // Starts as an empty string, the variant's first alternative.
  MessageContent content;
  std::vector<Call> tool_calls;
};

// One tool result as sent.
struct ToolMessage {
  Role role = Role::Tool;
  std::string tool_call_id;
  std::string content;
};

}  // namespace

// The content member: a plain string or an array of items.
const json::Union<MessageContent>& describe(json::Tag<MessageContent>) {
  // Untagged, so the string or the array stands directly as the value. The function is outside the
  // unnamed namespace because argument-dependent lookup through Content would not find it there.
  static const json::Union<MessageContent> table{"MessageContent", json::untagged()};
  return table;
}

namespace {

const json::Record<ChatMessage>& describe(json::Tag<ChatMessage>) {
  // Without calls the "tool_calls" key is left out rather than sent as an empty array.
  static const json::Record<ChatMessage> record{
      "ChatMessage",
      {
          json::field("role", &ChatMessage::role),
          json::field("content", &ChatMessage::content),
          json::field("tool_calls", &ChatMessage::tool_calls, json::defaulted, json::omit_when_empty),
      }};
  return record;
}

const json::Record<ToolMessage>& describe(json::Tag<ToolMessage>) {
  static const json::Record<ToolMessage> record{"ToolMessage",
                                                {
                                                    json::field("role", &ToolMessage::role),
                                                    json::field("tool_call_id", &ToolMessage::tool_call_id),
                                                    json::field("content", &ToolMessage::content),
                                                }};
  return record;
}

// A plain address is passed on unchanged. Otherwise a data URL is built: media type "image/png"
// with data "AAAA" gives "data:image/png;base64,AAAA". The data must already be base64, as nothing
// is encoded here.
std::string image_url(const ImageSource& source) {
  if (const auto* url = std::get_if<ImageSource::Url>(&source.kind)) return url->url;
  const auto& base64 = std::get<ImageSource::Base64>(source.kind);
  return "data:" + base64.media_type + ";base64," + base64.data;
}

// A text of a message being converted: moved out of a message the
// conversion owns, copied from one it only reads.
std::string take(const std::string& text) { return text; }
// Picked by overload when the text is not const, which happens only below the rvalue
// convert_messages. The source string is left in an unspecified state.
std::string take(std::string& text) { return std::move(text); }

// The record's value with its empty "content" string replaced by `content`,
// so that a long text is not copied a second time into the value.
template <class Record>
Value with_content(const Record& record, std::string content) {
  // The record must still hold an empty string as its content here, or that content would be
  // copied only to be replaced.
  Value value = json::write_value(record);
  if (Value* slot = value.find("content")) *slot = Value(std::move(content));
  return value;
}

// Each tool result becomes a message of its own, tied to its call by the identifier: two results
// give two values. Parts of other kinds are skipped.
template <class M>
void convert_tool_message(M& message, std::vector<Value>& out) {
  for (auto& part : message.content) {
    auto* result = std::get_if<ContentPart::ToolResult>(&part.kind);
    if (result == nullptr) continue;
    out.push_back(with_content(ToolMessage{Role::Tool, result->tool_use_id, std::string()}, take(result->content)));
  }
}

// Gathers texts and images in one list and tool calls in another. Order is kept within each list,
// but not between them: text, call, text gives two items and one call.
template <class M>
void convert_message(M& message, std::vector<Value>& out) {
  std::vector<Content> items;
  std::vector<Call> calls;
  for (auto& part : message.content) {
    if (auto* text = std::get_if<ContentPart::Text>(&part.kind)) {
      items.push_back(Content{Content::Text{take(text->text)}});
    } else if (const auto* image = std::get_if<ContentPart::Image>(&part.kind)) {
      items.push_back(Content{Content::Image{ImageUrl{image_url(image->source)}}});
    } else if (const auto* use = std::get_if<ContentPart::ToolUse>(&part.kind)) {
      // Only the assistant calls tools; a tool use anywhere else is dropped.
      if (message.role != Role::Assistant) continue;
      calls.push_back(Call{use->id, CallType::Function, Arguments{use->name, json::to_text(use->input)}});
    }
  }
  // A message with nothing to send, such as a user message holding only a tool use, gives no
  // value. The test must come before `calls` is moved away below.
  if (items.empty() && calls.empty()) return;

  ChatMessage outgoing{message.role, std::string(), std::move(calls)};
  // One text goes out as a plain string. Two texts, or a single image, go out as an array.
  const bool single_text = items.size() == 1 && std::holds_alternative<Content::Text>(items.front().kind);
  if (single_text) {
    out.push_back(with_content(outgoing, std::move(std::get<Content::Text>(items.front().kind).text)));
    return;
  }
  // With calls but no items the content stays the empty string set above, so the key is still
  // sent.
  if (!items.empty()) outgoing.content = std::move(items);
  out.push_back(json::write_value(outgoing));
}

// Messages is either a span of const messages or a vector of mutable ones, and `auto&` in the loop
// passes that constness down to take.
template <class Messages>
std::vector<Value> convert_all(Messages& messages, const std::optional<std::string>& system) {
  std::vector<Value> out;
  // Presence is what counts: an empty system text that is set still gives a message.
  if (system) out.push_back(with_content(ChatMessage{Role::System, std::string(), {}}, *system));
  for (auto& message : messages) {
    if (message.role == Role::Tool) {
      convert_tool_message(message, out);
    } else {
      convert_message(message, out);
    }
  }
  return out;
}

}  // namespace

std::vector<Value> convert_messages(std::span<const Message> messages, const std::optional<std::string>& system) {
  return convert_all(messages, system);
}

// The texts have been moved out by now, so the list is cleared and the caller is left with an
// empty vector instead of hollow messages.
std::vector<Value> convert_messages(std::vector<Message>&& messages, const std::optional<std::string>& system) {
  std::vector<Value> out = convert_all(messages, system);
  messages.clear();
  return out;
}

}  // namespace brenvik_message::chat_message_wire
