#include "ostrel_vovi_native_resources/resources.hpp"

#include <algorithm>
#include <utility>

#include <brenvik_tools/context_limits.hpp>
#include <brenvik_tools/registry/aliases.hpp>
#include <brenvik_tools_fs/scoped.hpp>

#include <zizo_diruzuzoro_vadivad/runtime.hpp>
#include <zizo_diruzuzoro_vadivad/tools.hpp>

#include "ostrel_vovi_native_resources/folder_adapter.hpp"
#include "ostrel_vovi_native_resources/internet_search.hpp"
#include "ostrel_vovi_native_resources/media_generation.hpp"

namespace ostrel_vovi_native_resources::resources {

namespace bundle = brenvik_tools::mcp::bundle;
namespace native = brenvik_mcp::native;
using brenvik_tools::registry::ToolRegistry;
using brenvik_tools_core::Tool;
using native_tool_config::McpConnection;

namespace {

tl::unexpected<std::string> stop_with(std::string text) { return tl::unexpected(std::move(text)); }

// The saved server as the bundle connects it: named by its id (its failures
// by the name the user gave it), a stdio server started in the run's folder.
bundle::Server server_of(const McpConnection& saved, const std::filesystem::path& folder) {
  native::NativeTransport transport = saved.transport;
  if (auto* stdio = std::get_if<native::StdioTransport>(&transport)) stdio->cwd = folder;
  bundle::Server server{saved.id, bundle::Native{std::move(transport)}};
  server.label = saved.name;
  return server;
}

}  // namespace

tl::expected<std::vector<std::shared_ptr<Tool>>, std::string> sourcebook_tools(
    const native_tool_config::NativeToolConfig& config, const brenvik_message::attempt_record::ToolPreferences& tools) {
  if (!config.has_sourcebooks() || tools.sourcebooks.empty()) return std::vector<std::shared_ptr<Tool>>{};
  auto shelves = config.sourcebooks()->shelves(tools.sourcebooks);
  if (!shelves) return tl::unexpected(std::move(shelves.error()));
  return zizo_diruzuzoro_vadivad::tools::tools_for(std::move(*shelves), config.runtime());
}

std::string error(const brenvik_tools_core::ToolError& error) { return error.message(); }

NativeToolResources::NativeToolResources(NativeToolResources&&) noexcept = default;
NativeToolResources& NativeToolResources::operator=(NativeToolResources&&) noexcept = default;
NativeToolResources::~NativeToolResources() = default;

tl::expected<NativeToolResources, std::string> NativeToolResources::open(
    const native_tool_config::NativeToolConfig& config, const brenvik_message::attempt_record::Attempt& attempt,
    const platform::async::CancellationToken& token) {
  if (token.is_cancelled()) return stop_with("Stopped before tool setup");
  const auto& tools = attempt.tools;
  // One listing of the saved servers serves the check and the connections.
  auto saved = config.connections();
  if (!saved) return stop_with(std::move(saved.error()));
  if (auto valid = config.validate(tools, *saved); !valid) return stop_with(std::move(valid.error()));

  NativeToolResources out;
  auto folder = folder_adapter::tool_context(config, attempt);
  if (!folder) return stop_with(std::move(folder.error()));
  out.folder_ = std::move(*folder);
  out.registry_ = std::make_shared<ToolRegistry>();
  auto enter = [&out](std::shared_ptr<Tool> tool) {
    out.order_.push_back(tool->id());
    out.registry_->register_tool(std::move(tool));
  };

  if (attempt.folder) {
    auto pool = config.runtime();
    auto job = pool.spawn_blocking("file tools", [root = out.folder_, reads = tools.reads,
                                                              edits = tools.edits] {
      return brenvik_tools_fs::scoped::ProjectFileTool::tools(root, reads, edits);
    });
    auto built = job.get(platform::async::CancellationToken::none());
    if (!built) return stop_with("File tool setup task failed");
    if (!*built) return stop_with(error(built->error()));
    for (auto& tool : **built) enter(std::move(tool));
    if (tools.commands) enter(std::make_shared<ForegroundCommand>(config.runtime()));
  }

  std::vector<bundle::Server> servers;
  servers.reserve(tools.mcp.size());
  for (const auto& id : tools.mcp) {
    auto found = std::find_if(saved->begin(), saved->end(), [&](const McpConnection& c) { return c.id == id; });
    if (found == saved->end()) {
      return stop_with("An enabled MCP server is unavailable; disable it in Tools & Connections");
    }
    servers.push_back(server_of(*found, out.folder_));
  }
  std::vector<std::string> roots;
  if (attempt.folder) {
    if (auto url = folder_adapter::directory_url(out.folder_)) roots.push_back(std::move(*url));
  }

  if (!servers.empty()) {
    // Plain ids ("mcp__" + the 30-byte id + "_" + tool) leave long tool
    // names past the 64 bytes model endpoints take: one authority names
    // every server's tools within them, away from the tools above.
    auto aliases = std::make_shared<brenvik_tools::registry::aliases::McpAliasAuthority>();
    if (auto reserved = aliases->reserve_builtins(out.order_); !reserved) return stop_with(error(reserved.error()));
    // The bundle closes what it opened before it reports a failure.
    auto connected = bundle::connect_cancellable(config.runtime(), std::move(servers), roots, token,
                                                 /*defer_start=*/false, "Legacy SSE servers are unavailable",
                                                 std::move(aliases));
    if (!connected) return stop_with(std::move(connected.error()));
    for (auto& tool : connected->tools) enter(std::move(tool));
    connected->tools.clear();
    connected->statuses.clear();
    out.sources_ = std::move(*connected);
  }

  // From here on a failure closes the sources opened above.
  auto fail_closing = [&out](std::string text) -> tl::unexpected<std::string> {
    out.registry_.reset();
    auto closed = bundle::Connections::close(std::move(out.sources_));
    if (!closed) text += "; tool source cleanup failed";
    return tl::unexpected(std::move(text));
  };

  auto attached = out.registry_->attach_sources(out.sources_.bindings, {}, {},
                                                brenvik_tools::context_limits::ContextLimits::defaults());
  if (!attached) return fail_closing(error(attached.error()));
  // The refresh watches the token itself; a refresh it stopped is ours to name.
  if (auto refreshed = out.registry_->refresh(config.runtime(), token); !refreshed) {
    if (token.is_cancelled()) return fail_closing("Stopped during tool source refresh");
    return fail_closing(error(refreshed.error()));
  }

  // Search: its tools are registered, its sources are kept aside (never
  // attached) and join `sources` once the steps below have passed.
  auto search = internet_search::connect(config, tools, token);
  if (!search) return fail_closing(std::move(search.error()));
  for (auto& tool : search->tools) enter(std::move(tool));
  bundle::Connections search_sources = std::move(search->sources);
  auto join_search = [&out, &search_sources] {
    auto& kept = out.sources_.bindings;
    for (auto& binding : search_sources.bindings) kept.push_back(std::move(binding));
    search_sources.bindings.clear();
  };
  // A failure from here on closes the search connection too, so that its MCP
  // session does not stay open on the provider.
  auto fail_with_search = [&](std::string text) {
    join_search();
    return fail_closing(std::move(text));
  };
  if (auto books = sourcebook_tools(config, tools); !books) {
    return fail_with_search(std::move(books.error()));
  } else {
    for (auto& tool : *books) enter(std::move(tool));
  }

  if (tools.media) {
    auto media = media_generation::tools(config, token);
    if (!media) return fail_with_search(std::move(media.error()));
    for (auto& tool : *media) enter(std::move(tool));
  }

  join_search();
  if (token.is_cancelled()) return fail_closing("Stopped during tool setup");
  return out;
}

tl::expected<void, std::string> NativeToolResources::close() && {
  registry_.reset();
  return bundle::Connections::close(std::move(sources_));
}

}  // namespace ostrel_vovi_native_resources::resources
