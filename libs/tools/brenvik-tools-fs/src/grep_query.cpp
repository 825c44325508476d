/*
 * Searches files for a fixed text and returns one page of the result as matching lines with
 * context, as file names or as a single count. Arguments are checked and clamped before the walk
 * begins. The walk then reads the tree through to its end even after the page is full, because the
 * totals and the "truncated" flag describe the whole result and not just the page. Counters shared
 * across files decide which hits fall inside the page.
 */
#include "brenvik_tools_fs/grep_query.hpp"

#include <sys/stat.h>

#include <deque>
#include <limits>

#include <re2/re2.h>

#include <platform/text/utf8.hpp>
#include <platform/walk/ignore_walker.hpp>
#include <platform/walk/shell_glob.hpp>

#include "common.hpp"
#include "file_scan.hpp"

namespace brenvik_tools_fs::grep_query {

namespace fs = std::filesystem;
namespace json = platform::json;
using brenvik_tools_core::ToolContext;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;
using brenvik_tools_core::tool::ToolResult;

namespace {

enum class Mode { Matches, Count, FilesWithMatches };

constexpr std::uint64_t kDefaultHeadLimit = 1000;
constexpr std::uint64_t kMaxHeadLimit = 10000;
constexpr std::uint64_t kMaxContextLines = 20;

// A missing value and one that does not read as an unsigned number both give nullopt, so the
// caller's default applies instead of an error.
std::optional<std::uint64_t> unsigned_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  if (value == nullptr) return std::nullopt;
  auto n = value->as_u64();
  if (!n) return std::nullopt;
  return *n;
}

bool bool_arg(const json::Value& args, std::string_view key) {
  const json::Value* value = args.find(key);
  return value != nullptr && value->is_bool() && value->as_bool().value_or(false);
}

}  // namespace

