/*
 * Turns two versions of a text into review rows: context, deletions, additions, gaps for hidden
 * equal lines, or one notice when nothing differs. The constructor copies and indexes both texts,
 * then compares them through a full line table or, for large input, by their matching ends. Both
 * ways store segments through push, which keeps the row total in step, and row later builds a
 * single row on demand from the segment that holds it.
 */
#include "brenvik_tools_fs/file_review.hpp"

#include <algorithm>
#include <limits>

namespace brenvik_tools_fs::file_review {

using brenvik_tools_core::prepared::FileReviewOp;
using brenvik_tools_core::prepared::FileReviewRow;

namespace {

constexpr std::size_t kContext = 5;
constexpr std::uint64_t kMaxTableLines = 16384;
constexpr std::uint64_t kMaxTableCells = 1'000'000;

// The loop stops one byte short of the end, so a final line feed opens no extra line: "a\nb\n"
// gives 0 and 2.
std::vector<std::size_t> line_starts(std::string_view text) {
  std::vector<std::size_t> starts;
  if (text.empty()) return starts;
  starts.push_back(0);
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
  }
  return starts;
}

std::optional<std::uint32_t> line_number(std::size_t zero_based) {
  // Index 4294967294 is the last that fits; one more would wrap to 0 in the cast, so it gets no
  // number.
  if (zero_based >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(zero_based + 1);
}

}  // namespace

// The view points into this side's text and lasts no longer than it. Index starts.size(), one past
// the real lines, answers the marker when there is one.
std::string_view Document::Side::line(std::size_t k) const {
  if (k < starts.size()) {
    const std::size_t begin = starts[k];
    std::size_t end = k + 1 < starts.size() ? starts[k + 1] - 1 : text.size();
    if (k + 1 == starts.size() && end > begin && text[end - 1] == '\n') --end;
    return std::string_view(text).substr(begin, end - begin);
  }
  if (k == starts.size() && marker) return *marker;
  return {};
}

Document::Document(std::string_view before, std::string_view after) {
  old_.text = std::string(before);
  new_.text = std::string(after);
  old_.starts = line_starts(old_.text);
  new_.starts = line_starts(new_.text);
  if (!before.empty() && !after.empty()) {
    // Line text leaves out the line feed, so "a\n" and "a" would compare equal; the marker adds a
    // line to one side to show the change.
    const bool old_ends = before.back() == '\n';
    const bool new_ends = after.back() == '\n';
    if (old_ends && !new_ends) old_.marker = kTrailingNewlineRemoved;
    if (new_ends && !old_ends) new_.marker = kTrailingNewlineAdded;
  }
  const std::uint64_t n_old = old_.lines();
  const std::uint64_t n_new = new_.lines();
  // The sum is tested first, which keeps the product far from overflow. With 999 lines on each
  // side the table has exactly 1,000,000 cells and is still used.
  if (n_old + n_new > kMaxTableLines || (n_old + 1) * (n_new + 1) > kMaxTableCells) {
    diff_by_prefix_and_suffix();
  } else {
    diff_by_table();
  }
  if (additions_ == 0 && deletions_ == 0) {
    segments_.clear();
    first_row_.clear();
    // This must come before push, which records rows_ as the first row of the notice.
    rows_ = 0;
    push({SegmentKind::Notice});
  }
}

// A gap takes one row however many lines it hides, so an empty one has to be dropped here or it
// would show as a gap of 0 lines.
void Document::push(Segment segment) {
  if ((segment.kind == SegmentKind::Equal || segment.kind == SegmentKind::Deleted ||
       segment.kind == SegmentKind::Added || segment.kind == SegmentKind::Elided) &&
      segment.length == 0) {
    return;
  }
  first_row_.push_back(rows_);
  rows_ += segment.kind == SegmentKind::Elided || segment.kind == SegmentKind::Notice ? 1 : segment.length;
  segments_.push_back(segment);
}

// Finds a longest common subsequence: cell(i, j) is how many lines the first i old and first j new
// lines share in order. Walking back from the last cell yields the edits, last one first.
void Document::diff_by_table() {
  const std::size_t n_old = old_.lines();
  const std::size_t n_new = new_.lines();
  const std::size_t width = n_new + 1;
  std::vector<std::uint32_t> table((n_old + 1) * width, 0);
  const auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * width + j]; };
  for (std::size_t i = 1; i <= n_old; ++i) {
    const std::string_view a = old_.line(i - 1);
    for (std::size_t j = 1; j <= n_new; ++j) {
      cell(i, j) = a == new_.line(j - 1) ? cell(i - 1, j - 1) + 1 : std::max(cell(i - 1, j), cell(i, j - 1));
    }
  }

  struct Op {
    SegmentKind kind;
    std::size_t old_index;
    std::size_t new_index;
  };
  std::vector<Op> ops;
  ops.reserve(n_old + n_new);
  std::size_t i = n_old;
  std::size_t j = n_new;
  while (i > 0 || j > 0) {
    if (i > 0 && j > 0 && old_.line(i - 1) == new_.line(j - 1)) {
      ops.push_back({SegmentKind::Equal, i - 1, j - 1});
      --i, --j;
    } else if (j == 0) {
      ops.push_back({SegmentKind::Deleted, i - 1, 0});
      --i;
    } else if (i == 0) {
      ops.push_back({SegmentKind::Added, 0, j - 1});
      --j;
    } else if (cell(i, j - 1) < cell(i - 1, j)) {
      ops.push_back({SegmentKind::Deleted, i - 1, 0});
      --i;
    } else {
      // A tie takes the addition first; after the reversal deletions therefore precede additions,
      // so "a" replaced by "b" reads as delete a, add b.
      ops.push_back({SegmentKind::Added, 0, j - 1});
      --j;
    }
  }
  std::reverse(ops.begin(), ops.end());

  for (std::size_t k = 0; k < ops.size();) {
    const Op& op = ops[k];
    if (op.kind == SegmentKind::Deleted) {
      ++deletions_;
      push({SegmentKind::Deleted, op.old_index, 0, 1});
      ++k;
      continue;
    }
    if (op.kind == SegmentKind::Added) {
      ++additions_;
      push({SegmentKind::Added, 0, op.new_index, 1});
      ++k;
      continue;
    }
    std::size_t end = k;
    while (end < ops.size() && ops[end].kind == SegmentKind::Equal) ++end;
    const std::size_t run = end - k;
    // Context is shown only next to a change, so a run at the start or end of the file has it on
    // one side. Between two changes, 12 equal lines show 5, hide 2 and show 5; 7 lines split into
    // 5 and 2.
    const std::size_t leading = k == 0 ? 0 : std::min(run, kContext);
    const std::size_t trailing = end == ops.size() ? 0 : std::min(run - leading, kContext);
    push({SegmentKind::Equal, op.old_index, op.new_index, leading});
    push({SegmentKind::Elided, 0, 0, run - leading - trailing});
    if (trailing > 0) {
      const Op& tail = ops[end - trailing];
      push({SegmentKind::Equal, tail.old_index, tail.new_index, trailing});
    }
    k = end;
  }
}

