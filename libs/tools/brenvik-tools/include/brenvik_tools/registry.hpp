#pragma once
// `ToolRegistry`: the tools one conversation session can offer to the model.
// Built-in tools are registered one by one; live sources (one per connected
// MCP server) contribute tools that change while the session runs, and a
// refresh rebuilds that part from the sources' snapshots. The registry makes
// sure no two owners claim one tool id and that MCP tools are named through
// one shared alias authority.
//
// A registry is used by one task at a time (the turn loop owns it during a
// turn); copies share the tool, source and authority objects.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/inference.hpp>
#include <brenvik_tools_core/tool.hpp>
#include <platform/async/cancellation.hpp>

#include "brenvik_tools/context_limits.hpp"
#include "brenvik_tools/registry/aliases.hpp"
#include "brenvik_tools/registry/live.hpp"

namespace platform::async {
class RuntimeHandle;
}

namespace brenvik_tools::registry {

class ToolRegistry;

// Judges a refreshed registry before it replaces the current one.
class RefreshCheck {
 public:
  virtual ~RefreshCheck() = default;
  virtual tl::expected<void, brenvik_tools_core::ToolError> check(const ToolRegistry& candidate) const = 0;
};

class ToolRegistry {
 public:
  // No tools, no sources, no authority.
  ToolRegistry() = default;

  // Stores `tool` under its id, replacing any earlier tool of that id.
  void register_tool(std::shared_ptr<brenvik_tools_core::Tool> tool);
  // The tool stored under exactly `name`; null when none.
  std::shared_ptr<brenvik_tools_core::Tool> get(std::string_view name) const;
  // One definition per tool, sorted by name in ascending byte order.
  std::vector<brenvik_message::inference::ToolDefinition> definitions() const;
  // Whether an attached source owns `id`.
  bool source_owns(std::string_view id) const;
  // The attached sources that can be searched, in attachment order.
  std::vector<live::ToolDiscovery> discovery_sources() const;

  // Attaches sources, each with copies of the two id lists and the limits.
  // Nothing is attached when two owners claim one id or the alias binding
  // fails.
  tl::expected<void, brenvik_tools_core::ToolError> attach_sources(std::vector<live::ToolSourceBinding> bindings,
                                                                   std::vector<std::string> selected,
                                                                   std::vector<std::string> excluded,
                                                                   const context_limits::ContextLimits& limits);
  // Binds every aliasing source, attached or among `bindings`, to one
  // authority, and reserves the built-in ids in it.
  tl::expected<void, brenvik_tools_core::ToolError> bind_source_aliases(
      const std::vector<live::ToolSourceBinding>& bindings);

  // Rebuilds the source-provided tools from each source's snapshot, held to
  // the context budgets. Snapshots run as tasks on `runtime` and are waited
  // for with `token`; the token is looked at before every step. On anything
  // but success the tools, the owned ids and the notices stay as they were
  // (the alias binding done first stays in effect). A source that ignores
  // its token is left to finish on its own after a cancellation.
  tl::expected<void, brenvik_tools_core::ToolError> refresh(platform::async::RuntimeHandle runtime,
                                                            const platform::async::CancellationToken& token);

  // The notices of the last refresh: cut server instructions and rejected
  // schemas, then the always-loaded budget's notice.
  const std::vector<std::string>& refresh_notices() const { return refresh_notices_; }
  const std::shared_ptr<aliases::McpAliasAuthority>& alias_authority() const { return alias_authority_; }
  const std::vector<live::LiveSource>& sources() const { return sources_; }
  void set_refresh_check(std::shared_ptr<const RefreshCheck> check) { refresh_check_ = std::move(check); }

 private:
  std::unordered_map<std::string, std::shared_ptr<brenvik_tools_core::Tool>> tools_;
  std::vector<live::LiveSource> sources_;
  std::vector<std::string> refresh_notices_;
  std::shared_ptr<aliases::McpAliasAuthority> alias_authority_;
  std::shared_ptr<const RefreshCheck> refresh_check_;
};

}  // namespace brenvik_tools::registry
