/*
 * Supplies the shared parts of change reviews: operation names, a default window over a row
 * source, and the JSON form of the short review. The window is built solely from `row_count()` and
 * `row()`, so a source that defines those two gets it without further code.
 */
#include "brenvik_tools_core/prepared.hpp"

#include <algorithm>
#include <limits>

#include <platform/json/codec.hpp>
#include <platform/json/path.hpp>

namespace brenvik_tools_core::prepared {

namespace json = platform::json;

std::string_view name(FileReviewOp op) {
  switch (op) {
    case FileReviewOp::Context: return "Context";
    case FileReviewOp::Addition: return "Addition";
    case FileReviewOp::Deletion: return "Deletion";
    case FileReviewOp::Elision: return "Elision";
    case FileReviewOp::Notice: return "Notice";
  }
  return "Notice";
}

std::vector<FileReviewRow> FileReviewSource::viewport(std::size_t start, std::size_t count) const {
  // Compares without adding, since the sum could wrap: with start 5 and the largest count, `start
  // + count` would become 4 and the window would come out empty.
  const std::size_t limit =
      count > std::numeric_limits<std::size_t>::max() - start ? std::numeric_limits<std::size_t>::max() : start + count;
  const std::size_t end = std::min(row_count(), limit);
  std::vector<FileReviewRow> rows;
  // Must come before the subtraction below, which would wrap for a start past the end.
  if (start >= end) return rows;
  rows.reserve(end - start);
  for (std::size_t i = start; i < end; ++i) {
    // An index that yields no row is skipped, so the result can be shorter than the reserved size.
    if (auto r = row(i)) rows.push_back(*r);
  }
  return rows;
}

const json::Record<FileMutationReview, json::kWritesCanFail>& describe(json::Tag<FileMutationReview>) {
  static const json::Record<FileMutationReview, json::kWritesCanFail> r{"FileMutationReview", {
      json::field("path", &FileMutationReview::path),
      json::field("preimage_present", &FileMutationReview::preimage_present),
      json::field("parents_to_create", &FileMutationReview::parents_to_create),
      json::field("additions", &FileMutationReview::additions),
      json::field("deletions", &FileMutationReview::deletions),
      json::field("preview", &FileMutationReview::preview),
      json::field("complete", &FileMutationReview::complete),
  }};
  return r;
}

tl::expected<json::Value, json::Error> FileMutationReview::serialize() const { return json::try_write_value(*this); }

}  // namespace brenvik_tools_core::prepared
