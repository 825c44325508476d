#pragma once
// One tool of a connected MCP server as a tool of the framework.
//
// - `NativeMcpToolWrapper`: id server name + "_" + the MCP name (the live
//   source may put an alias in its place), the schema marked with
//   "x-mcp-server", "x-mcp-server-instructions" and "x-mcp-tool-name", and
//   `execute` through the shared client. Every client failure becomes
//   "MCP tool execution failed" (or Cancelled when the call's token fired);
//   the client's own text reaches neither the model nor the log.
// - `convert_result`: a server answer as output text, or the execution
//   failure an "isError" answer is.
//
// A wrapper is complete before it is shared and never changes afterwards;
// any number of calls may run at once.

#include <memory>
#include <optional>
#include <string>

#include <brenvik_mcp/protocol.hpp>
#include <brenvik_tools_core/tool.hpp>
#include <platform/json/value.hpp>

namespace brenvik_mcp::native {
class NativeClient;
}

namespace brenvik_tools::mcp {

brenvik_tools_core::tool::ToolResult convert_result(const std::string& tool_name,
                                                    const brenvik_mcp::protocol::ToolCallResult& result);

// The server part of a server name: without a leading "mcp__" when the name
// is longer than four bytes and starts with it.
std::string server_of(const std::string& name);

class NativeMcpToolWrapper final : public brenvik_tools_core::Tool {
 public:
  NativeMcpToolWrapper(std::shared_ptr<const brenvik_mcp::native::NativeClient> client,
                       brenvik_mcp::protocol::McpTool tool, const std::string& server_name);

  // Completion by the catalog projection, before the wrapper is shared.
  void set_id(std::string id) { id_ = std::move(id); }
  void set_catalog_entry(platform::json::Value entry) { catalog_entry_ = std::move(entry); }

  std::string id() const override { return id_; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  platform::json::SharedValue shared_parameters_schema() const override { return schema_; }
  std::optional<brenvik_tools_core::McpToolMetadata> mcp_metadata() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;

  const std::string& server() const { return server_; }
  const std::optional<std::string>& server_instructions() const { return server_instructions_; }
  const std::shared_ptr<const brenvik_mcp::native::NativeClient>& client() const { return client_; }

 private:
  brenvik_mcp::protocol::McpTool tool_;
  // The server's schema (or the empty object schema) and the offered one with
  // the "x-mcp-…" marks, made once: every refresh shares them.
  platform::json::SharedValue base_schema_;
  platform::json::SharedValue schema_;
  std::string id_;
  std::string server_;
  std::optional<std::string> server_instructions_;
  std::optional<platform::json::Value> catalog_entry_;
  std::shared_ptr<const brenvik_mcp::native::NativeClient> client_;
};

}  // namespace brenvik_tools::mcp