ToolResult execute(const json::Value& args, const ToolContext& ctx, Links links) {
  const std::string* pattern = common::string_arg(args, "pattern");
  if (pattern == nullptr) return tl::unexpected(ToolError::validation("pattern is required"));

  Mode mode = Mode::Matches;
  std::string mode_text = "matches";
  if (const std::string* given = common::string_arg(args, "mode")) {
    if (*given == "matches") {
      mode = Mode::Matches;
    } else if (*given == "count") {
      mode = Mode::Count;
    } else if (*given == "files_with_matches") {
      mode = Mode::FilesWithMatches;
    } else {
      // An unknown mode is refused, not replaced by the default, so a misspelt one does not return
      // output of another shape.
      return tl::unexpected(ToolError::validation("Unknown grep output mode"));
    }
    mode_text = *given;
  }

  fs::path search = ctx.directory;
  if (const std::string* path = common::string_arg(args, "path")) search = *path;
  if (!search.is_absolute()) search = ctx.directory / search;
  struct stat st {};
  // Checked before the walk so that a missing path is an error and not an empty result.
  if (::stat(search.c_str(), &st) != 0) return tl::unexpected(ToolError::file_not_found(search.string()));

  RE2::Options options;
  // The pattern is taken character by character: "a.b" finds only those three characters and not
  // "axb".
  options.set_literal(true);
  options.set_case_sensitive(!bool_arg(args, "case_insensitive"));
  options.set_log_errors(false);
  const RE2 matcher(*pattern, options);
  if (!matcher.ok()) return tl::unexpected(ToolError::validation("Invalid search pattern"));

  std::optional<platform::walk::ShellGlob> include;
  if (const std::string* glob = common::string_arg(args, "include")) {
    auto compiled = platform::walk::ShellGlob::compile(*glob);
    if (!compiled) return tl::unexpected(ToolError::validation("Invalid include pattern"));
    include.emplace(std::move(*compiled));
  }

  const std::uint64_t offset = unsigned_arg(args, "offset").value_or(0);
  std::uint64_t head_limit = kDefaultHeadLimit;
  if (auto given = unsigned_arg(args, "head_limit")) {
    if (*given == 0) return tl::unexpected(ToolError::validation("head_limit must be positive"));
    // Zero is refused, but a large value is quietly lowered: 50000 becomes 10000.
    head_limit = std::min(*given, kMaxHeadLimit);
  }
  const std::uint64_t context_lines = std::min(unsigned_arg(args, "context_lines").value_or(0), kMaxContextLines);

  // seen counts every hit the mode pages over, also those outside the page: lines in Matches,
  // files in FilesWithMatches. emitted counts matching lines written out, so context rows do not
  // use up head_limit. In Count mode both stay 0.
  std::uint64_t matching_lines = 0, matching_files = 0, seen = 0, emitted = 0;
  std::vector<std::string> rows;

  platform::walk::IgnoreOptions walk_options = platform::walk::IgnoreOptions::from_environment();
  walk_options.sorted = true;
  walk_options.root_through_links = links == Links::kFollowed;
  platform::walk::IgnoreWalker walker(search, walk_options);
  while (true) {
    if (ctx.abort.is_cancelled()) return tl::unexpected(ToolError::cancelled());
    auto item = walker.next();
    if (!item) break;
    if (!item->has_value() || (*item)->type != platform::walk::EntryType::File) continue;
    const platform::walk::Entry& entry = **item;
    if (include) {
      // When the search path is itself a file the relative path is empty, and the full path stands
      // in for it.
      const std::string relative = common::utf8_lossy(entry.relative.empty() ? entry.path.string() : entry.relative);
      // Trying the bare file name too lets "*.rs" find files at any depth, whatever the glob does
      // with "/".
      if (!include->matches(relative) && !include->matches(common::utf8_lossy(entry.path.filename().string()))) {
        continue;
      }
    }
    const auto file = file_scan::open_entry(walker, entry, links);
    if (!file) continue;
    file_scan::LineReader reader(*file);
    const std::string shown = common::utf8_lossy(entry.path.string());
    // A ":" marks a match and a "-" marks context, as grep prints them.
    auto row = [&](char separator, std::uint64_t number, std::string_view text) {
      rows.push_back(shown + separator + std::to_string(number) + separator + file_scan::row_text(text));
    };
    // The last context_lines lines of this file, oldest first, kept as copies because they are
    // needed after the reader has moved on.
    std::deque<std::pair<std::uint64_t, std::string>> before;
    // Context rows still owed to the last match written. It starts at 0 for each file, so context
    // does not run into the next one.
    std::uint64_t after = 0;
    bool matched = false;
    while (auto line = reader.next()) {
      // Asked on each line as well, so one very large file cannot delay a cancel. Rows gathered so
      // far are thrown away.
      if (ctx.abort.is_cancelled()) return tl::unexpected(ToolError::cancelled());
      // A NUL byte marks the file as binary and ends its reading. Matches counted before that line
      // stay in the result.
      if (line->has_nul || (!line->skipped && line->text.find('\0') != std::string_view::npos)) break;
      const bool is_match =
          !line->skipped && RE2::PartialMatch(re2::StringPiece(line->text.data(), line->text.size()), matcher);
      if (!is_match) {
        if (after > 0 && mode == Mode::Matches) {
          row('-', line->number, line->text);
          --after;
        }
      } else {
        ++matching_lines;
        if (!matched) ++matching_files;
        matched = true;
        if (mode == Mode::Matches) {
          // With offset 10 and head_limit 5, the 11th to the 15th match are written. Later ones
          // still raise seen but set no new context.
          if (seen >= offset && emitted < head_limit) {
            for (const auto& [number, text] : before) row('-', number, text);
            row(':', line->number, line->text);
            ++emitted;
            after = context_lines;
          }
          ++seen;
        }
      }
      if (context_lines != 0) {
        // Filled after the line has been handled, so a match does not list itself as its own
        // context.
        before.emplace_back(line->number, std::string(line->text));
        while (before.size() > context_lines) before.pop_front();
      }
    }
    if (matched && mode == Mode::FilesWithMatches) {
      // In this mode each file adds at most one row, so the number of rows is the number of files
      // on the page. The file was still read to its end for matching_lines.
      if (seen >= offset && rows.size() < head_limit) rows.push_back(shown);
      ++seen;
    }
  }

  std::string text;
  if (mode == Mode::Count) {
    text = "[grep] count " + std::to_string(matching_lines) + " matching lines in " + std::to_string(matching_files) +
           " files for " + *pattern;
  } else {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i > 0) text += '\n';
      text += rows[i];
    }
  }
  // The sum stops at the largest value instead of wrapping. With an offset of 2^64-1 and a limit
  // of 1000 it would wrap to 999 and report a truncated result for any larger seen.
  const std::uint64_t reach =
      offset > std::numeric_limits<std::uint64_t>::max() - head_limit ? std::numeric_limits<std::uint64_t>::max()
                                                                      : offset + head_limit;
  // The total for the whole tree, whatever the page shows.
  const std::uint64_t count = mode == Mode::FilesWithMatches ? matching_files : matching_lines;
  return ToolOutput{"Grep: " + *pattern, std::move(text),
                    common::object({{"matching_lines", matching_lines},
                                    {"matching_files", matching_files},
                                    {"count", count},
                                    {"mode", mode_text},
                                    {"offset", offset},
                                    {"truncated", reach < seen}})};
}

}  // namespace brenvik_tools_fs::grep_query
