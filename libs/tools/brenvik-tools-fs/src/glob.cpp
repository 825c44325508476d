/*
 * Finds files by glob pattern, either by walking the host's folders or by running find inside a
 * sandbox. Execution first settles the pattern and the search folder, and the presence of a
 * sandbox then decides the route. The host route compiles the pattern, tests each walked entry
 * against it and sorts the matches newest first. The sandbox route translates the folder to its
 * sandbox path, builds a quoted shell command and maps the printed paths back to host paths.
 */
#include "brenvik_tools_fs/glob.hpp"

#include <sys/stat.h>

#include <chrono>

#include <brenvik_sandbox/sandbox.hpp>
#include <brenvik_util/mtime_order.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>
#include <platform/walk/pattern.hpp>
#include <platform/walk/walker.hpp>

#include "common.hpp"

namespace brenvik_tools_fs::glob {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;

namespace {

const platform::log::Logger kLog{"brenvik_tools_fs::glob"};

// Inside single quotes the shell expands nothing, so a "*" reaches find as written instead of
// being replaced by names from the working folder. A quote in the word closes the string, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_word(std::string_view word) {
  std::string out = "'";
  for (const char c : word) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

std::string join(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::string build_find_command(std::string_view pattern, const fs::path& start) {
  const std::string base = start.string();
  std::string folder = base;
  std::string name;
  bool shallow = false;
  if (pattern.starts_with("**/")) {
    name = pattern.substr(3);
  } else if (const auto at = pattern.find("**/"); at != std::string_view::npos) {
    std::string_view before = pattern.substr(0, at);
    while (!before.empty() && before.back() == '/') before.remove_suffix(1);
    if (!before.empty()) folder = base + "/" + std::string(before);
    name = pattern.substr(at + 3);
  } else if (const auto slash = pattern.rfind('/'); slash != std::string_view::npos) {
    const std::string_view before = pattern.substr(0, slash);
    if (!before.empty()) folder = base + "/" + std::string(before);
    name = pattern.substr(slash + 1);
    shallow = true;
  } else {
    name = pattern;
    shallow = true;
  }
  std::string out = "find " + shell_word(folder);
  // GNU find treats -maxdepth as a global option and warns when it follows a test such as -type,
  // so it goes first.
  if (shallow) out += " -maxdepth 1";
  out += " -type f -name " + shell_word(name);
  return out;
}

std::string GlobTool::description() const {
  return "Fast file pattern matching tool that works with any codebase size.\n\n- Supports glob patterns like "
         "\"**/*.js\" or \"src/**/*.ts\"\n- Returns matching file paths sorted by modification time\n- Use this tool "
         "when you need to find files by name patterns";
}

// Only pattern and path are announced here; execute also reads files_only and mode on the host
// route.
json::Value GlobTool::parameters_schema() const {
  return common::object(
      {{"type", "object"},
       {"required", json::Array{json::Value("pattern")}},
       {"properties",
        common::object(
            {{"pattern", common::property("string", "The glob pattern to match files against")},
             {"path", common::property("string", "The directory to search in (defaults to current directory)")}})}});
}

ToolResult GlobTool::execute(json::Value args, const ToolContext& ctx) const {
  const std::string* pattern = common::string_arg(args, "pattern");
  if (pattern == nullptr) return tl::unexpected(ToolError::validation("pattern is required"));
  fs::path search = ctx.root;
  if (const std::string* path = common::string_arg(args, "path")) search = *path;
  if (!search.is_absolute()) search = ctx.root / search;
  // Leaves before files_only and mode are read, so neither affects a sandboxed search.
  if (ctx.sandbox) return execute_sandboxed(*pattern, search, ctx);

  const json::Value* files_only_value = args.find("files_only");
  // A missing or non-boolean value counts as false, which lets matching folders into the result.
  const bool files_only = files_only_value != nullptr && files_only_value->as_bool().value_or(false);
  const json::Value* mode_value = args.find("mode");
  const bool count_mode = mode_value != nullptr && mode_value->if_string() != nullptr && *mode_value->if_string() == "count";

  struct stat st {};
  if (::stat(search.c_str(), &st) != 0) {
    return tl::unexpected(ToolError::validation("Path does not exist: " + search.string()));
  }
  // Only the compiled pattern changes; titles and messages keep the text the caller gave.
  const std::string effective = *pattern == "*" ? "/*" : *pattern;
  auto compiled = platform::walk::Pattern::compile(effective, platform::walk::Syntax::Glob);
  if (!compiled) return tl::unexpected(ToolError::execution_failed(compiled.error().message()));
  // This refers to the object compiled holds, so compiled has to outlive the walk.
  const platform::walk::Pattern& matcher = **compiled;

  std::vector<fs::path> kept;
  platform::walk::Walker walker(search);
  while (auto item = walker.next()) {
    // Checked for each item, so a cancelled walk ends at the next one and drops the matches
    // gathered so far.
    if (ctx.abort.is_cancelled()) return tl::unexpected(ToolError::cancelled());
    if (!item->has_value()) continue;
    const platform::walk::Entry& entry = **item;
    if (!matcher.matches(entry.relative, entry.type == platform::walk::EntryType::Folder)) continue;
    if (files_only && entry.type != platform::walk::EntryType::File) continue;
    kept.push_back(search / entry.relative);
  }
  brenvik_util::mtime_order::sort_newest_first(kept);
  const auto n = static_cast<std::uint64_t>(kept.size());
  if (count_mode) {
    return ToolOutput{"Glob: " + *pattern, "[glob] count " + std::to_string(n) + " matches for " + *pattern,
                      common::object({{"count", n}, {"mode", "count"}})};
  }
  std::vector<std::string> lines;
  lines.reserve(kept.size());
  for (const auto& path : kept) lines.push_back(path.string());
  return ToolOutput{"Glob: " + *pattern + " (" + std::to_string(n) + " files)", join(lines),
                    common::object({{"count", n}})};
}

ToolResult GlobTool::execute_sandboxed(std::string_view pattern, const fs::path& search, const ToolContext& ctx) const {
  const fs::path inside = ctx.to_sandbox_path(search);
  kLog.debug("Executing glob in sandbox",
             {{"pattern", std::string(pattern)}, {"host_path", search.string()}, {"sandbox_path", inside.string()}});
  const std::string command = build_find_command(pattern, inside);
  auto ran = ctx.sandbox->run_command(command, inside, std::chrono::seconds(60), brenvik_sandbox::RunOptions{}, ctx.abort);
  if (!ran) return tl::unexpected(ToolError::execution_failed("Sandbox find failed: " + ran.error().message()));
  // A failed exit is logged but not returned as an error: find also exits non-zero when it could
  // not read one folder, and the paths it did print are still used.
  if (!ran->success && !ran->stderr_text.empty()) kLog.debug("find command had errors", {{"stderr", ran->stderr_text}});
  std::vector<std::string> found;
  for (const auto line : common::lines(ran->stdout_text)) {
    if (line.empty()) continue;
    const std::string host = ctx.to_host_path(std::string(line)).string();
    // Paths are bytes and need not be UTF-8; one that is not is left out of both the list and the
    // count.
    if (!platform::text::is_valid_utf8(host)) continue;
    found.push_back(host);
  }
  const auto n = static_cast<std::uint64_t>(found.size());
  return ToolOutput{"Glob: " + std::string(pattern) + " (" + std::to_string(n) + " files)", join(found),
                    common::object({{"count", n}, {"sandboxed", true}})};
}

}  // namespace brenvik_tools_fs::glob
