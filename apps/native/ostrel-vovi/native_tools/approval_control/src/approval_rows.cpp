/*
 * Copies a window of a review source into a page that no longer depends on the source, clamping
 * both the start and the number of rows.
 */
#include "ostrel_vovi_approval_control/rows.hpp"

#include <algorithm>

namespace ostrel_vovi_approval_control::rows {

ApprovalPage read(ApprovalKey key, std::size_t offset, std::size_t limit,
                  const brenvik_tools_core::prepared::FileReviewSource& source) {
  const std::size_t total = source.row_count();
  // Offset 500 in a source of 100 rows becomes 100, which gives an empty page instead of an error.
  const std::size_t start = std::min(offset, total);
  const std::size_t count = std::min(limit, kPageRows);
  auto viewed = source.viewport(start, count);
  ApprovalPage page{std::move(key), {}, start, total};
  page.rows.reserve(std::min(viewed.size(), kPageRows));
  for (const auto& row : viewed) {
    if (page.rows.size() == kPageRows) break;
    page.rows.push_back(ApprovalRow{std::string(row.text), row.old_line, row.new_line,
                                    static_cast<std::uint64_t>(row.count), row.op});
  }
  return page;
}

}  // namespace ostrel_vovi_approval_control::rows
