#pragma once
// `ContextLimitedTool`: a wrapper that holds any tool to the context budgets.
// It cuts an MCP tool's description and server instructions, refuses an MCP
// schema that is too large, and holds each call's text output to the inner
// tool's output budget. Every operation forwards to the inner tool. Wrappers
// hold no state between calls and are shared like any tool.

#include <cstdint>
#include <memory>
#include <string>

#include <tl/expected.hpp>

#include <brenvik_tools_core/tool.hpp>

#include "brenvik_tools/context_limits.hpp"

namespace brenvik_tools::context_limited {

// Why `ContextLimitedTool::create` refused a tool: its schema does not fit.
struct WrapError {
  std::string tool_id;
  std::uint64_t schema_bytes = 0;  // the compact JSON length of the schema
  // "MCP tool <id> schema exceeds mcp_selected_schema_bytes"
  std::string message() const;
};

class ContextLimitedTool final : public brenvik_tools_core::Tool {
 public:
  // Wraps `inner` under `limits`. An MCP tool (one with MCP metadata, or whose
  // schema object has "x-mcp-server") gets the MCP description budget and
  // must have a schema within mcp_selected_schema_bytes; the string values of
  // "x-mcp-server-instructions" and "x-server-instructions" are cut in place.
  // The output budget follows the inner id: "capability_search", "vision",
  // and "skill" unless it is the verified skill reader; 64 MiB otherwise.
  static tl::expected<std::shared_ptr<ContextLimitedTool>, WrapError> create(
      std::shared_ptr<brenvik_tools_core::Tool> inner, const context_limits::ContextLimits& limits);

  // A wrapper with the given parts as they are (the MCP schema projection).
  ContextLimitedTool(std::string description, platform::json::SharedValue schema,
                     std::shared_ptr<brenvik_tools_core::Tool> inner, std::uint64_t output_budget);

  // Holds one call's output to the budgets: JSON over the budget fails (it
  // is never cut); other text over it is cut at a line end and marked under
  // the metadata key "context_limit"; metadata over 64 MiB as JSON fails.
  brenvik_tools_core::tool::ToolResult finish_output(brenvik_tools_core::ToolOutput output) const;

  std::uint64_t output_budget() const { return output_budget_; }
  const std::shared_ptr<brenvik_tools_core::Tool>& inner() const { return inner_; }

  std::string id() const override;
  // The wrapper's own description, fixed when it was made.
  std::string description() const override;
  std::optional<std::vector<brenvik_tools_core::tool::DiscoverySkill>> discovery_skills() const override;
  platform::json::Value parameters_schema() const override;
  platform::json::SharedValue shared_parameters_schema() const override;
  std::optional<brenvik_tools_core::McpToolMetadata> mcp_metadata() const override;
  tl::expected<void, brenvik_tools_core::ToolError> check_arguments(const platform::json::Value& args) const override;
  brenvik_tools_core::tool::PrepareResult prepare_permission(
      platform::json::Value args, const std::filesystem::path& root,
      const platform::async::CancellationToken& token) const override;
  bool has_verified_skill_reader() const override;
  brenvik_tools_core::tool::ToolResult execute_selected_skill(
      platform::json::Value args, const brenvik_tools_core::ToolContext& ctx) const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;
  brenvik_tools_core::tool::ToolResult execute_after_permission(
      platform::json::Value args, const brenvik_tools_core::ToolContext& ctx) const override;
  bool requires_permission() const override;

 private:
  std::string description_;
  platform::json::SharedValue schema_;
  std::shared_ptr<brenvik_tools_core::Tool> inner_;
  std::uint64_t output_budget_;
};

// The inner tool's prepared call, whose result goes through the wrapper's
// `finish_output`.
class PreparedContextLimited final : public brenvik_tools_core::prepared::PreparedToolCall {
 public:
  PreparedContextLimited(ContextLimitedTool wrapper,
                         std::unique_ptr<brenvik_tools_core::prepared::PreparedToolCall> inner);
  const brenvik_tools_core::prepared::FileMutationReview& review() const override;
  const brenvik_tools_core::prepared::FileReviewSource& full_review() const override;
  brenvik_tools_core::tool::ToolResult execute(const brenvik_tools_core::ToolContext& ctx) && override;

 private:
  ContextLimitedTool wrapper_;
  std::unique_ptr<brenvik_tools_core::prepared::PreparedToolCall> inner_;
};

}  // namespace brenvik_tools::context_limited
