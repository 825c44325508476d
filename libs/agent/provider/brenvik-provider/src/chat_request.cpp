#include "brenvik_provider/chat_completion_wire.hpp"
#include "platform/json/codec.hpp"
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

json::Value ChatRequest::to_value() const {
  json::Value value = json::write_value(*this);
  json::Object& object = value.object();
  for (const json::Member& member : extra) object.insert_or_assign(member.key(), member.value());
  return value;
}

std::string ChatRequest::to_json() const { return json::to_text(to_value()); }

}  // namespace brenvik_provider::chat_completion_wire
