/*
 * Converts records field by field in both directions, holding no state. A request is built from
 * its messages one at a time, and the first message that cannot be mapped ends the whole
 * conversion, so a caller gets either a complete request or an error. Replies always convert, and
 * each memory error becomes one of three kinds with its message kept.
 */
#include "sb_provider_ostrel/mapping.hpp"

#include <cstdint>
#include <limits>

namespace sb_provider_ostrel::mapping {
namespace {

constexpr std::string_view kArgumentsText = "Tool arguments must be a JSON object";

memory_llm::Role role_of(sb_llm::Role role) {
  switch (role) {
    case sb_llm::Role::kUser:
      return memory_llm::Role::User;
    case sb_llm::Role::kAssistant:
      return memory_llm::Role::Assistant;
    case sb_llm::Role::kTool:
      return memory_llm::Role::Tool;
  }
  // Reached only by a value outside the enumerators, such as a cast integer, so that every path
  // returns a role.
  return memory_llm::Role::User;
}

// Comparing while still unsigned matters: 2^63 cast directly would turn negative, whereas here it
// becomes 2^63 - 1.
std::int64_t capped(std::uint64_t count) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(count > kMax ? kMax : count);
}

}  // namespace

tl::expected<memory_llm::ChatMessage, sb_llm::LlmError> message(const sb_llm::Message& message) {
  memory_llm::ChatMessage out;
  out.role = role_of(message.role);
  out.content = message.content;
  out.call_id = message.call_id;
  out.tool_calls.reserve(message.tool_calls.size());
  for (const auto& call : message.tool_calls) {
    // Starting from an empty object lets null arguments pass both branches below and go out as {}.
    memory_llm::ToolCall mapped{call.id, call.name, platform::json::Object{}};
    if (call.arguments.is_object()) {
      mapped.arguments = call.arguments;
    } else if (!call.arguments.is_null()) {
      return tl::unexpected(sb_llm::LlmError::invalid(std::string(kArgumentsText)));
    }
    out.tool_calls.push_back(std::move(mapped));
  }
  return out;
}

tl::expected<memory_llm::LlmRequest, sb_llm::LlmError> request(const sb_llm::Request& request,
                                                               const std::string& model, const std::string& effort) {
  memory_llm::LlmRequest out;
  out.stage = request.purpose.empty() ? std::string("sourcebook") : "sourcebook." + request.purpose;
  out.system = request.system;
  out.messages.reserve(request.messages.size());
  for (const auto& m : request.messages) {
    auto mapped = message(m);
    if (!mapped) return tl::unexpected(std::move(mapped.error()));
    out.messages.push_back(std::move(*mapped));
  }
  // Name and schema are set together or both stay unset.
  if (request.schema) {
    out.schema_name = request.schema->name;
    out.json_schema = request.schema->value;
  }
  out.tools.reserve(request.tools.size());
  for (const auto& tool : request.tools) out.tools.push_back({tool.name, tool.description, tool.parameters});
  out.model = model;
  out.effort = effort;
  return out;
}

// Takes the response by value so that its text and tool calls can be moved out rather than copied.
sb_llm::Reply reply(memory_llm::LlmResponse response) {
  sb_llm::Reply out;
  out.text = std::move(response.text);
  out.tool_calls.reserve(response.tool_calls.size());
  for (auto& call : response.tool_calls) {
    out.tool_calls.push_back({std::move(call.id), std::move(call.name), std::move(call.arguments)});
  }
  out.input_tokens = capped(response.usage.input_tokens);
  out.output_tokens = capped(response.usage.output_tokens);
  return out;
}

sb_llm::LlmError error(const memory_llm::LlmError& error) {
  using Kind = memory_llm::LlmError::Kind;
  switch (error.kind()) {
    case Kind::kAuth:
    case Kind::kUnavailable:
      return sb_llm::LlmError::unavailable(error.message());
    case Kind::kInvalidOutput:
    case Kind::kOther:  // the kind that follows invalid output
      return sb_llm::LlmError::invalid(error.message());
    case Kind::kRejected:
      break;
  }
  // Rejected errors and unlisted kinds both end here; 400 is a fixed status, not one read from the
  // error.
  return sb_llm::LlmError::refused(error.message(), 400);
}

}  // namespace sb_provider_ostrel::mapping
