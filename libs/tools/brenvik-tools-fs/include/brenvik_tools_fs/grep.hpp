#pragma once
// The "grep" tool: lines matching a regular expression (RE2, linear time)
// below a folder, as "path:line:text" rows, the most recently changed file
// first. At most 100 rows per file and 1000 in all (a notice line tells when
// a match was dropped); lines over 1 MiB and lines that are not UTF-8 are
// skipped, and row text is cut at 2000 bytes. The walk honours ignore files,
// skips hidden entries and stops when the context's token fires.
//
// RE2 in UTF-8 mode keeps `\w`, `\d`, `\s` and `\b` ASCII-only.
//
// With a sandbox runtime the search is one `rg … || grep … || true` command
// inside it; "literal": true without one hands the call to the grep query.
//
// Blocking; call from the tool's own thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_tools_core/tool.hpp>

#include "brenvik_tools_fs/links.hpp"

namespace brenvik_tools_fs::grep {

// Whether the whole `text` matches `pattern`, character by character: "?" one
// character, "*" any run; nothing else is special.
bool glob_match(std::string_view pattern, std::string_view text);

// Whether a file name passes the include filter (one "{a,b}" group expanded,
// alternatives trimmed; a "}" before the first "{" passes nothing).
bool include_matches(std::string_view filter, std::string_view name);

// The rows grouped by the text before their first ":" (rows without one are
// dropped), groups newest file first (each file's time read once; unreadable
// last; ties keep their order), joined by line feeds.
std::string sort_results_by_mtime(const std::vector<std::string>& rows);

// `text` ready to stand between single quotes: each ' becomes '\''.
std::string escape_shell_arg(std::string_view text);

// The sandbox's printed rows with each path (before the first ":") mapped to
// the host; empty lines dropped.
std::string convert_sandbox_paths_to_host(std::string_view text, const brenvik_tools_core::ToolContext& ctx);

// The shell command of a sandboxed search.
std::string build_sandbox_command(std::string_view pattern, const std::filesystem::path& path,
                                  const std::optional<std::string>& include);

class GrepTool final : public brenvik_tools_core::Tool {
 public:
  explicit GrepTool(Links links = Links::kFollowed) : links_(links) {}
  std::string id() const override { return "grep"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;

 private:
  Links links_;
};

}  // namespace brenvik_tools_fs::grep
