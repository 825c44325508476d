#pragma once
// Live tool sources: in practice one per connected MCP server, whose tools
// appear and disappear while a session runs.
//
// The operations the Parts call asynchronous block the calling thread and
// take the caller's token; a source should return soon after it fires. The
// registry calls them from any task.

#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_tools_core/tool.hpp>
#include <platform/async/cancellation.hpp>

#include "brenvik_tools/context_limits.hpp"

namespace brenvik_tools::registry::aliases {
class McpAliasAuthority;
}

namespace brenvik_tools::registry::live {

using ToolList = std::vector<std::shared_ptr<brenvik_tools_core::Tool>>;

// The discovery state of one source, handed on unchanged by the registry.
struct ToolSourceStatus {
  struct NoRemedy {
    friend bool operator==(const NoRemedy&, const NoRemedy&) = default;
  };
  struct SignIn {
    friend bool operator==(const SignIn&, const SignIn&) = default;
  };
  struct EnvironmentVariable {
    std::string name;
    friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
  };
  using Remedy = std::variant<NoRemedy, SignIn, EnvironmentVariable>;

  std::string_view code;  // static text
  std::optional<std::string> message;
  Remedy remedy;

  friend bool operator==(const ToolSourceStatus&, const ToolSourceStatus&) = default;
};

class ToolSource {
 public:
  virtual ~ToolSource() = default;

  // Shuts the source down.
  virtual tl::expected<void, brenvik_tools_core::ToolError> close(const platform::async::CancellationToken& token) = 0;
  // None for a source that cannot be searched.
  virtual std::optional<ToolSourceStatus> discovery_status(const platform::async::CancellationToken& token) = 0;
  // Whether the source's tools are named through an alias authority.
  virtual bool uses_source_aliases() const = 0;
  // The authority the source holds; null when none.
  virtual std::shared_ptr<aliases::McpAliasAuthority> alias_authority() const = 0;
  // Binds the source to an authority; a source that holds another refuses.
  virtual tl::expected<void, brenvik_tools_core::ToolError> set_alias_authority(
      std::shared_ptr<aliases::McpAliasAuthority> authority) = 0;
  // Whether the source's tools are offered in every request.
  virtual bool always_loaded() const = 0;
  // The source's current tools.
  virtual tl::expected<ToolList, brenvik_tools_core::ToolError> snapshot(
      const platform::async::CancellationToken& token) = 0;
  // The server name under which the source can be searched.
  virtual std::optional<std::string> discovery_server() const = 0;
  // Whether a model-facing name can belong to this source.
  virtual bool may_discover(std::string_view alias) const = 0;
  // The source's catalog.
  virtual tl::expected<ToolList, brenvik_tools_core::ToolError> discover(
      const platform::async::CancellationToken& token) = 0;
  // Makes the named tools of the source available.
  virtual tl::expected<void, brenvik_tools_core::ToolError> select(std::span<const std::string> names,
                                                                  const platform::async::CancellationToken& token) = 0;
};

// A source with the ids of the tools it owns.
struct ToolSourceBinding {
  std::shared_ptr<ToolSource> source;
  std::set<std::string> owned;

  // The source with the ids of `tools` (duplicates collapse); the tools
  // themselves are not kept.
  static ToolSourceBinding create(std::shared_ptr<ToolSource> source, const ToolList& tools = {});
};

// One attached source.
struct LiveSource {
  std::vector<std::string> selected;  // ids to offer; empty means all
  std::vector<std::string> excluded;  // ids never offered
  ToolSourceBinding binding;
  context_limits::ContextLimits limits;
};

// A copy of one attached source, handed out for discovery; shares the source.
class ToolDiscovery {
 public:
  explicit ToolDiscovery(LiveSource source) : source_(std::move(source)) {}
  std::optional<std::string> server() const { return source_.binding.source->discovery_server(); }
  std::optional<ToolSourceStatus> status(const platform::async::CancellationToken& token) const {
    return source_.binding.source->discovery_status(token);
  }
  const LiveSource& live_source() const { return source_; }

 private:
  LiveSource source_;
};

}  // namespace brenvik_tools::registry::live
