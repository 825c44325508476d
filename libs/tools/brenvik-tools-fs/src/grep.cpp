/*
 * Searches files for a regular expression and answers with "path:line:text" rows.
 * GrepTool::execute picks one of three routes: a literal search without a sandbox goes to
 * grep_query, a call with a sandbox runs a shell command there and maps its paths back to the
 * host, and the rest walk the tree in this process. The native route gathers rows in walk order
 * under a cap per file and a cap in all, and only then groups them by file and orders the groups
 * by modification time. File names are filtered by a small wildcard matcher of its own.
 */
#include "brenvik_tools_fs/grep.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include <re2/re2.h>

#include <brenvik_sandbox/sandbox.hpp>
#include <brenvik_util/mtime_order.hpp>
#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>
#include <platform/walk/ignore_walker.hpp>

#include "brenvik_tools_fs/grep_query.hpp"
#include "common.hpp"
#include "file_scan.hpp"
#include "required_literal.hpp"

namespace brenvik_tools_fs::grep {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;

namespace {

const platform::log::Logger kLog{"brenvik_tools_fs::grep"};

constexpr std::size_t kPerFile = 100;
constexpr std::size_t kTotal = 1000;

// Splits text into code points so that "?" stands for one character and not one byte: "?.md"
// matches "é.md". Bytes that do not decode become U+FFFD, so two different invalid bytes compare
// equal.
std::vector<char32_t> scalars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto decoded = platform::text::decode_at(text, at);
    out.push_back(decoded.valid ? decoded.code_point : 0xFFFD);
    at += decoded.length;
  }
  return out;
}

std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

