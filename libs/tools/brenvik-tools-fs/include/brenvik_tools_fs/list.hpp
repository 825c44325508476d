#pragma once
// The "list" tool: the files below a folder as an indented tree, at most
// 100. Ignore files are honoured, hidden entries are listed, folders with one
// of the default names (node_modules, .git, build, …) are never shown, and
// `ignore` globs (gitignore-style, over relative paths) leave entries out.
// Links are never followed; the walk stops when the context's token fires.
//
// Blocking; call from the tool's own thread.

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <brenvik_tools_core/tool.hpp>

namespace brenvik_tools_fs::list {

// The folder names never shown, in their fixed order.
const std::vector<std::string>& default_excluded_names();

// The text of folder `dir` (relative, "." for the listed one) at `depth`:
// subfolders first (each followed by its content), then its files.
std::string render_dir(const std::filesystem::path& dir, std::size_t depth, const std::set<std::filesystem::path>& dirs,
                       const std::map<std::filesystem::path, std::vector<std::string>>& files);

class ListTool final : public brenvik_tools_core::Tool {
 public:
  std::string id() const override { return "list"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;
};

}  // namespace brenvik_tools_fs::list
