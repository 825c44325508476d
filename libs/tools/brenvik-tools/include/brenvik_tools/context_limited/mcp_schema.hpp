#pragma once
// The compact form in which MCP tools are offered to the model, and the
// per-request budget for always-loaded MCP tools.
//
// A projection is the compact JSON {"type":"function","name","description",
// "inputSchema"}; its length is what the budgets count.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <tl/expected.hpp>

#include <brenvik_tools_core/tool.hpp>

#include "brenvik_tools/context_limited.hpp"
#include "brenvik_tools/context_limits.hpp"

namespace brenvik_tools::context_limited::mcp_schema {

struct Admitted {
  // Present when the server instructions were cut.
  std::optional<std::string> notice;
  std::shared_ptr<ContextLimitedTool> tool;
  std::uint64_t bytes = 0;
};

struct Rejected {
  std::string notice;
  platform::json::Value metadata;  // {"context_limit_rejection": {...}}
};

using McpSchemaProjection = std::variant<Admitted, Rejected>;

// Projects `tool` under `limits`: the description through `model_scalar`, the
// server instructions cut and appended, and the result admitted or rejected
// by mcp_selected_schema_bytes.
tl::expected<McpSchemaProjection, brenvik_tools_core::ToolError> project_mcp_schema(
    const std::shared_ptr<brenvik_tools_core::Tool>& tool, const context_limits::ContextLimits& limits);

// `[context] MCP schema "<name>" <action>: observed=N bytes effective=N bytes
// source=<source>; override with --context-limit <kind>=BYTES|off`
std::string notice(std::string_view tool_name, std::string_view action, std::uint64_t observed_bytes,
                   const context_limits::LimitSetting& setting, std::string_view kind_name);

// The room for always-loaded MCP tools in one model request. Once one tool
// was refused for lack of room, every later one is refused too.
class McpSchemaBudget {
 public:
  explicit McpSchemaBudget(const context_limits::ContextLimits& limits);

  // The projected tool when it fits; null when it was rejected or refused.
  tl::expected<std::shared_ptr<ContextLimitedTool>, brenvik_tools_core::ToolError> add(
      const std::shared_ptr<brenvik_tools_core::Tool>& tool, const context_limits::ContextLimits& limits);

  // None while nothing was refused for room.
  std::optional<std::string> notice() const;

  std::uint64_t remaining() const { return remaining_; }
  std::uint64_t over_budget() const { return over_budget_; }

 private:
  std::uint64_t remaining_;
  std::uint64_t over_budget_ = 0;
};

}  // namespace brenvik_tools::context_limited::mcp_schema
