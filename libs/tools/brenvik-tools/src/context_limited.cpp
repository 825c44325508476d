/*
 * Wraps a tool so that what it puts into the model's context stays within byte budgets. The
 * description, instructions and schema are dealt with once, when the wrapper is created; results
 * are dealt with after each call, where the execute paths all end in finish_output. A call
 * prepared for permission is wrapped too, so its later result takes the same path. Other questions
 * go straight to the inner tool.
 */
#include "brenvik_tools/context_limited.hpp"

#include <limits>

#include <platform/json/compact_size.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "brenvik_tools/skill_resource.hpp"

namespace brenvik_tools::context_limited {

namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;
using context_limits::ContextLimitKind;
using context_limits::kEmergencyCeiling;

std::string WrapError::message() const { return "MCP tool " + tool_id + " schema exceeds mcp_selected_schema_bytes"; }

namespace {

// Whether the string under `key` is longer than the server-instructions budget.
bool needs_cut(const json::Value& schema, std::string_view key, const context_limits::ContextLimits& limits) {
  // A missing key or a value that is not a string needs no cut. Otherwise the budgeted text is
  // compared by size alone, which lets the caller find out whether a copy of the schema is needed
  // before making one.
  const json::Value* value = schema.find(key);
  if (value == nullptr || !value->is_string()) return false;
  return limits.text(ContextLimitKind::McpServerInstructionsBytes, value->string()).size() != value->string().size();
}

// Cuts the string under `key`, in place, to the server-instructions budget.
void cut_instructions(json::Value& schema, std::string_view key, const context_limits::ContextLimits& limits) {
  json::Value* value = schema.find(key);
  if (value == nullptr || !value->is_string()) return;
  const std::string_view kept = limits.text(ContextLimitKind::McpServerInstructionsBytes, value->string());
  // The new string is built in full before the assignment, because the kept view points into the
  // value being replaced.
  if (kept.size() != value->string().size()) *value = json::Value(std::string(kept));
}

}  // namespace

tl::expected<std::shared_ptr<ContextLimitedTool>, WrapError> ContextLimitedTool::create(
    std::shared_ptr<brenvik_tools_core::Tool> inner, const context_limits::ContextLimits& limits) {
  // The inner tool's schema is shared as it is, and copied only when an
  // instructions text in it has to be cut.
  json::SharedValue schema = inner->shared_parameters_schema();
  // Either sign is enough: a tool without MCP metadata still counts as MCP when its schema carries
  // "x-mcp-server". Other tools get the emergency ceiling for their description and no check of
  // the schema size.
  const bool is_mcp =
      inner->mcp_metadata().has_value() || (schema->is_object() && schema->object().contains("x-mcp-server"));
  const std::uint64_t description_budget =
      is_mcp ? limits.effective_bytes(ContextLimitKind::McpToolDescriptionBytes) : kEmergencyCeiling;
  if (needs_cut(*schema, "x-mcp-server-instructions", limits) || needs_cut(*schema, "x-server-instructions", limits)) {
    // The cut is made on a private copy, since the inner tool and other holders share the original
    // schema.
    json::Value cut = *schema;
    cut_instructions(cut, "x-mcp-server-instructions", limits);
    cut_instructions(cut, "x-server-instructions", limits);
    schema = json::SharedValue(std::move(cut));
  }
  const std::string id = inner->id();
  if (is_mcp) {
    // Measured after the instructions were cut, so a schema that was too large only because of
    // them can still pass. A size equal to the budget is accepted. Unlike a description, a schema
    // over the budget is refused and not shortened, as a cut one would no longer describe the
    // arguments.
    const std::uint64_t bytes = json::compact_size(*schema);
    if (bytes > limits.effective_bytes(ContextLimitKind::McpSelectedSchemaBytes)) {
      return tl::unexpected(WrapError{id, bytes});
    }
  }
  // Tools not named below keep the emergency ceiling. A tool called "skill" gets the smaller skill
  // budget only when it is not the verified reader, so another tool cannot gain the larger
  // allowance by taking that id.
  std::uint64_t output_budget = kEmergencyCeiling;
  if (id == "capability_search") {
    output_budget = limits.effective_bytes(ContextLimitKind::CapabilitySearchOutputBytes);
  } else if (id == "vision") {
    output_budget = limits.effective_bytes(ContextLimitKind::VisionOutputBytes);
  } else if (id == "skill" && !skill_resource::verified(*inner)) {
    output_budget = limits.effective_bytes(ContextLimitKind::SkillOutputBytes);
  }
  std::string description = inner->description();
  // The prefix starts at the first byte of the description, so its size is all that is needed to
  // shorten the string in place.
  description.resize(context_limits::line_safe_prefix(description, description_budget).size());
  // The inner tool is moved away here, so its id, description and verification have to be read
  // before this point.
  return std::make_shared<ContextLimitedTool>(std::move(description), std::move(schema), std::move(inner),
                                              output_budget);
}

ContextLimitedTool::ContextLimitedTool(std::string description, json::SharedValue schema,
                                       std::shared_ptr<brenvik_tools_core::Tool> inner, std::uint64_t output_budget)
    : description_(std::move(description)),
      schema_(std::move(schema)),
      inner_(std::move(inner)),
      output_budget_(output_budget) {}

// Applies the output budget and then the metadata ceiling. The verified skill reader skips the
// first step and keeps its text whole, but its metadata is still checked. Text exactly as long as
// the budget passes untouched.
ToolResult ContextLimitedTool::finish_output(ToolOutput output) const {
  if (!skill_resource::verified(*inner_) && output.output.size() > output_budget_) {
    json::ParseOptions whole_text;
    // With the depth limit lifted, deeply nested JSON is still recognised as JSON and does not
    // fall through to the cut below.
    whole_text.max_depth = std::numeric_limits<std::size_t>::max();
    if (json::validate(output.output, whole_text)) {
      // JSON cut at a line end would no longer parse, so the call fails and the model is told to
      // ask for less.
      return tl::unexpected(ToolError::execution_failed(inner_->id() + " JSON result exceeds its " +
                                                        std::to_string(output_budget_) +
                                                        " byte context budget; request a smaller result"));
    }
    // Taken before the resize, which would otherwise make both reported sizes equal. For a budget
    // of 10 and the text "one\ntwo\nthree", 13 bytes are recorded as original and 8 as retained.
    const std::size_t original_bytes = output.output.size();
    output.output.resize(context_limits::line_safe_prefix(output.output, output_budget_).size());
    if (!output.metadata.is_object()) {
      json::Object wrapped;
      // Metadata of another kind has no room for the limit record, so it moves under a key of its
      // own and is not lost. An object is extended as it is, and a "context_limit" already in it
      // is replaced.
      wrapped.insert_or_assign("original_metadata", std::move(output.metadata));
      output.metadata = std::move(wrapped);
    }
    json::Object limit;
    limit.insert_or_assign("truncated", true);
    limit.insert_or_assign("original_bytes", static_cast<std::uint64_t>(original_bytes));
    limit.insert_or_assign("retained_bytes", static_cast<std::uint64_t>(output.output.size()));
    output.metadata.object().insert_or_assign("context_limit", std::move(limit));
  }
  // Runs last so that the record added above counts towards the ceiling as well.
  if (json::compact_size(output.metadata) > kEmergencyCeiling) {
    return tl::unexpected(ToolError::execution_failed("Tool metadata exceeds emergency context ceiling"));
  }
  return output;
}

std::string ContextLimitedTool::id() const { return inner_->id(); }
std::string ContextLimitedTool::description() const { return description_; }
std::optional<std::vector<brenvik_tools_core::tool::DiscoverySkill>> ContextLimitedTool::discovery_skills() const {
  return inner_->discovery_skills();
}
json::Value ContextLimitedTool::parameters_schema() const { return *schema_; }
json::SharedValue ContextLimitedTool::shared_parameters_schema() const { return schema_; }
std::optional<brenvik_tools_core::McpToolMetadata> ContextLimitedTool::mcp_metadata() const {
  return inner_->mcp_metadata();
}

tl::expected<void, brenvik_tools_core::ToolError> ContextLimitedTool::check_arguments(const json::Value& args) const {
  return inner_->check_arguments(args);
}

brenvik_tools_core::tool::PrepareResult ContextLimitedTool::prepare_permission(
    json::Value args, const std::filesystem::path& root, const platform::async::CancellationToken& token) const {
  auto prepared = inner_->prepare_permission(std::move(args), root, token);
  // An error or a null result is handed back as it came; there is no prepared call to wrap.
  // Otherwise the new object gets its own copy of this wrapper, which shares the inner tool, so it
  // does not depend on this object staying alive.
  if (!prepared || *prepared == nullptr) return prepared;
  return std::make_unique<PreparedContextLimited>(*this, std::move(*prepared));
}

bool ContextLimitedTool::has_verified_skill_reader() const { return inner_->has_verified_skill_reader(); }

ToolResult ContextLimitedTool::execute_selected_skill(json::Value args, const ToolContext& ctx) const {
  auto result = inner_->execute_selected_skill(std::move(args), ctx);
  if (!result) return result;
  return finish_output(std::move(*result));
}

ToolResult ContextLimitedTool::execute(json::Value args, const ToolContext& ctx) const {
  auto result = inner_->execute(std::move(args), ctx);
  if (!result) return result;
  return finish_output(std::move(*result));
}

ToolResult ContextLimitedTool::execute_after_permission(json::Value args, const ToolContext& ctx) const {
  auto result = inner_->execute_after_permission(std::move(args), ctx);
  if (!result) return result;
  return finish_output(std::move(*result));
}

bool ContextLimitedTool::requires_permission() const { return inner_->requires_permission(); }

PreparedContextLimited::PreparedContextLimited(ContextLimitedTool wrapper,
                                               std::unique_ptr<brenvik_tools_core::prepared::PreparedToolCall> inner)
    : wrapper_(std::move(wrapper)), inner_(std::move(inner)) {}

const brenvik_tools_core::prepared::FileMutationReview& PreparedContextLimited::review() const {
  return inner_->review();
}

const brenvik_tools_core::prepared::FileReviewSource& PreparedContextLimited::full_review() const {
  return inner_->full_review();
}

ToolResult PreparedContextLimited::execute(const ToolContext& ctx) && {
  auto result = std::move(*inner_).execute(ctx);
  // The prepared call is used up and released before the result is checked. From here on the
  // review accessors have nothing to read, so they must be called before execute.
  inner_.reset();
  if (!result) return result;
  return wrapper_.finish_output(std::move(*result));
}

}  // namespace brenvik_tools::context_limited
