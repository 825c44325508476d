/*
 * Describes the module's records to the JSON layer and supplies the small shared pieces around
 * them: request construction, usage sums, error words and the default provider operations. Each
 * `describe` overload returns a function-local static, so a description is built once, on first
 * use, even with several threads, and shared by reference afterwards. The order of fields in a
 * description is the key order of the written text. The default streaming call adapts a plain text
 * sink to the observer interface, so a provider implements streaming once, in the checked form.
 */
#include "memory_llm/memory_llm.hpp"

#include <limits>

#include "memory_llm/stream_observer.hpp"

namespace memory_llm {

namespace json = platform::json;

namespace {

// "arguments" is always an object, whatever the JSON reader would take.
bool read_object(const void*, void* out, json::Node in, json::ReadContext& cx) {
  // The kind is checked before the value codec runs, so `[1]` fails with "invalid type: sequence,
  // expected a map" instead of being stored.
  if (in.kind() != json::Kind::kObject) return cx.invalid_type(in, json::expect::kMap);
  return json::Codec<json::Value>::read(*static_cast<json::Value*>(out), in, cx);
}

bool write_value(const void*, const void* in, json::Sink& out) {
  return json::Codec<json::Value>::write(*static_cast<const json::Value*>(in), out);
}

// Both callbacks cast their `void*` to `json::Value`, so these operations may only be attached to
// a member of exactly that type, as `ToolCall::arguments` is.
const json::TypeOps& object_ops() {
  static const json::TypeOps ops = [] {
    json::TypeOps t;
    t.read = &read_object;
    t.write = &write_value;
    return t;
  }();
  return ops;
}

// Compares with max - b before adding, because unsigned addition would wrap. With b = 1, a = max
// exceeds max - 1 and gives max, while a = 5 gives 6.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

const json::Enum<Role>& describe(json::Tag<Role>) {
  static const json::Enum<Role> e{"Role", {{Role::User, "user"}, {Role::Assistant, "assistant"}, {Role::Tool, "tool"}}};
  return e;
}

// A missing `arguments` key reads as an empty object, while a present one has to pass
// `read_object`.
const json::Record<ToolCall>& describe(json::Tag<ToolCall>) {
  static const json::Record<ToolCall> r{"ToolCall", {
      json::field("id", &ToolCall::id),
      json::field("name", &ToolCall::name),
      json::field("arguments", &ToolCall::arguments, json::defaulted, json::with_codec(object_ops())),
  }};
  return r;
}

// An empty `call_id` is written as null, whereas an empty `provenance` leaves its key out, so a
// message has four or five keys.
const json::Record<ChatMessage>& describe(json::Tag<ChatMessage>) {
  static const json::Record<ChatMessage> r{"ChatMessage", {
      json::field("role", &ChatMessage::role),
      json::field("content", &ChatMessage::content),
      json::field("tool_calls", &ChatMessage::tool_calls),
      json::field("call_id", &ChatMessage::call_id, json::null_when_absent),
      json::field("provenance", &ChatMessage::provenance),
  }};
  return r;
}

const json::Record<ToolSpec>& describe(json::Tag<ToolSpec>) {
  static const json::Record<ToolSpec> r{"ToolSpec", {
      json::field("name", &ToolSpec::name),
      json::field("description", &ToolSpec::description),
      json::field("parameters", &ToolSpec::parameters),
  }};
  return r;
}

// Both schema fields are written as null when unset, so a request has the same eight keys whatever
// it asks for.
const json::Record<LlmRequest>& describe(json::Tag<LlmRequest>) {
  static const json::Record<LlmRequest> r{"LlmRequest", {
      json::field("stage", &LlmRequest::stage),
      json::field("system", &LlmRequest::system),
      json::field("messages", &LlmRequest::messages),
      json::field("schema_name", &LlmRequest::schema_name, json::null_when_absent),
      json::field("json_schema", &LlmRequest::json_schema, json::null_when_absent),
      json::field("tools", &LlmRequest::tools),
      json::field("model", &LlmRequest::model),
      json::field("effort", &LlmRequest::effort),
  }};
  return r;
}

const json::Record<Usage>& describe(json::Tag<Usage>) {
  static const json::Record<Usage> r{"Usage", {
      json::field("input_tokens", &Usage::input_tokens),
      json::field("output_tokens", &Usage::output_tokens),
      json::field("reasoning_tokens", &Usage::reasoning_tokens),
  }};
  return r;
}

const json::Record<CompletionEvidence>& describe(json::Tag<CompletionEvidence>) {
  static const json::Record<CompletionEvidence> r{"CompletionEvidence", {
      json::field("provider", &CompletionEvidence::provider),
      json::field("finish", &CompletionEvidence::finish),
  }};
  return r;
}

// `completion` may be missing or null on reading and is left out on writing when empty. A missing
// `tool_calls` fails the read; it doesn't count as an empty list.
const json::Record<LlmResponse>& describe(json::Tag<LlmResponse>) {
  static const json::Record<LlmResponse> r{"LlmResponse", {
      json::field("completion", &LlmResponse::completion),
      json::field("text", &LlmResponse::text),
      json::field("usage", &LlmResponse::usage),
      json::field("latency_ms", &LlmResponse::latency_ms),
      json::field("model", &LlmResponse::model),
      json::field("tool_calls", &LlmResponse::tool_calls),
  }};
  return r;
}

// Tools and both schema fields keep their empty defaults; a caller that wants them sets them on
// the returned request.
LlmRequest LlmRequest::make(std::string stage, std::string system, std::vector<ChatMessage> messages,
                            std::string model, std::string effort) {
  LlmRequest request;
  request.stage = std::move(stage);
  request.system = std::move(system);
  request.messages = std::move(messages);
  request.model = std::move(model);
  request.effort = std::move(effort);
  return request;
}

Usage operator+(const Usage& a, const Usage& b) {
  return Usage{saturating_add(a.input_tokens, b.input_tokens), saturating_add(a.output_tokens, b.output_tokens),
               saturating_add(a.reasoning_tokens, b.reasoning_tokens)};
}

std::string_view LlmError::kind_word() const {
  switch (kind_) {
    case Kind::kAuth: return "auth";
    case Kind::kUnavailable: return "unavailable";
    case Kind::kRejected: return "rejected";
    case Kind::kInvalidOutput: return "invalid_output";
    case Kind::kOther: return "other";
  }
  // Reached just for a value outside the enumerators. The switch has no default, which lets a
  // compiler warn when a new kind lacks its word.
  return "other";
}

// Null stands for no memory-scoped form, so a caller has to test the result before using it, as
// the tracing wrapper does.
std::shared_ptr<LlmProvider> LlmProvider::for_memory(MemoryScope) const { return nullptr; }

LlmResult LlmProvider::do_complete_streaming(const LlmRequest& request, const TextSink& sink,
                                          const platform::async::CancellationToken& token,
                                          platform::async::Deadline deadline) const {
  // The observer borrows `sink` and lives in this stack frame, so the checked call must not keep a
  // reference to it after returning.
  stream_observer::SinkObserver observer(sink);
  return do_complete_streaming_checked(request, observer, token, deadline);
}

std::vector<ModelInfo> LlmProvider::models() const { return {}; }

}  // namespace memory_llm
