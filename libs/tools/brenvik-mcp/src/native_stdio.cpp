#include "brenvik_mcp/native.hpp"

#include <platform/mcp_client/stdio.hpp>
#include <platform/process/process.hpp>

namespace brenvik_mcp::native::stdio {

tl::expected<std::unique_ptr<platform::mcp_client::Transport>, McpError> spawn(const std::filesystem::path& command,
                                                                               const std::vector<std::string>& args,
                                                                               const StringMap& env,
                                                                               const std::filesystem::path& cwd) {
  platform::process::Command cmd(command.string(), args);
  // The server runs as the user chose to run it: the whole environment of
  // the application, with the configured variables on top.
  for (const auto& [key, value] : env) cmd.set_env(key, value);
  cmd.cwd = cwd;
  cmd.stderr_mode = platform::process::Stdio::kInherit;
  auto transport = platform::mcp_client::spawn_stdio(std::move(cmd));
  if (!transport) return tl::unexpected(McpError::connection_failed("Cannot start MCP server"));
  return std::move(*transport);
}

}  // namespace brenvik_mcp::native::stdio
