/*
 * Lists the files below a folder as an indented tree, leaving out ignored files, common build and
 * cache folders and the caller's own patterns. ListTool::execute walks until it holds 100 relative
 * file paths, derives the folders from those paths, and hands both to render_dir, which prints
 * them recursively. Folders are therefore known only through their files, and one with nothing
 * collected below it does not appear. The root has the key "." in both tables, and the code that
 * fills them and the code that prints them must agree on that.
 */
#include "brenvik_tools_fs/list.hpp"

#include <algorithm>

#include <platform/walk/ignore_walker.hpp>
#include <platform/walk/pattern.hpp>

#include "common.hpp"

namespace brenvik_tools_fs::list {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;

namespace {

constexpr std::size_t kLimit = 100;

// Gives files at the top the same parent key as the root: "a.txt" yields ".", "src/a.txt" yields
// "src".
fs::path parent_or_dot(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

bool is_default_name(std::string_view name) {
  const auto& names = default_excluded_names();
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Whether a file's relative path lies in a folder with a default name: its
// first component is one exactly, or one stands between two "/".
bool in_default_folder(std::string_view relative) {
  // Whole components are compared, so "builds/x" stays while "docs/build/x" goes. The last
  // component is not tested: a plain file named "build" is kept.
  const auto slash = relative.find('/');
  if (slash != std::string_view::npos && is_default_name(relative.substr(0, slash))) return true;
  for (const auto& name : default_excluded_names()) {
    if (relative.find("/" + name + "/") != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Built on the first call and kept for the life of the program, so callers may hold the reference.
const std::vector<std::string>& default_excluded_names() {
  static const std::vector<std::string> names = {
      "node_modules", "__pycache__", ".git",   "dist",  "build",  "target", "vendor", "bin",
      "obj",          ".idea",       ".vscode", ".zig-cache", "zig-out", ".coverage", "coverage", "tmp",
      "temp",         ".cache",      "cache",  "logs",  ".venv",  "venv",   "env"};
  return names;
}

// Prints the folders directly below dir, each followed by its own content, and then the files of
// dir. For "src/a.cpp" and "b.txt" that is "src/" with "a.cpp" one step deeper, then "b.txt". Each
// level scans the whole set, which stays cheap because at most 100 files feed it.
std::string render_dir(const fs::path& dir, std::size_t depth, const std::set<fs::path>& dirs,
                       const std::map<fs::path, std::vector<std::string>>& files) {
  std::string indent;
  // Runs up to and including depth, so entries at depth 0 are already indented by two spaces below
  // the root line.
  for (std::size_t i = 0; i <= depth; ++i) indent += "  ";
  std::string out;
  for (const fs::path& sub : dirs) {
    // "." counts as its own parent here, so without the first test the root would be its own child
    // and the recursion would not end.
    if (sub == dir || parent_or_dot(sub) != dir) continue;
    const std::string name = sub.filename().string();
    if (name.empty()) continue;
    out += indent + common::utf8_lossy(name) + "/\n";
    out += render_dir(sub, depth + 1, dirs, files);
  }
  if (auto it = files.find(dir); it != files.end()) {
    for (const std::string& name : it->second) out += indent + name + "\n";
  }
  return out;
}

std::string ListTool::description() const {
  return "Lists files and directories in a given path with tree structure.\n"
         "\n"
         "- The path parameter must be absolute; omit it to use the current workspace directory\n"
         "- You can optionally provide an array of glob patterns to ignore\n"
         "- Respects .gitignore files\n"
         "- You should generally prefer the Glob and Grep tools if you know which directories to search";
}

json::Value ListTool::parameters_schema() const {
  return common::object(
      {{"type", "object"},
       {"properties",
        common::object(
            {{"path", common::property("string",
                                       "The absolute path to the directory to list (must be absolute, not relative)")},
             {"ignore", common::object({{"type", "array"},
                                        {"items", common::object({{"type", "string"}})},
                                        {"description", "List of glob patterns to ignore"}})}})}});
}

ToolResult ListTool::execute(json::Value args, const ToolContext& ctx) const {
  std::string path = ctx.directory.string();
  if (const std::string* given = common::string_arg(args, "path")) path = *given;

  // The caller's exclusions, read as the glob tool reads a pattern.
  std::vector<platform::walk::Pattern> excluded;
  if (const json::Value* ignore = args.find("ignore"); ignore != nullptr && ignore->if_array() != nullptr) {
    for (const json::Value& item : *ignore->if_array()) {
      const std::string* text = item.if_string();
      // Items that are not strings are passed over, while a pattern that does not compile fails
      // the whole call.
      if (text == nullptr) continue;
      auto pattern = platform::walk::Pattern::compile(*text, platform::walk::Syntax::Glob);
      if (!pattern) return tl::unexpected(ToolError::execution_failed(pattern.error().message()));
      excluded.push_back(std::move(**pattern));
    }
  }
  auto is_excluded = [&](std::string_view relative, bool is_folder) {
    return std::any_of(excluded.begin(), excluded.end(),
                       [&](const platform::walk::Pattern& p) { return p.matches(relative, is_folder); });
  };

  // One walk gives what the ignore-aware file set and the exclusions both
  // allow; folders that can only hold left-out files are not entered.
  std::vector<fs::path> collected;
  platform::walk::IgnoreOptions options = platform::walk::IgnoreOptions::from_environment();
  options.hidden = true;
  options.sorted = true;
  if (!fs::path(path).empty()) {
    platform::walk::IgnoreWalker walker(path, options);
    // The walk stops at the cap, so its order decides which 100 files are shown.
    while (collected.size() < kLimit) {
      if (ctx.abort.is_cancelled()) return tl::unexpected(ToolError::cancelled());
      auto item = walker.next();
      if (!item) break;
      if (!item->has_value()) continue;
      const platform::walk::Entry& entry = **item;
      if (entry.type == platform::walk::EntryType::Folder) {
        // Leaving the folder here saves reading what lies below it; the test on each file further
        // down would reject the default folders' content anyway.
        if (is_default_name(entry.path.filename().string()) || is_excluded(entry.relative, true)) {
          walker.skip_folder();
        }
        continue;
      }
      // An empty relative path means the root itself is a file, which gives no row in a tree below
      // it.
      if (entry.type != platform::walk::EntryType::File || entry.relative.empty()) continue;
      const std::string text = common::utf8_lossy(entry.relative);
      // The patterns see the path as the walker gave it, while the stored path is the UTF-8 form
      // used for output.
      if (in_default_folder(text) || is_excluded(entry.relative, false)) continue;
      collected.emplace_back(text);
    }
  }
  std::stable_sort(collected.begin(), collected.end());

  std::set<fs::path> dirs{"."};
  std::map<fs::path, std::vector<std::string>> files;
  for (const fs::path& file : collected) {
    // "a/b/c.txt" adds "a/b" and then "a", so each folder on the way has its own line. The loop
    // ends because these paths are relative; the parent of "/" is "/" again and would never become
    // empty.
    for (fs::path parent = file.parent_path(); !parent.empty(); parent = parent.parent_path()) dirs.insert(parent);
    files[parent_or_dot(file)].push_back(file.filename().string());
  }
  for (auto& [dir, names] : files) std::stable_sort(names.begin(), names.end());

  const std::size_t count = collected.size();
  // Reaching the cap counts as truncated. The walk does not look for a 101st file, so exactly 100
  // files are reported this way too.
  const bool truncated = count >= kLimit;
  // The root line shows the path as the caller gave it, and everything below hangs from ".".
  std::string output = path + "/\n" + render_dir(".", 0, dirs, files);
  std::string title = truncated ? path + " (showing " + std::to_string(count) + " files, truncated)"
                                : path + " (" + std::to_string(count) + " files)";
  return ToolOutput{std::move(title), std::move(output),
                    common::object({{"count", static_cast<std::uint64_t>(count)}, {"truncated", truncated}, {"path", path}})};
}

}  // namespace brenvik_tools_fs::list
