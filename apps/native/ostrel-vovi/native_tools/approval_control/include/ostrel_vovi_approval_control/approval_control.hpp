#pragma once
// `ApprovalControl`: the single pending approval review of one conversation
// (or memory). A permission checker posts a review with `wait` and blocks
// until the user answers, the deadline passes or its token is cancelled; the
// interface follows `subscribe`/`current`, pages the file review with `rows`
// and answers with `answer`.
//
// - At most one review is pending: a second `wait` while one is posted is
//   "denied" at once and the first stays.
// - `wait` checks, in this order: cancellation, the deadline, the answer,
//   page requests. An answer is taken only strictly before the deadline.
// - Pages are read on the waiter's thread, inside its wait, so the review
//   source is only touched by the task that owns it.
// - When the wait ends (or its guard is dropped) the slot and the watch are
//   cleared if they still hold this review, and the observer is called with
//   none after the slot's lock is released.
//
// Shared by reference (std::shared_ptr) between checkers and the interface;
// every member is thread-safe. `answer` never blocks; `rows` waits for the
// waiter's reply, so the interface calls it from a task, not its main thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <brenvik_protocol/approval.hpp>
#include <brenvik_tools_core/prepared.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/mpsc.hpp>
#include <platform/async/oneshot.hpp>
#include <platform/async/watch.hpp>

#include "ostrel_vovi_approval_control/key.hpp"
#include "ostrel_vovi_approval_control/rows.hpp"

namespace ostrel_vovi_approval_control {

using brenvik_protocol::approval::ApprovalDecision;
using brenvik_protocol::approval::PermissionCheckRequest;

// The default lifetime of a review.
inline constexpr std::chrono::seconds kDefaultReviewTimeout{300};

// What the interface shows. Copies share the request.
struct ApprovalReview {
  std::optional<std::size_t> row_count;  // set by `wait` when there is a full review source
  ApprovalKey key;
  std::string tool;
  std::optional<std::string> preview;
  std::shared_ptr<const PermissionCheckRequest> request;
  // What the card is headed with in place of the tool's name (an MCP tool's
  // server and own name); none: the name.
  std::optional<std::string> title;

  // A review of `request` with a key of its own (a new "msg_" identifier).
  static ApprovalReview create(ApprovalScope scope, PermissionCheckRequest request, std::string tool,
                               std::optional<std::string> preview);
};

// Called with the review when it is posted and with none when it ends.
using Observer = std::function<void(const std::optional<ApprovalReview>&)>;

// True for calls that never need the user's approval: exactly "read_file",
// "list_files", "find_files", "search_files", or a name beginning
// "sourcebook_" (bytes, case-sensitive); false for every tool when
// `always_review` is set.
bool native_read(std::string_view tool, bool always_review);

class ApprovalControl {
 public:
  // A control with no pending review; deadlines are on `clock`, which must
  // outlive the control.
  explicit ApprovalControl(const platform::async::Clock& clock = platform::async::Clock::real());
  ~ApprovalControl();
  ApprovalControl(const ApprovalControl&) = delete;
  ApprovalControl& operator=(const ApprovalControl&) = delete;

  // What the watch holds now.
  std::optional<ApprovalReview> current() const;
  // A receiver at the current version; it reports each publication and clear.
  platform::async::watch::Receiver<std::optional<ApprovalReview>> subscribe() const;

  // Hands `allow` to the waiter of `key`. True when it reached the waiter:
  // the review is pending under that key, unanswered, not cancelled and
  // strictly before its deadline.
  bool answer(const ApprovalKey& key, bool allow);

  // The page of up to 64 rows from `offset` of the pending review `key`, read
  // by the waiter; none when the review is not pending under that key, was
  // answered, cancelled or expired, has no full review source, or ended
  // before replying.
  std::optional<rows::ApprovalPage> rows(
      const ApprovalKey& key, std::size_t offset,
      const platform::async::CancellationToken& token = platform::async::CancellationToken::none());

  // Posts `review` and waits for its outcome. `source`, when given, must stay
  // valid until this returns. A timeout too long to represent is "timed_out"
  // without posting.
  ApprovalDecision wait(ApprovalReview review, std::optional<platform::async::Duration> timeout,
                        const platform::async::CancellationToken& token,
                        const brenvik_tools_core::prepared::FileReviewSource* source, const Observer& observe);

 private:
  struct Pending;
  class Waiting;

  const platform::async::Clock& clock_;

  // Guarded by publish_: the watch's sender (the control keeps no receiver).
  mutable std::mutex publish_;
  platform::async::watch::Sender<std::optional<ApprovalReview>> changes_;

  // Guarded by pending_mutex_; held only for short sections, never across a wait.
  std::mutex pending_mutex_;
  std::unique_ptr<Pending> pending_;
};

}  // namespace ostrel_vovi_approval_control
