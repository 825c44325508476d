#pragma once
// The tools of one conversation run. `NativeToolResources::open` checks the
// selection against the profile's configuration, settles the working folder,
// registers the folder's file tools and `bash`, and connects the chosen MCP
// servers (named by their saved ids, stdio servers started in the run's
// folder, the folder as the one MCP root); `close` closes every MCP source.
// Nothing is cached between runs. It then adds `web_search` and
// `code_search` over the search provider's endpoint (its sources closed with
// the others, never attached) and the image and video tools.
//
// The tools enter the registry in this order: read_file, list_files,
// find_files, search_files, write_file, edit_file, bash, then the MCP tools
// in the bundle's order, web_search, code_search, generate_image,
// generate_video.
//
// A run owns its resources alone (move-only); `open` and `close` block the
// calling thread and are called from the run's task.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/attempt_record.hpp>
#include <brenvik_tools/mcp/bundle.hpp>
#include <brenvik_tools/registry.hpp>
#include <brenvik_tools_core/tool.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>

#include "ostrel_vovi_native_resources/native_tool_config.hpp"

namespace ostrel_vovi_native_resources::resources {

// The shell tool offered to the model as "bash": the built-in shell tool's
// schema and execution, the application's description, no background runs.
class ForegroundCommand final : public brenvik_tools_core::Tool {
 public:
  explicit ForegroundCommand(platform::async::RuntimeHandle runtime);
  ~ForegroundCommand() override;

  std::string id() const override { return "bash"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;

 private:
  std::unique_ptr<brenvik_tools_core::Tool> shell_;
};

// The SourceBooks tools of a run: none without the runtime or without
// switched-on books; else the tools over the books' shelves, or the
// runtime's failure text.
tl::expected<std::vector<std::shared_ptr<brenvik_tools_core::Tool>>, std::string> sourcebook_tools(
    const native_tool_config::NativeToolConfig& config, const brenvik_message::attempt_record::ToolPreferences& tools);

// The display text of a tool error.
std::string error(const brenvik_tools_core::ToolError& error);

class NativeToolResources {
 public:
  // The run's tools, or the sentence that says why they could not be opened
  // (what was opened is closed first).
  static tl::expected<NativeToolResources, std::string> open(
      const native_tool_config::NativeToolConfig& config, const brenvik_message::attempt_record::Attempt& attempt,
      const platform::async::CancellationToken& token);

  NativeToolResources(NativeToolResources&&) noexcept;
  NativeToolResources& operator=(NativeToolResources&&) noexcept;
  ~NativeToolResources();

  // Releases this handle on the registry and closes every MCP source ("MCP
  // source shutdown failed" when one did not close; the others still are).
  tl::expected<void, std::string> close() &&;

  const std::shared_ptr<brenvik_tools::registry::ToolRegistry>& registry() const { return registry_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::vector<brenvik_tools::registry::live::ToolSourceBinding>& sources() const { return sources_.bindings; }
  // The tool ids in the order they were registered.
  const std::vector<std::string>& tool_order() const { return order_; }

 private:
  NativeToolResources() = default;

  brenvik_tools::mcp::bundle::Connections sources_;
  std::filesystem::path folder_;
  std::shared_ptr<brenvik_tools::registry::ToolRegistry> registry_;
  std::vector<std::string> order_;
};

}  // namespace ostrel_vovi_native_resources::resources
