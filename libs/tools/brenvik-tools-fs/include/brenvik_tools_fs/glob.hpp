#pragma once
// The "glob" tool: files (and folders) below a search folder whose relative
// path matches one gitignore-style pattern (platform/walk/pattern.hpp), newest
// first, or just their number. The walk includes hidden entries, consults no
// ignore file and never follows a link. In a sandbox it runs `find` instead.
//
// The model's pattern is one positive pattern: "!" and "#" are literal, a
// trailing "/" matches folders only, "\" escapes, trailing blanks are kept,
// and a "**" that is not a whole component acts as "*".
//
// Blocking; the walk stops soon after the context's token fires.

#include <filesystem>
#include <string>
#include <string_view>

#include <brenvik_tools_core/tool.hpp>

namespace brenvik_tools_fs::glob {

// The `find` command line of a sandboxed glob (both words single-quoted).
std::string build_find_command(std::string_view pattern, const std::filesystem::path& start);

class GlobTool final : public brenvik_tools_core::Tool {
 public:
  std::string id() const override { return "glob"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;
  brenvik_tools_core::tool::ToolResult execute_sandboxed(std::string_view pattern,
                                                         const std::filesystem::path& search,
                                                         const brenvik_tools_core::ToolContext& ctx) const;
};

}  // namespace brenvik_tools_fs::glob
