#pragma once
// `Document`: the line-by-line review of a file change, built once from the
// text before and the text after.
//
// - Lines compare by exact bytes; a row's text is the line without its line
//   feed (a carriage return before it stays).
// - When both texts are non-empty and only one ends with a line feed, that
//   side gets one more line, "(trailing newline removed)" on the old side or
//   "(trailing newline added)" on the new side, which diffs like any line.
// - Up to 16 384 lines in total and 1 000 000 table cells: a longest common
//   subsequence, ties resolved toward additions, so within a changed region
//   deletions come first. Above either limit: the common prefix and suffix,
//   with the whole middle as one deleted and one added block.
// - Every change shows up to 5 unchanged lines before and after it; longer
//   unchanged stretches fold into one elision row. No change at all gives the
//   single row "No content changes".
//
// Rows are computed on demand; they borrow from the document. Immutable after
// construction, so any thread may read it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_tools_core/prepared.hpp>

namespace brenvik_tools_fs::file_review {

inline constexpr std::string_view kTrailingNewlineRemoved = "(trailing newline removed)";
inline constexpr std::string_view kTrailingNewlineAdded = "(trailing newline added)";
inline constexpr std::string_view kNoContentChanges = "No content changes";

class Document final : public brenvik_tools_core::prepared::FileReviewSource {
 public:
  Document(std::string_view before, std::string_view after);

  std::size_t row_count() const override;
  std::optional<brenvik_tools_core::prepared::FileReviewRow> row(std::size_t index) const override;

  // Added and deleted lines, trailing-newline markers included.
  std::uint64_t additions() const { return additions_; }
  std::uint64_t deletions() const { return deletions_; }

 private:
  enum class SegmentKind : std::uint8_t { Equal, Deleted, Added, Elided, Notice };
  struct Segment {
    SegmentKind kind;
    std::size_t old_start = 0;
    std::size_t new_start = 0;
    std::size_t length = 0;  // lines for equal/deleted/added; the count for an elision
  };
  struct Side {
    std::string text;
    std::vector<std::size_t> starts;
    std::optional<std::string_view> marker;
    std::size_t lines() const { return starts.size() + (marker ? 1 : 0); }
    std::string_view line(std::size_t k) const;
  };

  void diff_by_table();
  void diff_by_prefix_and_suffix();
  void push(Segment segment);

  Side old_;
  Side new_;
  std::vector<Segment> segments_;
  std::vector<std::size_t> first_row_;  // the first row index of each segment
  std::size_t rows_ = 0;
  std::uint64_t additions_ = 0;
  std::uint64_t deletions_ = 0;
};

}  // namespace brenvik_tools_fs::file_review
