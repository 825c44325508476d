#pragma once
// The one interface through which SourceBooks asks a language model
// something: the request, message, tool and reply records, the three kinds of
// `LlmError`, the provider's status, and `LlmProvider`.
//
// `status` and `complete` block on the caller's thread until the answer is in,
// the token is cancelled or the deadline passes. Providers are shared objects
// used from any thread, any number of calls at once; records are plain values.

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
#include <platform/json/value.hpp>

namespace sb_llm {

enum class Role { kUser, kAssistant, kTool };

struct ToolCall {
  std::string id;
  std::string name;
  platform::json::Value arguments;
  friend bool operator==(const ToolCall&, const ToolCall&) = default;
};

struct Message {
  Role role = Role::kUser;
  std::string content;
  std::vector<ToolCall> tool_calls;
  std::optional<std::string> call_id;  // for a tool message: the call it answers
  friend bool operator==(const Message&, const Message&) = default;

  static Message user(std::string content) { return Message{Role::kUser, std::move(content), {}, std::nullopt}; }
};

struct ToolSpec {
  std::string name;
  std::string description;
  platform::json::Value parameters;  // the arguments' JSON schema
  friend bool operator==(const ToolSpec&, const ToolSpec&) = default;

  static ToolSpec make(std::string name, std::string description, platform::json::Value parameters) {
    return ToolSpec{std::move(name), std::move(description), std::move(parameters)};
  }
};

// A structured-output request: the reply must be JSON matching `value`.
struct Schema {
  std::string name;
  platform::json::Value value;
  friend bool operator==(const Schema&, const Schema&) = default;
};

struct Request {
  std::string system;
  std::vector<Message> messages;
  std::vector<ToolSpec> tools;
  std::string purpose;  // what the request is for; empty when not set
  std::optional<Schema> schema;

  Request with_purpose(std::string_view text) && {
    purpose = std::string(text);
    return std::move(*this);
  }
  Request with_schema(Schema s) && {
    schema = std::move(s);
    return std::move(*this);
  }
  friend bool operator==(const Request&, const Request&) = default;
};

struct Reply {
  std::string text;
  std::vector<ToolCall> tool_calls;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
  friend bool operator==(const Reply&, const Reply&) = default;
};

struct ProviderStatus {
  std::string provider;
  std::optional<std::string> model;
  std::optional<std::string> detail;  // what is wrong, or what the user should do
  bool ready = false;
  friend bool operator==(const ProviderStatus&, const ProviderStatus&) = default;
};

class LlmError {
 public:
  enum class Kind {
    kUnavailable,  // cannot be reached or used now: worth waiting and trying again
    kRefused,      // the model side turned the request down (`status`)
    kInvalid,      // a request or reply without the required shape
  };

  static LlmError unavailable(std::string message) { return LlmError(Kind::kUnavailable, std::move(message), 0); }
  static LlmError refused(std::string message, std::uint16_t status) {
    return LlmError(Kind::kRefused, std::move(message), status);
  }
  static LlmError invalid(std::string message) { return LlmError(Kind::kInvalid, std::move(message), 0); }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint16_t status() const { return status_; }  // for kRefused; 0 otherwise

  // The message, or "The model refused the request (<status>): <message>".
  std::string message() const;

  friend bool operator==(const LlmError&, const LlmError&) = default;

 private:
  LlmError(Kind kind, std::string text, std::uint16_t status) : kind_(kind), text_(std::move(text)), status_(status) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_;
};

using ReplyResult = tl::expected<Reply, LlmError>;

// Receives the text pieces as the model streams them; callable from any thread.
using TextCallback = std::function<void(std::string_view)>;

class LlmProvider {
 public:
  virtual ~LlmProvider() = default;

  virtual std::string name() const = 0;
  virtual ProviderStatus status(const platform::async::CancellationToken& token =
                                    platform::async::CancellationToken::none(),
                                platform::async::Deadline deadline = {}) const = 0;
  // `on_text`, when given, sees every piece of the reply text as it arrives.
  virtual ReplyResult complete(Request request, std::shared_ptr<const TextCallback> on_text = nullptr,
                               const platform::async::CancellationToken& token =
                                   platform::async::CancellationToken::none(),
                               platform::async::Deadline deadline = {}) const = 0;
};

using LlmProviderHandle = std::shared_ptr<const LlmProvider>;

}  // namespace sb_llm
