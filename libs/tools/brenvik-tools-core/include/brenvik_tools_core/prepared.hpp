#pragma once
// A tool call whose effect was worked out before the user approves it, and the
// two views of that effect shown in the approval request: the short
// `FileMutationReview` and the row-by-row `FileReviewSource`.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/error.hpp>
#include <platform/json/value.hpp>

#include "brenvik_tools_core/error.hpp"
#include "brenvik_tools_core/output.hpp"

namespace brenvik_tools_core::context {
struct ToolContext;
}

namespace brenvik_tools_core::prepared {

enum class FileReviewOp : std::uint8_t { Context, Addition, Deletion, Elision, Notice };

// "Context", "Addition", "Deletion", "Elision", "Notice"
std::string_view name(FileReviewOp op);

// One row of a review; `text` borrows from the source it came from.
struct FileReviewRow {
  std::optional<std::uint32_t> old_line;  // 1-based; absent for additions, elisions, notices
  std::optional<std::uint32_t> new_line;  // 1-based; absent for deletions, elisions, notices
  std::string_view text;                  // the line without its line feed, or the notice
  std::size_t count = 0;                  // lines an elision stands for; 0 otherwise
  FileReviewOp op = FileReviewOp::Context;

  friend bool operator==(const FileReviewRow&, const FileReviewRow&) = default;
};

// Row-by-row access to a whole change, for a full diff view. Read-only and
// safe to read from several threads.
class FileReviewSource {
 public:
  virtual ~FileReviewSource() = default;
  virtual std::size_t row_count() const = 0;
  // The row at `index`, or none at or past the end.
  virtual std::optional<FileReviewRow> row(std::size_t index) const = 0;
  // At most `count` rows from `start` on; empty when `start` is at or past the
  // end. `start + count` saturates, so any count is safe.
  virtual std::vector<FileReviewRow> viewport(std::size_t start, std::size_t count) const;
};

// The short review record of a prepared file change.
struct FileMutationReview {
  std::filesystem::path path;
  bool preimage_present = false;
  std::vector<std::filesystem::path> parents_to_create;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::string preview;
  bool complete = false;

  // {"path","preimage_present","parents_to_create","additions","deletions",
  //  "preview","complete"} in this order. Fails when a path is not UTF-8.
  tl::expected<platform::json::Value, platform::json::Error> serialize() const;

  friend bool operator==(const FileMutationReview&, const FileMutationReview&) = default;
};

class PreparedToolCall {
 public:
  virtual ~PreparedToolCall() = default;
  virtual const FileMutationReview& review() const = 0;
  virtual const FileReviewSource& full_review() const = 0;
  // Performs the prepared effect; the call is used up (called on an rvalue, and
  // the owner drops it afterwards). Stops when `ctx.abort` fires.
  virtual tl::expected<output::ToolOutput, error::ToolError> execute(const context::ToolContext& ctx) && = 0;
};

}  // namespace brenvik_tools_core::prepared
