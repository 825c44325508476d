#pragma once
// The "edit" tool and its text functions: replace a quoted text (`oldString`)
// by a new one, once or everywhere, with fuzzy matching when the quote does
// not occur verbatim, and report the change as a line diff.
//
// The direct route writes the new content atomically to the file's real
// location (a link is written through, not replaced), keeping its permission
// bits, and refuses files over 64 MiB. A fuzzy match is used only when it
// occurs in the file verbatim, and only once unless `replaceAll` is set.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_tools_core/tool.hpp>

namespace brenvik_tools_fs::edit {

using brenvik_tools_core::ToolError;

inline constexpr std::size_t kMaxEditBytes = 64 * 1024 * 1024;

struct EditArgs {
  std::string file_path;
  std::string old_string;
  std::string new_string;
  bool replace_all = false;
  bool exact_only = false;
};

// The arguments, or the reader's message ("missing field `newString`", ...).
tl::expected<EditArgs, std::string> read_args(const platform::json::Value& args);

enum class FindAnswer { None, One, Many };

// Non-overlapping occurrences left to right; the empty text occurs at every
// character boundary.
std::size_t count_occurrences(std::string_view content, std::string_view text);
FindAnswer find_matches(std::string_view content, std::string_view text);

// The content with the one occurrence of `old_text` replaced, or
// "oldString and newString must be different" / "oldString must occur exactly once".
tl::expected<std::string, ToolError> exact_replacement(std::string_view content, std::string_view old_text,
                                                       std::string_view new_text);

// Each run of white space other than the line feed as one space.
std::string collapse_whitespace(std::string_view text);
// "\n", "\t", "\r", "\"", "\'", "\`", "\$" and "\\" as the characters they name.
std::string unescape_string(std::string_view text);
// Longest common substring over the larger character count; pairs whose
// table would exceed the work cap count as dissimilar (0).
double line_similarity(std::string_view a, std::string_view b);

std::optional<std::string> try_escape_normalized_match(std::string_view content, std::string_view old_text);
std::optional<std::string> try_context_aware_match(std::string_view content, std::string_view old_text);
// The text of the content that `old_text` most likely means, by eight
// increasingly loose strategies; nothing when none finds it.
std::optional<std::string> try_fuzzy_match(std::string_view content, std::string_view old_text);

// The edit tool's diff text of `before` → `after` for `path`.
std::string line_diff(std::string_view path, std::string_view before, std::string_view after);

class EditTool final : public brenvik_tools_core::Tool {
 public:
  std::string id() const override { return "edit"; }
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;
  // The change worked out for review (prepared_mutation.hpp).
  brenvik_tools_core::tool::PrepareResult prepare_permission(
      platform::json::Value args, const std::filesystem::path& root,
      const platform::async::CancellationToken& token) const override;
};

}  // namespace brenvik_tools_fs::edit
