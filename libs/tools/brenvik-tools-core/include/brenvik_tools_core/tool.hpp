#pragma once
// The `Tool` interface: every capability the model can call is one object
// behind it, held by shared pointer and called concurrently from several
// tasks. Implementations keep any mutable state behind their own locks.
//
// Calls block the calling thread until done. `execute` and its two
// delegating relatives stop when `ctx.abort` fires; `prepare_permission`
// takes the caller's token for the same purpose.
//
// A tool must define `id`, `description`, `parameters_schema` and `execute`.
// The others have defaults: no discovery skills, no MCP metadata, nothing
// prepared, no verified skill reader, `execute_selected_skill` and
// `execute_after_permission` run `execute`, arguments are checked only when
// the call runs, and permission is required.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/json/value.hpp>

#include "brenvik_tools_core/context.hpp"
#include "brenvik_tools_core/error.hpp"
#include "brenvik_tools_core/output.hpp"
#include "brenvik_tools_core/prepared.hpp"

namespace brenvik_tools_core::tool {

// The MCP facts of a tool that stands for a tool of an MCP server.
struct McpToolMetadata {
  std::string server_name;
  std::string tool_name;    // the tool's own name on the server
  std::string description;  // "MCP tool" when the server gave none
  std::optional<std::string> server_instructions;
  std::optional<std::string> title;
  // {"type":"object","properties":{}} when the server gave none; shared, so
  // copying the metadata does not copy the schema.
  platform::json::SharedValue input_schema;

  friend bool operator==(const McpToolMetadata&, const McpToolMetadata&) = default;
};

// A skill a tool offers for discovery. No tool of the system lists any.
struct DiscoverySkill {
  std::string name;
  std::string description;
  friend bool operator==(const DiscoverySkill&, const DiscoverySkill&) = default;
};

using ToolResult = tl::expected<output::ToolOutput, error::ToolError>;
// A prepared call, or null when the tool prepares nothing.
using PrepareResult = tl::expected<std::unique_ptr<prepared::PreparedToolCall>, error::ToolError>;

class Tool {
 public:
  virtual ~Tool() = default;

  // The model-facing name, unique in a registry.
  virtual std::string id() const = 0;
  virtual std::string description() const = 0;
  virtual std::optional<std::vector<DiscoverySkill>> discovery_skills() const { return std::nullopt; }
  virtual platform::json::Value parameters_schema() const = 0;
  // The same schema, shared: a tool that keeps its schema returns it without a
  // copy. The default copies `parameters_schema()` once.
  virtual platform::json::SharedValue shared_parameters_schema() const { return parameters_schema(); }
  virtual std::optional<McpToolMetadata> mcp_metadata() const { return std::nullopt; }
  // The refusal the call would meet when it runs, for arguments the tool
  // refuses as given (a path outside its folder), so that the executor
  // refuses them before anyone is asked; the call still checks them again.
  virtual tl::expected<void, error::ToolError> check_arguments(const platform::json::Value& args) const {
    (void)args;
    return {};
  }
  // Works out the call's effect before approval, in the folder `root`.
  virtual PrepareResult prepare_permission(platform::json::Value args, const std::filesystem::path& root,
                                           const platform::async::CancellationToken& token) const;
  virtual bool has_verified_skill_reader() const { return false; }
  virtual ToolResult execute_selected_skill(platform::json::Value args, const context::ToolContext& ctx) const {
    return execute(std::move(args), ctx);
  }
  virtual ToolResult execute(platform::json::Value args, const context::ToolContext& ctx) const = 0;
  virtual ToolResult execute_after_permission(platform::json::Value args, const context::ToolContext& ctx) const {
    return execute(std::move(args), ctx);
  }
  virtual bool requires_permission() const { return true; }
};

}  // namespace brenvik_tools_core::tool

namespace brenvik_tools_core {
using tool::McpToolMetadata;
using tool::Tool;
}
