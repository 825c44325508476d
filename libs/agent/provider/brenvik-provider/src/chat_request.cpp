#include "brenvik_provider/chat_completion_wire.hpp"

#include <cstring>
#include <optional>
#include <string_view>
#include <type_traits>

#include "platform/json/codec.hpp"
#include "platform/json/compact_size.hpp"
#include "platform/json/write.hpp"

namespace json = platform::json;

namespace brenvik_provider::chat_completion_wire {

const json::Record<StreamOptions>& describe(json::Tag<StreamOptions>) {
  static const json::Record<StreamOptions> r{"StreamOptions", {
      json::field("include_usage", &StreamOptions::include_usage),
  }};
  return r;
}

// The fixed members; `extra` is flattened after them by `to_value`.
const json::Record<ChatRequest>& describe(json::Tag<ChatRequest>) {
  static const json::Record<ChatRequest> r{"ChatRequest", {
      json::field("model", &ChatRequest::model),
      json::field("messages", &ChatRequest::messages),
      json::field("max_tokens", &ChatRequest::max_tokens),
      json::field("temperature", &ChatRequest::temperature),
      json::field("top_p", &ChatRequest::top_p),
      json::field("presence_penalty", &ChatRequest::presence_penalty),
      json::field("tools", &ChatRequest::tools, json::defaulted, json::omit_when_empty),
      json::field("stream", &ChatRequest::stream),
      json::field("stream_options", &ChatRequest::stream_options),
  }};
  return r;
}

namespace {

// The request options that reach the body, in the order they are copied.
constexpr std::string_view kForwardedOptions[] = {"provider",  "metadata",           "service_tier",   "reasoning_effort",
                                                  "reasoning", "parallel_tool_calls", "response_format"};

struct FunctionEntry {
  std::string name;
  std::string description;
  json::Value parameters;
};

struct ToolEntry {
  std::string type = "function";
  FunctionEntry function;
};

const json::Record<FunctionEntry>& describe(json::Tag<FunctionEntry>) {
  static const json::Record<FunctionEntry> r{"FunctionEntry", {
      json::field("name", &FunctionEntry::name),
      json::field("description", &FunctionEntry::description),
      json::field("parameters", &FunctionEntry::parameters),
  }};
  return r;
}

const json::Record<ToolEntry>& describe(json::Tag<ToolEntry>) {
  static const json::Record<ToolEntry> r{"ToolEntry", {
      json::field("type", &ToolEntry::type),
      json::field("function", &ToolEntry::function),
  }};
  return r;
}

}  // namespace

std::vector<json::Value> tool_entries(std::span<const brenvik_message::inference::ToolDefinition> tools) {
  std::vector<json::Value> entries;
  entries.reserve(tools.size());
  for (const auto& tool : tools) {
    entries.push_back(json::write_value(ToolEntry{"function", {tool.name, tool.description, tool.parameters}}));
  }
  return entries;
}

namespace {

// With non-const options the forwarded values are moved out of them.
template <class Options>
ChatRequest make_streaming(std::string_view model, std::vector<json::Value> messages, std::vector<json::Value> tools,
                           Options& options) {
  ChatRequest request;
  if (options.reasoning_effort) {
    request.extra.insert_or_assign("reasoning_effort", std::string(brenvik_message::inference::text(*options.reasoning_effort)));
  }
  if (options.request_options && options.request_options->is_object()) {
    for (std::string_view key : kForwardedOptions) {
      if (auto* value = options.request_options->find(key)) {
        if constexpr (std::is_const_v<Options>)
          request.extra.insert_or_assign(std::string(key), *value);
        else
          request.extra.insert_or_assign(std::string(key), std::move(*value));
      }
    }
  }
  request.model = std::string(model);
  request.messages = std::move(messages);
  request.tools = std::move(tools);
  const brenvik_message::inference::SamplingSettings sampling = options.sampling();
  request.max_tokens = sampling.max_tokens;
  request.temperature = sampling.temperature;
  request.top_p = sampling.top_p;
  request.presence_penalty = sampling.presence_penalty;
  request.stream = true;
  request.stream_options = StreamOptions{true};
  return request;
}

}  // namespace

ChatRequest ChatRequest::streaming(std::string_view model, std::vector<json::Value> messages,
                                   std::vector<json::Value> tools,
                                   const brenvik_message::inference::GenerateOptions& options) {
  return make_streaming(model, std::move(messages), std::move(tools), options);
}

ChatRequest ChatRequest::streaming(std::string_view model, std::vector<json::Value> messages,
                                   std::vector<json::Value> tools,
                                   brenvik_message::inference::GenerateOptions&& options) {
  return make_streaming(model, std::move(messages), std::move(tools), options);
}

json::Value ChatRequest::to_value() const {
  json::Value value = json::write_value(*this);
  json::Object& object = value.object();
  for (const json::Member& member : extra) object.insert_or_assign(member.key(), member.value());
  return value;
}

namespace {

// The compact text in one buffer, reserved with a quarter more than the
// unescaped length: room for the quotes and line ends of a stage's dumped
// input, without a first pass that reads every text to measure its escapes.
std::string compact_text(const json::Value& value) {
  const std::size_t unescaped = json::unescaped_size(value);
  std::string out;
  out.reserve(unescaped + unescaped / 4);
  json::append_text(out, value);
  return out;
}

// The names of the record's members, whose place an extra member of the same
// name takes.
constexpr std::string_view kRecordMembers[] = {"model", "messages",         "max_tokens", "temperature",   "top_p",
                                               "presence_penalty", "tools", "stream",     "stream_options"};

// The body written straight from the request, without building its value
// first: the record's members, then the extra ones. None when an extra member
// names one of the record's (it is written in that member's place).
std::optional<std::string> direct_text(const ChatRequest& request) {
  std::size_t unescaped = request.model.size() + 192;  // the fixed members with their settings
  for (const json::Member& m : request.extra) {
    for (std::string_view name : kRecordMembers)
      if (m.key() == name) return std::nullopt;
    unescaped += m.key().size() + 4 + json::unescaped_size(m.value());
  }
  for (const json::Value& message : request.messages) unescaped += json::unescaped_size(message) + 1;
  for (const json::Value& tool : request.tools) unescaped += json::unescaped_size(tool) + 1;
  std::string out;
  out.reserve(unescaped + unescaped / 4);
  json::write_text(out, request);
  if (request.extra.empty()) return out;
  out.pop_back();  // the record's '}'; "model" always stands before it
  for (const json::Member& m : request.extra) {
    out += ',';
    json::append_string(out, m.key());
    out += ':';
    json::append_text(out, m.value());
  }
  out += '}';
  return out;
}

}  // namespace

std::string ChatRequest::to_json() const& {
  if (auto text = direct_text(*this)) return std::move(*text);
  return compact_text(to_value());
}

namespace {

// Below this a message text is simply written into the body.
constexpr std::size_t kLongText = 64 * 1024;

// The "content" string of the messages with the longest text, if it is long.
json::Value* longest_content(json::Array& messages) {
  json::Value* longest = nullptr;
  for (json::Value& message : messages) {
    json::Value* content = message.find("content");
    if (content == nullptr || !content->is_string()) continue;
    if (longest == nullptr || content->string().size() > longest->string().size()) longest = content;
  }
  if (longest == nullptr || longest->string().size() < kLongText) return nullptr;
  return longest;
}

// Where the value of member `key` of `object` starts in the object's compact
// text.
std::size_t member_offset(const json::Object& object, std::string_view key) {
  std::size_t at = 1;  // '{'
  for (const json::Member& m : object) {
    at += json::quoted_size(m.key()) + 1;  // the key and ':'
    if (m.key() == key) return at;
    at += json::compact_size(m.value()) + 1;  // the value and ','
  }
  return at;
}

// Whether a message's text is long enough to become the body's own buffer.
bool has_long_text(const std::vector<json::Value>& messages) {
  for (const json::Value& message : messages) {
    const json::Value* content = message.find("content");
    if (content != nullptr && content->is_string() && content->string().size() >= kLongText) return true;
  }
  return false;
}

}  // namespace

std::string ChatRequest::to_json() && {
  if (!has_long_text(messages))
    if (auto text = direct_text(*this)) return std::move(*text);
  json::Array taken = std::move(messages);
  messages.clear();
  json::Object members = std::move(extra);
  extra = json::Object();
  json::Value value = to_value();
  json::Object& object = value.object();
  for (json::Member& member : members) object.insert_or_assign(member.key(), std::move(member.value()));
  // The (empty) messages keep their place among the members.
  json::Value* slot = value.find("messages");
  if (slot == nullptr) return compact_text(value);
  *slot = json::Value(std::move(taken));
  json::Array& list = slot->array();
  json::Value* long_text = longest_content(list);
  if (long_text == nullptr) return compact_text(value);

  // A long message text (a stage's input) becomes the body in its own buffer:
  // the rest of the body is written around its escaped text instead of the
  // text being copied into a second buffer of its size.
  std::size_t at = member_offset(value.object(), "messages") + 1;  // '['
  for (const json::Value& message : list) {
    if (message.find("content") == long_text) {
      at += member_offset(message.object(), "content");
      break;
    }
    at += json::compact_size(message) + 1;  // the message and ','
  }
  json::Value text = std::move(*long_text);
  *long_text = json::Value(std::string());
  const std::string shell = compact_text(value);
  // The empty text stands where the long one goes.
  constexpr std::string_view kEmpty = "\"content\":\"\"";
  if (at < 10 || shell.size() < at + 2 || std::string_view(shell).substr(at - 10, kEmpty.size()) != kEmpty) {
    *long_text = std::move(text);
    return compact_text(value);
  }
  const std::size_t back = shell.size() - at - 2;
  std::string body = json::take_quoted(text, at, back);
  std::memcpy(body.data(), shell.data(), at);
  body.append(shell, at + 2, back);
  return body;
}

}  // namespace brenvik_provider::chat_completion_wire
