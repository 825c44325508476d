#pragma once
// Pages of a file review for the approval card: at most 64 rows each, copied
// out of the review source so that they own their text.
//
// Plain values; `read` is synchronous and touches the source, so only the
// task that owns the source calls it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_tools_core/prepared.hpp>
#include <platform/async/oneshot.hpp>

#include "ostrel_vovi_approval_control/key.hpp"

namespace ostrel_vovi_approval_control::rows {

// The most rows one page holds, whatever was asked for.
inline constexpr std::size_t kPageRows = 64;

struct ApprovalRow {
  std::string text;
  std::optional<std::uint32_t> old_line;
  std::optional<std::uint32_t> new_line;
  std::uint64_t hidden = 0;  // lines an elision stands for; 0 otherwise
  brenvik_tools_core::prepared::FileReviewOp op = brenvik_tools_core::prepared::FileReviewOp::Context;
  friend bool operator==(const ApprovalRow&, const ApprovalRow&) = default;
};

struct ApprovalPage {
  ApprovalKey key;
  std::vector<ApprovalRow> rows;
  std::size_t offset = 0;  // the first row read: min(requested offset, total)
  std::size_t total = 0;   // the review's row count when it was read
  friend bool operator==(const ApprovalPage&, const ApprovalPage&) = default;
};

// One page request from the interface to the waiting checker.
struct Request {
  ApprovalKey key;
  std::size_t offset = 0;
  std::size_t limit = kPageRows;
  platform::async::oneshot::Sender<ApprovalPage> reply;
};

// The page of `source` that starts at `offset` (clamped to the total), with at
// most min(limit, 64) rows.
ApprovalPage read(ApprovalKey key, std::size_t offset, std::size_t limit,
                  const brenvik_tools_core::prepared::FileReviewSource& source);

}  // namespace ostrel_vovi_approval_control::rows