// Everything between the matching ends counts as changed, even lines that agree: x, m, y against
// u, m, v gives 3 deletions and 3 additions, where the table gives 2 and 2.
void Document::diff_by_prefix_and_suffix() {
  const std::size_t old_lines = old_.starts.size();
  const std::size_t new_lines = new_.starts.size();
  const std::size_t shorter = std::min(old_lines, new_lines);
  std::size_t p = 0;
  while (p < shorter && old_.line(p) == new_.line(p)) ++p;
  // Bounding p + s by the shorter side keeps the ends from overlapping. For a, a against a, a, a,
  // p is 2 and s stays 0, leaving one addition; otherwise the unsigned lengths below would wrap.
  std::size_t s = 0;
  while (p + s < shorter && old_.line(old_lines - 1 - s) == new_.line(new_lines - 1 - s)) ++s;

  if (p > kContext) {
    push({SegmentKind::Elided, 0, 0, p - kContext});
    push({SegmentKind::Equal, p - kContext, p - kContext, kContext});
  } else {
    push({SegmentKind::Equal, 0, 0, p});
  }
  push({SegmentKind::Deleted, p, 0, old_lines - p - s});
  push({SegmentKind::Added, 0, p, new_lines - p - s});
  if (old_.marker) push({SegmentKind::Deleted, old_lines, 0, 1});
  if (new_.marker) push({SegmentKind::Added, 0, new_lines, 1});
  if (s > 0) {
    push({SegmentKind::Equal, old_lines - s, new_lines - s, std::min(s, kContext)});
    if (s > kContext) push({SegmentKind::Elided, 0, 0, s - kContext});
  }
  deletions_ = old_.lines() - (p + s);
  additions_ = new_.lines() - (p + s);
}

std::size_t Document::row_count() const { return rows_; }

std::optional<FileReviewRow> Document::row(std::size_t index) const {
  if (index >= rows_) return std::nullopt;
  // Finds the first segment that starts after index; the one before it holds the row. With first
  // rows 0, 1 and 6, index 3 lands in the second segment at offset 2.
  const auto after = std::upper_bound(first_row_.begin(), first_row_.end(), index);
  const std::size_t at = static_cast<std::size_t>(after - first_row_.begin()) - 1;
  const Segment& segment = segments_[at];
  const std::size_t offset = index - first_row_[at];
  switch (segment.kind) {
    case SegmentKind::Equal:
      return FileReviewRow{line_number(segment.old_start + offset), line_number(segment.new_start + offset),
                           old_.line(segment.old_start + offset), 0, FileReviewOp::Context};
    case SegmentKind::Deleted:
      return FileReviewRow{line_number(segment.old_start + offset), std::nullopt,
                           old_.line(segment.old_start + offset), 0, FileReviewOp::Deletion};
    case SegmentKind::Added:
      return FileReviewRow{std::nullopt, line_number(segment.new_start + offset),
                           new_.line(segment.new_start + offset), 0, FileReviewOp::Addition};
    case SegmentKind::Elided:
      return FileReviewRow{std::nullopt, std::nullopt, {}, segment.length, FileReviewOp::Elision};
    case SegmentKind::Notice:
      return FileReviewRow{std::nullopt, std::nullopt, kNoContentChanges, 0, FileReviewOp::Notice};
  }
  return std::nullopt;
}

}  // namespace brenvik_tools_fs::file_review
