/*
 * Gives tool definitions, sampling settings and tool choices their JSON form, and works out which
 * tool choice and sampling values a request should use. A ToolChoice is first turned into a
 * private wire variant, which is then written as a bare string or as an object. GenerateOptions
 * derives its results on each call without changing itself: the tool choice depends on the offered
 * tools and the conversation so far, and the float settings pass a filter for non-finite numbers.
 */
#include "brenvik_message/inference.hpp"

#include <cmath>

#include <platform/log/log.hpp>

namespace brenvik_message::inference {

namespace json = platform::json;

const json::Record<ToolDefinition>& describe(json::Tag<ToolDefinition>) {
  using D = ToolDefinition;
  static const json::Record<D> record{"ToolDefinition",
                                      {
                                          json::field("name", &D::name),
                                          json::field("description", &D::description),
                                          json::field("parameters", &D::parameters),
                                      }};
  return record;
}

const json::Enum<ReasoningEffort>& describe(json::Tag<ReasoningEffort>) {
  using E = ReasoningEffort;
  static const json::Enum<E> table{"ReasoningEffort", {{E::Low, "low"}, {E::Medium, "medium"}, {E::High, "high"}}};
  return table;
}

// Shares the JSON table, so both forms of an effort stay the same text.
std::string_view text(ReasoningEffort effort) { return describe(json::Tag<ReasoningEffort>{}).text(effort); }

const json::Record<SamplingSettings>& describe(json::Tag<SamplingSettings>) {
  using S = SamplingSettings;
  static const json::Record<S> record{"SamplingSettings",
                                      {
                                          json::field("temperature", &S::temperature),
                                          json::field("top_p", &S::top_p),
                                          json::field("presence_penalty", &S::presence_penalty),
                                          json::field("max_tokens", &S::max_tokens),
                                      }};
  return record;
}

namespace {

// The wire form of a tool choice: a mode text, or a named function.
enum class ChoiceMode { Auto, Required };
// With a single enumerator, the "type" key of a named choice can only be written as "function".
enum class FunctionType { Function };

// A struct of its own because the name sits one level down in the JSON, under the "function" key.
struct FunctionName {
  std::string name;
};

struct NamedChoice {
  FunctionType type = FunctionType::Function;
  FunctionName function;
};

using WireChoice = std::variant<ChoiceMode, NamedChoice>;

const json::Enum<ChoiceMode>& describe(json::Tag<ChoiceMode>) {
  static const json::Enum<ChoiceMode> table{"ToolChoice",
                                            {{ChoiceMode::Auto, "auto"}, {ChoiceMode::Required, "required"}}};
  return table;
}

const json::Enum<FunctionType>& describe(json::Tag<FunctionType>) {
  static const json::Enum<FunctionType> table{"FunctionType", {{FunctionType::Function, "function"}}};
  return table;
}

const json::Record<FunctionName>& describe(json::Tag<FunctionName>) {
  static const json::Record<FunctionName> record{"FunctionName", {json::field("name", &FunctionName::name)}};
  return record;
}

const json::Record<NamedChoice>& describe(json::Tag<NamedChoice>) {
  static const json::Record<NamedChoice> record{
      "NamedChoice", {json::field("type", &NamedChoice::type), json::field("function", &NamedChoice::function)}};
  return record;
}

const json::Union<WireChoice>& describe(json::Tag<WireChoice>) {
  // Untagged, since the alternatives differ in shape: a mode is a string and a named choice is an
  // object.
  static const json::Union<WireChoice> table{"ToolChoice", json::untagged()};
  return table;
}

}  // namespace

json::Value to_json(const ToolChoice& choice) {
  // Auto is the fallback for a kind that is neither Required nor Function. Required gives
  // "required", and a function named "f" gives {"type":"function","function":{"name":"f"}}.
  WireChoice wire = ChoiceMode::Auto;
  if (std::holds_alternative<ToolChoice::Required>(choice.kind)) wire = ChoiceMode::Required;
  if (const auto* function = std::get_if<ToolChoice::Function>(&choice.kind)) {
    wire = NamedChoice{FunctionType::Function, FunctionName{function->name}};
  }
  return json::write_value(wire);
}

namespace {

constexpr std::string_view kSearchKnowledge = "search_knowledge";

// A tool result that is not flagged as an error and does not report one.
bool successful_result(const conversation::ContentPart& part) {
  const auto* result = std::get_if<conversation::ContentPart::ToolResult>(&part.kind);
  // A result without the flag is treated as not flagged; its text then decides.
  if (result == nullptr || result->is_error.value_or(false)) return false;
  // Compares the exact start of the text: "Tool error: x" is a failure, while "tool error: x" or a
  // leading space is not recognised as one.
  return !result->content.starts_with("Tool error:");
}

}  // namespace

std::optional<ToolChoice> GenerateOptions::effective_tool_choice(
    std::span<const conversation::Message> messages) const {
  // An explicit choice wins over the rule below, whatever the tools or messages hold.
  if (tool_choice) return tool_choice;
  bool offers_search = false;
  for (const ToolDefinition& tool : tools) offers_search = offers_search || tool.name == kSearchKnowledge;
  if (!offers_search) return std::nullopt;
  for (const conversation::Message& message : messages) {
    for (const conversation::ContentPart& part : message.content) {
      // One successful result anywhere in the messages, from whichever tool, ends the forced
      // search. Failed results do not, so after a failed search the next request is still directed
      // to search_knowledge.
      if (successful_result(part)) return std::nullopt;
    }
  }
  return ToolChoice::function(std::string(kSearchKnowledge));
}

namespace {

std::optional<float> finite_setting(std::string_view name, const std::optional<float>& value) {
  // JSON numbers cannot express NaN or infinity, so such a value is dropped here. An unset value
  // passes through without a warning.
  if (!value || std::isfinite(*value)) return value;
  // Being static, the logger is created only when the first non-finite value turns up and is then
  // reused.
  static const platform::log::Logger log{"brenvik_message"};
  log.warn("Sampling setting is not a finite number; it is not sent", {{"setting", name}});
  return std::nullopt;
}

}  // namespace

// Filters anew on each call, so a non-finite setting is logged every time. max_tokens bypasses the
// filter.
SamplingSettings GenerateOptions::sampling() const {
  return SamplingSettings{finite_setting("temperature", temperature), finite_setting("top_p", top_p),
                          finite_setting("presence_penalty", presence_penalty), max_tokens};
}

}  // namespace brenvik_message::inference
