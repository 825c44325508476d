/*
 * Turns a tool into the form offered to the model, measures that form in compact JSON bytes and
 * admits or rejects it against the selected-schema limit. Description and server instructions are
 * joined into one text first, so the cut of the instructions happens before the size is taken. A
 * rejection is an ordinary result with a notice and metadata, not an error. The budget runs the
 * same projection for one tool after another and takes each admitted size off a shared remainder,
 * so the order of the calls decides which tools get in.
 */
#include "brenvik_tools/context_limited/mcp_schema.hpp"

#include <brenvik_util/display.hpp>
#include <platform/json/compact_size.hpp>

namespace brenvik_tools::context_limited::mcp_schema {

namespace json = platform::json;
using brenvik_util::display::model_scalar;
using context_limits::ContextLimitKind;
using context_limits::kEmergencyCeiling;

namespace {

// Order matters for reading: the first key that holds a string supplies the instructions. Both
// keys are removed from the schema either way.
constexpr std::string_view kInstructionKeys[] = {"x-mcp-server-instructions", "x-server-instructions"};

// Goes right after the kept text, so the model can see that something was cut. It comes on top of
// the instruction limit, but its bytes do count towards the schema size measured later.
std::string truncation_marker(std::uint64_t observed, const context_limits::LimitSetting& setting) {
  return "\n<context_limit name=\"mcp_server_instructions_bytes\" action=\"truncated\" observed_bytes=\"" +
         std::to_string(observed) + "\" effective_bytes=\"" + std::to_string(setting.effective_bytes()) +
         "\" source=\"" + std::string(context_limits::source_text(setting.source)) +
         "\" override=\"--context-limit mcp_server_instructions_bytes=BYTES|off\" />";
}

}  // namespace

std::string notice(std::string_view tool_name, std::string_view action, std::uint64_t observed_bytes,
                   const context_limits::LimitSetting& setting, std::string_view kind_name) {
  return "[context] MCP schema \"" + model_scalar(tool_name) + "\" " + std::string(action) +
         ": observed=" + std::to_string(observed_bytes) + " bytes effective=" +
         std::to_string(setting.effective_bytes()) + " bytes source=" +
         std::string(context_limits::source_text(setting.source)) + "; override with --context-limit " +
         std::string(kind_name) + "=BYTES|off";
}

// Rejected and Admitted both travel in the value of the result, so a caller has to look at which
// one it holds even when there is no error.
tl::expected<McpSchemaProjection, brenvik_tools_core::ToolError> project_mcp_schema(
    const std::shared_ptr<brenvik_tools_core::Tool>& tool, const context_limits::ContextLimits& limits) {
  std::string description;
  std::optional<std::string> instructions;
  // The metadata's schema is offered as it is, shared; a schema that carries
  // its instructions is copied to take them out.
  json::SharedValue schema;
  if (auto metadata = tool->mcp_metadata()) {
    description = std::move(metadata->description);
    instructions = std::move(metadata->server_instructions);
    schema = std::move(metadata->input_schema);
  } else {
    json::Value own = tool->parameters_schema();
    for (std::string_view key : kInstructionKeys) {
      if (const json::Value* value = own.find(key); value != nullptr && value->is_string()) {
        instructions = value->string();
        break;
      }
    }
    // The instructions move into the description below, so leaving them here would send and count
    // them twice. A schema that is not an object has no members to remove and passes as it is.
    if (json::Object* object = own.if_object()) {
      for (std::string_view key : kInstructionKeys) object->swap_remove(key);
    }
    schema = json::SharedValue(std::move(own));
    description = tool->description();
  }
  const std::string id = tool->id();

  std::string projected = model_scalar(description);
  std::optional<std::string> instructions_notice;
  if (instructions) {
    const auto& setting = limits.get(ContextLimitKind::McpServerInstructionsBytes);
    // This is a view, so the instructions must stay unchanged for as long as it is used.
    const std::string_view kept = limits.text(ContextLimitKind::McpServerInstructionsBytes, *instructions);
    projected += "\n\nServer instructions: ";
    projected += model_scalar(kept);
    // Compares sizes from before model_scalar, so a length changed by that call is not taken for a
    // cut.
    if (kept.size() < instructions->size()) {
      projected += truncation_marker(instructions->size(), setting);
      instructions_notice =
          notice(id, "instructions truncated", instructions->size(), setting, "mcp_server_instructions_bytes");
    }
  }

  // The compact length of {"type":"function","name":…,"description":…,
  // "inputSchema":…}: the first three members, then `,"inputSchema":` and
  // the schema, counted without copying the schema into the form.
  json::Object form;
  form.insert_or_assign("type", "function");
  form.insert_or_assign("name", id);
  form.insert_or_assign("description", projected);
  // These 15 bytes include the leading comma, and the closing brace is already counted with the
  // form. A schema of {} therefore adds 15 + 2 = 17 bytes to the form's own size.
  constexpr std::string_view kSchemaMember = R"(,"inputSchema":)";
  const std::uint64_t bytes =
      json::compact_size(json::Value(std::move(form))) + kSchemaMember.size() + json::compact_size(*schema);

  const auto& schema_setting = limits.get(ContextLimitKind::McpSelectedSchemaBytes);
  // A form of exactly the effective size is still admitted.
  if (bytes > schema_setting.effective_bytes()) {
    json::Object rejection;
    rejection.insert_or_assign("name", "mcp_selected_schema_bytes");
    rejection.insert_or_assign("tool", model_scalar(id));
    rejection.insert_or_assign("action", "rejected");
    rejection.insert_or_assign("observed_bytes", bytes);
    rejection.insert_or_assign("effective_bytes", schema_setting.effective_bytes());
    rejection.insert_or_assign("source", context_limits::source_text(schema_setting.source));
    rejection.insert_or_assign("override", "--context-limit mcp_selected_schema_bytes=BYTES|off");
    json::Object metadata;
    metadata.insert_or_assign("context_limit_rejection", std::move(rejection));
    return Rejected{notice(id, "rejected", bytes, schema_setting, "mcp_selected_schema_bytes"),
                    json::Value(std::move(metadata))};
  }
  return Admitted{std::move(instructions_notice),
                  std::make_shared<ContextLimitedTool>(std::move(projected), std::move(schema), tool,
                                                       kEmergencyCeiling),
                  bytes};
}

// The limit for one schema also serves as the total for all tools added here. It is read once; the
// limits given to add govern just the projection of that tool.
McpSchemaBudget::McpSchemaBudget(const context_limits::ContextLimits& limits)
    : remaining_(limits.effective_bytes(ContextLimitKind::McpSelectedSchemaBytes)) {}

// A null tool without an error means the tool is not loaded. After the first tool that does not
// fit, later ones are counted without being projected, even small ones. With 100 bytes and tools
// of 60, 50 and 10, the first leaves 40, the second goes over and the third is just counted, so
// over_budget_ ends at 2.
tl::expected<std::shared_ptr<ContextLimitedTool>, brenvik_tools_core::ToolError> McpSchemaBudget::add(
    const std::shared_ptr<brenvik_tools_core::Tool>& tool, const context_limits::ContextLimits& limits) {
  if (over_budget_ > 0) {
    ++over_budget_;
    return nullptr;
  }
  auto projection = project_mcp_schema(tool, limits);
  if (!projection) return tl::unexpected(std::move(projection.error()));
  auto* admitted = std::get_if<Admitted>(&*projection);
  if (admitted == nullptr) return nullptr;
  // Comparing before subtracting keeps the unsigned remainder from wrapping below zero. A tool
  // that uses up the remainder exactly still fits.
  if (admitted->bytes > remaining_) {
    over_budget_ = 1;
    return nullptr;
  }
  remaining_ -= admitted->bytes;
  return std::move(admitted->tool);
}

// Ask after the last add, as the count grows with each tool that comes after the first overflow.
std::optional<std::string> McpSchemaBudget::notice() const {
  if (over_budget_ == 0) return std::nullopt;
  return "[context] " + std::to_string(over_budget_) + " always-loaded MCP tool" + (over_budget_ == 1 ? "" : "s") +
         " exceeded the mcp_selected_schema_bytes budget and stay available through capability_search";
}

}  // namespace brenvik_tools::context_limited::mcp_schema
