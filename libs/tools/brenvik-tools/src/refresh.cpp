// The registry's refresh: rebuilds the source-provided tools from the
// sources' snapshots and replaces them only when every step succeeded.

#include <algorithm>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <platform/async/runtime.hpp>
#include <platform/async/task_group.hpp>

#include "brenvik_tools/context_limited.hpp"
#include "brenvik_tools/context_limited/mcp_schema.hpp"
#include "brenvik_tools/registry.hpp"

namespace brenvik_tools::registry {

using brenvik_tools_core::Tool;
using brenvik_tools_core::ToolError;
using context_limits::ContextLimitKind;
namespace mcp_schema = context_limited::mcp_schema;
namespace async = platform::async;

namespace {

using Snapshot = tl::expected<live::ToolList, ToolError>;

// Where each source's snapshot lands; shared with the tasks, which may outlive
// a cancelled refresh.
struct Snapshots {
  std::vector<std::optional<Snapshot>> results;
};

ToolError collision() { return ToolError::validation("Refreshed tools collide with registered ownership"); }

// Runs every source's snapshot as a task of one group and waits for all of
// them with `token`. Tasks never fail the group, so one source's error cannot
// cancel another's snapshot; errors are read in attachment order afterwards.
tl::expected<std::shared_ptr<Snapshots>, ToolError> take_snapshots(async::RuntimeHandle runtime,
                                                                   const std::vector<live::LiveSource>& sources,
                                                                   const async::CancellationToken& token) {
  auto snapshots = std::make_shared<Snapshots>();
  snapshots->results.resize(sources.size());
  auto group = std::make_unique<async::TaskGroup<ToolError>>(runtime, token);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    group->spawn("tool-source-snapshot", [snapshots, i, source = sources[i].binding.source](
                                             const async::CancellationToken& task_token) {
      snapshots->results[i] = source->snapshot(task_token);
    });
  }
  auto joined = group->join(token);
  if (!joined) {
    if (joined.error().kind == async::TaskGroupError<ToolError>::Kind::kCancelled) {
      // Leaving the group's scope waits for every task. A source that ignores
      // its cancelled token must not hold the caller up, so the group ends on
      // a task of its own.
      runtime.spawn("tool-refresh-cleanup", [group = std::move(group)]() mutable { group.reset(); });
      return tl::unexpected(ToolError::cancelled());
    }
    return tl::unexpected(ToolError::execution_failed("Unable to take a tool source snapshot: " +
                                                      joined.error().message()));
  }
  return snapshots;
}

}  // namespace

tl::expected<void, ToolError> ToolRegistry::refresh(async::RuntimeHandle runtime,
                                                    const async::CancellationToken& token) {
  const auto cancelled = [&] { return token.is_cancelled(); };
  if (cancelled()) return tl::unexpected(ToolError::cancelled());
  if (auto bound = bind_source_aliases({}); !bound) return bound;
  if (cancelled()) return tl::unexpected(ToolError::cancelled());

  // The sources as they are, but for their owned ids, which are rebuilt
  // below from the snapshots (so the old sets are not copied).
  std::vector<live::LiveSource> sources;
  sources.reserve(sources_.size());
  for (const live::LiveSource& s : sources_) {
    sources.push_back(live::LiveSource{s.selected, s.excluded, live::ToolSourceBinding{s.binding.source, {}}, s.limits});
  }
  // The built-in tools: those no source owns.
  std::unordered_map<std::string, std::shared_ptr<Tool>> tools;
  tools.reserve(tools_.size());
  for (const auto& [id, tool] : tools_) {
    const bool owned = std::any_of(sources_.begin(), sources_.end(),
                                   [&](const live::LiveSource& s) { return s.binding.owned.contains(id); });
    if (!owned) tools.emplace(id, tool);
  }
  std::unordered_set<std::string> builtins;
  for (const auto& [id, tool] : tools) builtins.insert(id);
  std::vector<std::string> notices;
  std::optional<mcp_schema::McpSchemaBudget> budget;

  auto snapshots = take_snapshots(runtime, sources, token);
  if (!snapshots) return tl::unexpected(std::move(snapshots.error()));

  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (cancelled()) return tl::unexpected(ToolError::cancelled());
    live::LiveSource& source = sources[i];
    std::optional<Snapshot>& snapshot = (*snapshots)->results[i];
    if (!snapshot) return tl::unexpected(ToolError::execution_failed("Tool source snapshot did not finish"));
    if (!*snapshot) return tl::unexpected(std::move(snapshot->error()));

    const std::optional<std::string> discovery_server = source.binding.source->discovery_server();
    const bool always_loaded = source.binding.source->always_loaded();
    std::set<std::string> seen;
    for (const std::shared_ptr<Tool>& tool : **snapshot) {
      std::string id = tool->id();
      const bool fresh_here = seen.insert(id).second;
      // Earlier sources' ids are their owned sets by now.
      const bool fresh_overall = std::none_of(sources.begin(), sources.begin() + static_cast<std::ptrdiff_t>(i),
                                              [&](const live::LiveSource& earlier) {
                                                return earlier.binding.owned.contains(id);
                                              });
      if (!fresh_here || !fresh_overall || builtins.contains(id)) return tl::unexpected(collision());

      const bool selected = source.selected.empty() ||
                            std::find(source.selected.begin(), source.selected.end(), id) != source.selected.end();
      const bool excluded = std::find(source.excluded.begin(), source.excluded.end(), id) != source.excluded.end();
      if (!selected || excluded) continue;

      if (!discovery_server) {
        auto wrapped = context_limited::ContextLimitedTool::create(tool, source.limits);
        if (!wrapped) {
          // One oversized schema must not fail every refresh while its server
          // is on: the tool stays out, owned, and a notice says why.
          notices.push_back(mcp_schema::notice(id, "rejected", wrapped.error().schema_bytes,
                                               source.limits.get(ContextLimitKind::McpSelectedSchemaBytes),
                                               "mcp_selected_schema_bytes"));
          continue;
        }
        tools.insert_or_assign(std::move(id), std::move(*wrapped));
      } else if (always_loaded) {
        if (!budget) budget.emplace(source.limits);
        auto admitted = budget->add(tool, source.limits);
        if (!admitted) return tl::unexpected(std::move(admitted.error()));
        if (*admitted) tools.insert_or_assign(std::move(id), std::move(*admitted));
      } else {
        auto projection = mcp_schema::project_mcp_schema(tool, source.limits);
        if (!projection) return tl::unexpected(std::move(projection.error()));
        if (auto* admitted = std::get_if<mcp_schema::Admitted>(&*projection)) {
          if (admitted->notice) notices.push_back(std::move(*admitted->notice));
          tools.insert_or_assign(std::move(id), std::move(admitted->tool));
        } else {
          notices.push_back(std::move(std::get<mcp_schema::Rejected>(*projection).notice));
        }
      }
    }
    source.binding.owned = std::move(seen);
  }
  if (budget) {
    if (auto notice = budget->notice()) notices.push_back(std::move(*notice));
  }

  if (cancelled()) return tl::unexpected(ToolError::cancelled());
  ToolRegistry candidate;
  candidate.alias_authority_ = alias_authority_;
  candidate.refresh_check_ = refresh_check_;
  candidate.tools_ = std::move(tools);
  candidate.sources_ = std::move(sources);
  candidate.refresh_notices_ = std::move(notices);
  if (refresh_check_) {
    if (auto judged = refresh_check_->check(candidate); !judged) return judged;
  }
  if (cancelled()) return tl::unexpected(ToolError::cancelled());
  *this = std::move(candidate);
  return {};
}

}  // namespace brenvik_tools::registry
