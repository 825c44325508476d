#pragma once
// The approval review card of memory runs, shown in place of the native
// approval card on the memory route.
//
// `MemoryApprovalCard` follows the approval control of the memory in view
// (the native host's control for that memory, else the connection's own) and
// shows its pending review while the open chat is the one the review belongs
// to. `ReviewCard` shows the exact operation, pages through the prepared file
// changes 64 rows at a time (each page read by the waiting checker) and
// answers "Deny" or "Approve once"; it never hides itself: the control's watch
// announces the settled review and the card goes.
//
// Every text of a review enters the page as a text node.
//
// Interface thread only; the watch and the page reads run as tasks.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <platform/async/cancellation.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/signal.hpp>

#include <ostrel_vovi_approval_control/approval_control.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::memory_approval_ui {

using ostrel_vovi_approval_control::ApprovalControl;
using ostrel_vovi_approval_control::ApprovalReview;
using ostrel_vovi_approval_control::rows::ApprovalPage;

inline constexpr std::size_t kPageRows = ostrel_vovi_approval_control::rows::kPageRows;
inline constexpr std::string_view kReviewGone = "This review is no longer active.";

// The card's heading: "Run command", "Edit file", "Write file" for those
// tools, else the tool name the review carries.
std::string heading(const ApprovalReview& review);
// "Rows a–b of c" for a page (a from 1).
std::string rows_line(const ApprovalPage& page);

struct ReviewCardProps {
  ApprovalReview review;
  std::shared_ptr<ApprovalControl> control;
  // The same control and the same review (key and texts).
  bool operator==(const ReviewCardProps& other) const;
};

class ReviewCard final : public platform::reactive::Component<ReviewCardProps> {
 public:
  explicit ReviewCard(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const ReviewCardProps& props) override;

 private:
  // Asks the checker for the page at `offset` of the shown review.
  void load(const ReviewCardProps& props, std::size_t offset);

  platform::reactive::Scope* scope_;
  platform::reactive::Signal<bool> open_;
  platform::reactive::Signal<std::size_t> offset_;
  platform::reactive::Signal<bool> loading_;
  platform::reactive::Signal<std::string> error_;
  platform::reactive::Signal<std::optional<ApprovalPage>> page_;
  // Bumped by every request and every close: only the latest reply counts.
  std::size_t request_ = 0;
};

class MemoryApprovalCard final : public platform::reactive::Component<> {
 public:
  explicit MemoryApprovalCard(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Memo<std::optional<std::string>> in_view_;
  platform::reactive::Signal<std::shared_ptr<ApprovalControl>> control_;
  platform::reactive::Signal<std::optional<ApprovalReview>> current_;
  // Cancels the running watch task.
  std::optional<platform::async::CancellationToken> watcher_;
};

}  // namespace ostrel_vovi::memory_approval_ui
