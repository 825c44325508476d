/*
 * Builds a bare call context and translates paths between the host's view and the sandbox's; with
 * no sandbox, or when the sandbox yields no translation, the path comes back unchanged.
 */
#include "brenvik_tools_core/context.hpp"

#include <algorithm>

#include <brenvik_sandbox/sandbox.hpp>

namespace brenvik_tools_core::context {

// Slots decide, not sizes: a list holding only null services or unset texts still counts as empty.
bool ToolContext::PassThrough::empty() const {
  return !value && std::all_of(services.begin(), services.end(), [](const auto& s) { return s == nullptr; }) &&
         std::all_of(texts.begin(), texts.end(), [](const auto& t) { return !t.has_value(); });
}

ToolContext ToolContext::minimal(std::string session_id, std::string message_id, std::string agent,
                                 std::filesystem::path directory, platform::async::CancellationToken abort) {
  ToolContext ctx;
  ctx.session_id = std::move(session_id);
  ctx.message_id = std::move(message_id);
  ctx.agent = std::move(agent);
  // Copied before the next line moves `directory` away; in the other order `root` would take a
  // moved-from path.
  ctx.root = directory;
  ctx.directory = std::move(directory);
  ctx.abort = std::move(abort);
  return ctx;
}

std::filesystem::path ToolContext::to_sandbox_path(const std::filesystem::path& path) const {
  if (!sandbox) return path;
  return sandbox->to_sandbox_path(path).value_or(path);
}

std::filesystem::path ToolContext::to_host_path(const std::filesystem::path& path) const {
  if (!sandbox) return path;
  return sandbox->to_host_path(path).value_or(path);
}

}  // namespace brenvik_tools_core::context
