#pragma once
// The memory engine's one door to language models: the request, message,
// tool, usage and response records with their JSON forms, the five kinds of
// `LlmError`, the memory scope, and the `LlmProvider` interface.
//
// Calls block on the caller's thread until the reply has been read, the token
// is cancelled or the deadline passes. Providers are shared objects, used
// from any thread, any number of calls at once; records are plain values.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

#include "brenvik_message/attempt_record.hpp"
#include "brenvik_message/conversation.hpp"
#include "brenvik_message/stream.hpp"

namespace memory_llm {

namespace stream_observer {
class StreamObserver;
}

enum class Role { User, Assistant, Tool };

// "user", "assistant", "tool".
const platform::json::Enum<Role>& describe(platform::json::Tag<Role>);

struct ToolCall {
  std::string id;
  std::string name;
  platform::json::Value arguments = platform::json::Object{};  // always an object
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct ChatMessage {
  Role role = Role::User;
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> call_id;
  std::optional<brenvik_message::conversation::UserInputProvenance> provenance;
  friend bool operator==(const ChatMessage&, const ChatMessage&) = default;
};

struct ToolSpec {
  std::string name;
  std::string description;
  platform::json::Value parameters;
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;
};

struct LlmRequest {
  std::string stage;
  std::string system;
  std::vector<ChatMessage> messages;
  std::optional<std::string> schema_name;
  std::optional<platform::json::Value> json_schema;
  std::vector<ToolSpec> tools;
  std::string model;
  std::string effort;

  // A request with these five fields, no tools and no schema.
  static LlmRequest make(std::string stage, std::string system, std::vector<ChatMessage> messages,
                         std::string model, std::string effort);
};

struct Usage {
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t reasoning_tokens = 0;

  // Field by field, saturating at the largest value.
  friend Usage operator+(const Usage& a, const Usage& b);
  Usage& operator+=(const Usage& other) { return *this = *this + other; }
  friend bool operator==(const Usage&, const Usage&) = default;
};

// Proof that a reply ended with a finish reason.
struct CompletionEvidence {
  std::string provider;
  brenvik_message::stream::FinishReason finish = brenvik_message::stream::FinishReason::Other;
  friend bool operator==(const CompletionEvidence&, const CompletionEvidence&) = default;
};

struct LlmResponse {
  std::optional<CompletionEvidence> completion;
  std::string text;
  Usage usage;
  std::uint64_t latency_ms = 0;
  std::string model;
  std::vector<ToolCall> tool_calls;
  friend bool operator==(const LlmResponse&, const LlmResponse&) = default;
};

// JSON forms. Requests, messages and tool specs are written only ("schema_name",
// "json_schema" and "call_id" as null when absent; "provenance" only when
// present). Tool calls, usages, evidence and responses read back: a missing
// "arguments" reads as {}, "completion" missing or null reads as absent.
const platform::json::Record<ToolCall>& describe(platform::json::Tag<ToolCall>);
const platform::json::Record<ChatMessage>& describe(platform::json::Tag<ChatMessage>);
const platform::json::Record<ToolSpec>& describe(platform::json::Tag<ToolSpec>);
const platform::json::Record<LlmRequest>& describe(platform::json::Tag<LlmRequest>);
const platform::json::Record<Usage>& describe(platform::json::Tag<Usage>);
const platform::json::Record<CompletionEvidence>& describe(platform::json::Tag<CompletionEvidence>);
const platform::json::Record<LlmResponse>& describe(platform::json::Tag<LlmResponse>);

class LlmError {
 public:
  enum class Kind { kAuth, kUnavailable, kRejected, kInvalidOutput, kOther };

  LlmError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  static LlmError auth(std::string m) { return {Kind::kAuth, std::move(m)}; }
  static LlmError unavailable(std::string m) { return {Kind::kUnavailable, std::move(m)}; }
  static LlmError rejected(std::string m) { return {Kind::kRejected, std::move(m)}; }
  static LlmError invalid_output(std::string m) { return {Kind::kInvalidOutput, std::move(m)}; }
  static LlmError other(std::string m) { return {Kind::kOther, std::move(m)}; }