// The whole text must match, not a part of it. With "a*b" against "axbxb", "a" is taken, the star
// first stands for nothing, then grows to "x", where "b" fits but text is left over, and at last
// to "xbx", where the final "b" ends both. "*" crosses "/" like any other character.
bool glob_match(std::string_view pattern, std::string_view text) {
  const auto p = scalars(pattern);
  const auto t = scalars(text);
  // Iterative wildcard matching with one backtrack point: the last "*" run
  // takes one more character on a mismatch. Same answers as trying every
  // suffix, in linear-times-pattern time.
  std::size_t pi = 0, ti = 0;
  // Holds the pattern position after the star run and the text position where the next try begins.
  // Only the latest star is kept, since an earlier one taking more characters could not open a
  // match the later one misses.
  std::optional<std::pair<std::size_t, std::size_t>> star;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi] == U'*') {
      while (pi < p.size() && p[pi] == U'*') ++pi;
      // A star at the end of the pattern takes whatever text is left.
      if (pi == p.size()) return true;
      star.emplace(pi, ti);
      continue;
    }
    if (pi < p.size() && (p[pi] == U'?' || p[pi] == t[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    // With no star behind, nothing can be given back and the mismatch is final. Otherwise the star
    // takes one more character and the rest of the pattern starts over after it.
    if (!star) return false;
    pi = star->first;
    ti = ++star->second;
  }
  while (pi < p.size() && p[pi] == U'*') ++pi;
  // The text is used up, so what remains of the pattern may only be stars, which match nothing; a
  // leftover "?" or letter fails.
  return pi == p.size();
}

// Expands one brace group by trying each alternative as a pattern of its own. "*.{ts, tsx}" with
// "a.tsx" tries "*.ts", which fails, then "*.tsx", which matches. The first "{" is paired with the
// first "}", and braces after that pair are compared as plain characters.
bool include_matches(std::string_view filter, std::string_view name) {
  const auto open = filter.find('{');
  const auto close = filter.find('}');
  // A filter with only one kind of brace has no group, so the brace is matched literally.
  if (open == std::string_view::npos || close == std::string_view::npos) return glob_match(filter, name);
  if (close < open) return false;
  const std::string_view prefix = filter.substr(0, open);
  const std::string_view suffix = filter.substr(close + 1);
  const std::string_view inner = filter.substr(open + 1, close - open - 1);
  std::size_t start = 0;
  while (true) {
    const auto comma = inner.find(',', start);
    // Blanks around an alternative are dropped, so a space after the comma does not become part of
    // the pattern. An empty alternative leaves just the prefix and suffix.
    const std::string_view alternative = trim(inner.substr(start, comma == std::string_view::npos ? inner.npos : comma - start));
    std::string candidate(prefix);
    candidate += alternative;
    candidate += suffix;
    if (glob_match(candidate, name)) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Puts the newest file first while the rows of one file stay together in the order they came. The
// text before the first ":" is the file's key, and a row without a colon is left out.
std::string sort_results_by_mtime(const std::vector<std::string>& rows) {
  struct Group {
    std::string key;
    std::optional<brenvik_util::mtime_order::ModificationTime> time;
    // Pointers into the caller's vector, which must not change until the output has been joined.
    std::vector<const std::string*> rows;
  };
  std::vector<Group> groups;
  for (const std::string& row : rows) {
    const auto colon = row.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view key = std::string_view(row).substr(0, colon);
    // Rows of one file mostly follow each other, so the last group is tried first and the linear
    // search runs only when the key changes. A key seen earlier rejoins its old group.
    if (groups.empty() || groups.back().key != key) {
      auto found = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
      if (found == groups.end()) {
        groups.push_back(Group{std::string(key), std::nullopt, {}});
        found = groups.end() - 1;
      }
      found->rows.push_back(&row);
      continue;
    }
    groups.back().rows.push_back(&row);
  }
  // Read once for each file and before sorting, so the comparison sees fixed values and stays a
  // consistent order even if a file is touched meanwhile.
  for (Group& group : groups) group.time = brenvik_util::mtime_order::read_modification_time(group.key);
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    // Files without a readable time go after all the others. Two of them compare equal, and the
    // stable sort keeps them in order of first appearance.
    if (a.time && b.time) return *a.time > *b.time;
    return a.time.has_value() && !b.time.has_value();
  });
  std::string out;
  bool first = true;
  for (const Group& group : groups) {
    for (const std::string* row : group.rows) {
      if (!first) out += '\n';
      first = false;
      out += *row;
    }
  }
  return out;
}

// Makes text fit between single quotes that the caller writes around it. There only the quote
// itself is special, so it closes the string, adds an escaped quote and opens it again: it's
// becomes it'\''s.
std::string escape_shell_arg(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

// Rewrites the path before the first ":" of each line and copies the rest, colon included. Empty
// lines vanish and a line without a colon passes unchanged; the result has no line feed at its
// end.
std::string convert_sandbox_paths_to_host(std::string_view text, const ToolContext& ctx) {
  std::string out;
  bool first = true;
  for (const std::string_view line : common::lines(text)) {
    if (line.empty()) continue;
    if (!first) out += '\n';
    first = false;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) {
      out += line;
      continue;
    }
    out += ctx.to_host_path(fs::path(std::string(line.substr(0, colon)))).string();
    out += line.substr(colon);
  }
  return out;
}

std::string build_sandbox_command(std::string_view pattern, const fs::path& path, const std::optional<std::string>& include) {
  // Both are quoted once here and used in both commands. "-e" in front of the pattern keeps one
  // that begins with "-" from being read as an option.
  const std::string quoted_pattern = "'" + escape_shell_arg(pattern) + "'";
  const std::string quoted_path = "'" + escape_shell_arg(path.string()) + "'";
  std::string out = "rg --line-number --no-heading --color=never --max-count=100 -e " + quoted_pattern + " " + quoted_path;
  if (include) out += " --glob '" + escape_shell_arg(*include) + "'";
  // grep runs whenever rg exits with an error, which covers a missing rg but also an rg that found
  // nothing.
  out += " 2>/dev/null || grep -rn -e " + quoted_pattern + " " + quoted_path;
  if (include) out += " --include='" + escape_shell_arg(*include) + "'";
  // Finding no match makes grep exit with 1; the last "true" turns that into success with empty
  // output.
  out += " 2>/dev/null || true";
  return out;
}

std::string GrepTool::description() const {
  return "Fast content search tool that works with any codebase size.\n"
         "\n"
         "- Searches file contents using regular expressions\n"
         "- Supports full regex syntax (eg. \"log.*Error\", \"function\\s+\\w+\")\n"
         "- Filter files by pattern with the include parameter (eg. \"*.js\", \"*.{ts,tsx}\")\n"
         "- Returns file paths and line numbers with at least one match sorted by modification time\n"
         "- IMPORTANT: Automatically respects .gitignore, so it won't search in ignored directories like target/, "
         "node_modules/, .git/, etc.\n"
         "- Use this tool instead of bash grep commands for better performance and gitignore support";
}

json::Value GrepTool::parameters_schema() const {
  return common::object(
      {{"type", "object"},
       {"required", json::Array{json::Value("pattern")}},
       {"properties",
        common::object(
            {{"pattern", common::property("string", "The regex pattern to search for")},
             {"path", common::property("string", "The directory to search in (defaults to current directory)")},
             {"include", common::property("string", "File pattern to include in the search (e.g. \"*.js\")")}})}});
}

ToolResult GrepTool::execute(json::Value args, const ToolContext& ctx) const {
  const json::Value* literal = args.find("literal");
  // grep_query reads files through this process, so it is used only when no sandbox is set. The
  // flag must be a real boolean; any other type counts as absent.
  if (literal != nullptr && literal->is_bool() && literal->as_bool().value_or(false) && !ctx.sandbox) {
    return grep_query::execute(args, ctx, links_);
  }
  const std::string* pattern = common::string_arg(args, "pattern");
  if (pattern == nullptr) return tl::unexpected(ToolError::validation("pattern is required"));
  fs::path search = ctx.directory;
  if (const std::string* path = common::string_arg(args, "path")) search = *path;
  if (!search.is_absolute()) search = ctx.directory / search;
  std::optional<std::string> include;
  if (const std::string* given = common::string_arg(args, "include")) include = *given;

  if (ctx.sandbox) {
    const fs::path inside = ctx.to_sandbox_path(search);
    kLog.debug("Executing grep in sandbox", {{"pattern", *pattern},
                                            {"host_path", search.string()},
                                            {"sandbox_path", inside.string()},
                                            {"include", include.value_or("")}});
    auto ran = ctx.sandbox->run_command(build_sandbox_command(*pattern, inside, include), inside,
                                        std::chrono::seconds(60), brenvik_sandbox::RunOptions{}, ctx.abort);
    // Only a failure to run the command is an error here. No match gives empty text and a count of
    // 0.
    if (!ran) return tl::unexpected(ToolError::execution_failed("Sandbox grep failed: " + ran.error().message()));
    std::string text = convert_sandbox_paths_to_host(ran->stdout_text, ctx);
    std::uint64_t count = 0;
    for (const auto line : common::lines(text)) count += line.empty() ? 0 : 1;
    return ToolOutput{"Grep: " + *pattern + " (" + std::to_string(count) + " matches)", std::move(text),
                      common::object({{"count", count}, {"sandboxed", true}})};
  }

  RE2::Options options;
  options.set_log_errors(false);
  const RE2 line_re(*pattern, options);
  // With RE2's own logging turned off, this message is how the caller learns what is wrong with
  // the pattern.
  if (!line_re.ok()) return tl::unexpected(ToolError::validation("Invalid regex pattern: " + line_re.error()));
  // Most lines of most files cannot match: a text every match holds is
  // looked for first, and the expression runs only on the lines that have it.
  std::optional<file_scan::LiteralFinder> finder;
  if (auto required = file_scan::required_literal(*pattern)) finder.emplace(std::move(*required));
  // Without one, the same expression over whole buffers of lines: "^" and
  // "$" at line ends and nothing matching a line feed, so a match never spans
  // lines. Text anchors keep their meaning only line by line, and an
  // expression with "$" goes line by line too, where RE2 can match it from
  // the end.
  std::optional<RE2> buffer_re;
  // The test reads the pattern as plain text, so an escaped "\$" also sends the search line by
  // line. That costs time but does not change the matches.
  if (!finder && pattern->find("\\A") == std::string::npos && pattern->find("\\z") == std::string::npos &&
      pattern->find('$') == std::string::npos) {
    RE2::Options multi = options;
    multi.set_never_nl(true);
    buffer_re.emplace("(?m)" + *pattern, multi);
    // Falling back is harmless because line_re has compiled and can search alone.
    if (!buffer_re->ok()) buffer_re.reset();
  }
  // Matcher holds bare pointers to these locals, so they must stay alive and in place until the
  // last scan is done.
  const file_scan::Matcher matcher{&line_re, buffer_re ? &*buffer_re : nullptr, finder ? &*finder : nullptr};

  platform::walk::IgnoreOptions walk_options = platform::walk::IgnoreOptions::from_environment();
  // The cap on rows applies in walk order, before the sort by time, so this order decides which
  // matches are kept.
  walk_options.sorted = true;
  walk_options.root_through_links = links_ == Links::kFollowed;
  platform::walk::IgnoreWalker walker(search, walk_options);
  // The walk's first step opens the path; only when that fails is the path
  // looked up again, to tell a missing one from one that cannot be read.
  auto first = walker.next();
  if (first && !first->has_value()) {
    struct stat st {};
    if (::stat(search.c_str(), &st) != 0) {
      return tl::unexpected(ToolError::validation("Path does not exist: " + search.string()));
    }
  }
  if (kLog.enabled(platform::log::Level::kDebug)) {
    kLog.debug("Executing native grep search",
               {{"pattern", *pattern}, {"base_path", search.string()}, {"include", include.value_or("")}});
  }

  std::vector<std::string> rows;
  bool dropped = false;
  bool take_first = true;
  // Both conditions end the walk between files. dropped is set when a match arrives with the rows
  // full: from 950 rows, a file with 60 matches adds 50, and its 51st sets it.
  while (rows.size() < kTotal && !dropped) {
    if (ctx.abort.is_cancelled()) return tl::unexpected(ToolError::cancelled());
    auto item = take_first ? std::move(first) : walker.next();
    take_first = false;
    if (!item) break;
    // An entry that cannot be read is passed over, so one bad folder does not end the search.
    if (!item->has_value() || (*item)->type != platform::walk::EntryType::File) continue;
    const platform::walk::Entry& entry = **item;
    if (include) {
      const std::string name = entry.path.filename().string();
      if (!platform::text::is_valid_utf8(name) || !include_matches(*include, name)) continue;
    }
    // An open descriptor comes back and belongs to this loop, which closes it after the scan. Any
    // new exit between the two must close it as well.
    const auto file = file_scan::open_entry(walker, entry, links_);
    if (!file) continue;
    // The shown path is made at the file's first match: most files have none.
    std::string shown;
    std::size_t in_file = 0;
    file_scan::scan_matches(*file, matcher, [&](std::uint64_t number, std::string_view text) {
      if (rows.size() == kTotal) {
        dropped = true;
        return false;
      }
      if (in_file == 0) shown = common::utf8_lossy(entry.path.native());
      rows.push_back(shown + ":" + std::to_string(number) + ":" + file_scan::row_text(text));
      // The 100th match of a file is still stored, then false ends the scan of that file.
      return ++in_file < kPerFile;
    });
    ::close(file->fd);
  }
  std::string text = sort_results_by_mtime(rows);
  // Added after the sort, because a line without a colon would be dropped there. It is not part of
  // the count.
  if (dropped) text += (text.empty() ? "" : "\n") + std::string("... truncated (reached 1000 matches)");
  const auto count = static_cast<std::uint64_t>(rows.size());
  return ToolOutput{"Grep: " + *pattern + " (" + std::to_string(count) + " matches)", std::move(text),
                    common::object({{"count", count}})};
}

}  // namespace brenvik_tools_fs::grep
