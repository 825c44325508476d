#pragma once
// What a caller asks of one model call besides the messages, and the rule that
// decides which tool choice is sent. Plain values owned by the caller and lent
// to the provider; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/json/codec.hpp>
#include <platform/json/value.hpp>

#include "brenvik_message/conversation.hpp"

namespace brenvik_message::inference {

using platform::json::Value;

// A tool offered to the model; its JSON form is also the declaration of a
// tool approval.
struct ToolDefinition {
  std::string name;
  std::string description;
  platform::json::SharedValue parameters;  // the tool's JSON schema, shared with the tool
  friend bool operator==(const ToolDefinition&, const ToolDefinition&) = default;
};

// {"name":...,"description":...,"parameters":...}, all three always written.
const platform::json::Record<ToolDefinition>& describe(platform::json::Tag<ToolDefinition>);

struct ToolChoice {
  struct Auto {
    friend bool operator==(const Auto&, const Auto&) = default;
  };
  struct Required {
    friend bool operator==(const Required&, const Required&) = default;
  };
  // Forces a call of this one function.
  struct Function {
    std::string name;
    friend bool operator==(const Function&, const Function&) = default;
  };
  std::variant<Auto, Required, Function> kind;

  static ToolChoice function(std::string name) { return ToolChoice{Function{std::move(name)}}; }

  friend bool operator==(const ToolChoice&, const ToolChoice&) = default;
};

// The "tool_choice" member's value: "auto", "required", or
// {"type":"function","function":{"name":<name>}}.
platform::json::Value to_json(const ToolChoice& choice);

enum class ReasoningEffort { Low, Medium, High };

// "low", "medium", "high"; written as that JSON string, read from exactly those.
std::string_view text(ReasoningEffort effort);

const platform::json::Enum<ReasoningEffort>& describe(platform::json::Tag<ReasoningEffort>);

// The sampling settings a request sends: each only when set. Non-finite floats
// have no JSON form, so `GenerateOptions::sampling` leaves them out.
struct SamplingSettings {
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<float> presence_penalty;
  std::optional<std::uint32_t> max_tokens;
  friend bool operator==(const SamplingSettings&, const SamplingSettings&) = default;
};

// {"temperature":0.7,"top_p":...,"presence_penalty":...,"max_tokens":...}, each
// member only when set.
const platform::json::Record<SamplingSettings>& describe(platform::json::Tag<SamplingSettings>);

struct GenerateOptions {
  std::vector<ToolDefinition> tools;
  std::optional<std::string> system;
  std::optional<ToolChoice> tool_choice;
  std::optional<Value> request_options;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<float> presence_penalty;
  std::optional<std::uint32_t> max_tokens;
  std::optional<ReasoningEffort> reasoning_effort;

  // The choice to send with this call: the explicit one; otherwise, when a
  // tool named exactly "search_knowledge" is offered and the conversation holds
  // no successful tool result yet, the choice that forces that tool.
  std::optional<ToolChoice> effective_tool_choice(std::span<const conversation::Message> messages) const;

  // The sampling settings to send: the set ones, except a NaN or infinite
  // float, which is left out (and logged) so that no request carries a value
  // JSON cannot hold.
  SamplingSettings sampling() const;
};

}  // namespace brenvik_message::inference