  Kind kind() const { return kind_; }
  // "auth", "unavailable", "rejected", "invalid_output", "other".
  std::string_view kind_word() const;
  // The text alone, no kind prefix: what the user sees and what is logged.
  const std::string& message() const { return message_; }

  friend bool operator==(const LlmError&, const LlmError&) = default;

 private:
  Kind kind_;
  std::string message_;
};

using LlmResult = tl::expected<LlmResponse, LlmError>;

// The memory a provider is scoped to.
struct MemoryScope {
  std::string memory_id;
  std::optional<brenvik_message::attempt_record::Binding> binding;
};

// One model a provider can serve.
struct ModelInfo {
  std::string id;
  std::string name;
  std::string description;
  std::optional<std::uint64_t> context_window;
  std::vector<std::string> reasoning_efforts;
  std::string lowest_reasoning_effort;
  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// A text sink: called with each delta, or with none for a restart mark. It
// must be callable from any thread.
using TextSink = std::function<void(std::optional<std::string_view>)>;

// The calls are non-virtual doors with the defaults of the token and the
// deadline; implementations override the `do_` operations.
class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  // A provider scoped to the memory, or null when this one has no scoped form.
  virtual std::shared_ptr<LlmProvider> for_memory(MemoryScope scope) const;

  // The request with no observer of the caller's.
  LlmResult complete(const LlmRequest& request,
                     const platform::async::CancellationToken& token = platform::async::CancellationToken::none(),
                     platform::async::Deadline deadline = {}) const {
    return do_complete(request, token, deadline);
  }

  // The same for a request the caller gives up, so that a provider may move
  // its texts instead of copying them.
  LlmResult complete(LlmRequest&& request,
                     const platform::async::CancellationToken& token = platform::async::CancellationToken::none(),
                     platform::async::Deadline deadline = {}) const {
    return do_complete_owned(std::move(request), token, deadline);
  }

  // By default: wraps the sink in a `SinkObserver` and makes the checked call.
  LlmResult complete_streaming(const LlmRequest& request, const TextSink& sink,
                               const platform::async::CancellationToken& token =
                                   platform::async::CancellationToken::none(),
                               platform::async::Deadline deadline = {}) const {
    return do_complete_streaming(request, sink, token, deadline);
  }

  // The one real call: each text delta goes to `observer.observe` in arrival
  // order; an error of any observer operation ends the call with it.
  LlmResult complete_streaming_checked(const LlmRequest& request, stream_observer::StreamObserver& observer,
                                       const platform::async::CancellationToken& token =
                                           platform::async::CancellationToken::none(),
                                       platform::async::Deadline deadline = {}) const {
    return do_complete_streaming_checked(request, observer, token, deadline);
  }

  // The provider's state as a JSON object; never fails.
  virtual platform::json::Value status() const = 0;
  // The models it can serve; never fails. None by default.
  virtual std::vector<ModelInfo> models() const;

 protected:
  virtual LlmResult do_complete(const LlmRequest& request, const platform::async::CancellationToken& token,
                                platform::async::Deadline deadline) const = 0;
  // By default the request is read as `do_complete` reads any other.
  virtual LlmResult do_complete_owned(LlmRequest request, const platform::async::CancellationToken& token,
                                      platform::async::Deadline deadline) const {
    return do_complete(request, token, deadline);
  }
  virtual LlmResult do_complete_streaming(const LlmRequest& request, const TextSink& sink,
                                          const platform::async::CancellationToken& token,
                                          platform::async::Deadline deadline) const;
  virtual LlmResult do_complete_streaming_checked(const LlmRequest& request,
                                                  stream_observer::StreamObserver& observer,
                                                  const platform::async::CancellationToken& token,
                                                  platform::async::Deadline deadline) const = 0;
};

using LlmProviderHandle = std::shared_ptr<LlmProvider>;

}  // namespace memory_llm
