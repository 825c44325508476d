// Permission checks of a running native message.

#include "approvals.hpp"

#include <optional>
#include <string>
#include <utility>

#include <ostrel_vovi_approval_control/approval_control.hpp>
#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/json/write.hpp>

#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_session::approvals {

namespace async = platform::async;
namespace control = ostrel_vovi_approval_control;
using brenvik_agent_loop::context::PermissionCheckRequest;
using brenvik_agent_loop::context::PermissionContext;
using brenvik_agent_loop::context::PermissionTimeout;
using brenvik_protocol::approval::ApprovalDecision;

namespace {

// How the two SessionChecker entry points differ when they call review(). A default one means no
// detail, the tool's own name as title, no rows and nothing forced. rows is borrowed, so its
// source must outlive the wait.
struct ReviewAsk {
  std::optional<std::string> detail;
  std::optional<std::string> title;
  const brenvik_tools_core::prepared::FileReviewSource* rows = nullptr;
  bool forced = false;
};

// Blocks the calling thread until the review is settled. True comes from just two places: the
// native_read shortcut and an Allowed decision.
bool review(NativeSession& session, std::string_view session_id, const PermissionCheckRequest& request,
            PermissionTimeout timeout, const ReviewAsk& ask, const async::CancellationToken& loop_token) {
  // The checker serves one session, so a request naming another is refused before anything is
  // posted.
  if (session.view().session != session_id) return false;
  std::optional<std::pair<std::string, async::CancellationToken>> running;
  {
    // The attempt id and token are copied out and the lock is released before the long wait.
    // NativeSession::stop() takes the same lock, so holding it here would keep Stop from
    // cancelling that wait.
    auto held = session.running().lock(async::CancellationToken::none());
    if (!held) return false;
    running = **held;
  }
  if (!running) return false;
  const auto& [attempt_id, run_token] = *running;
  // Tested ahead of the read shortcut, so after Stop even a read tool is refused.
  if (run_token.is_cancelled()) return false;
  if (control::native_read(request.tool, ask.forced)) return true;

  auto made = control::ApprovalReview::create(control::ApprovalScope{std::string(session_id), attempt_id, std::nullopt},
                                              request, ask.title.value_or(request.tool), ask.detail);
  // Copied now because made is moved into wait(), while the mirror still needs the id to recognise
  // its own review.
  const std::string review_id = made.key.review_id;
  const std::string input = platform::json::to_text(request.details);
  // Captures locals by reference, so it may be called only while this function is still running.
  const control::Observer mirror = [&](const std::optional<control::ApprovalReview>& posted) {
    if (posted) {
      Approval approval;
      if (posted->row_count) approval.rows = static_cast<std::uint64_t>(*posted->row_count);
      approval.id = posted->key.review_id;
      approval.title = posted->tool;
      approval.input = input;
      approval.detail = posted->preview;
      session.change_view([&](View& v) { v.approval = std::move(approval); });
    } else {
      session.change_view([&](View& v) {
        // Clears the view only if it still shows this review; an approval with another id stays.
        if (v.approval && v.approval->id == review_id) v.approval.reset();
      });
    }
  };
  std::optional<async::Duration> span;
  if (timeout) span = std::chrono::duration_cast<async::Duration>(*timeout);
  // Stop cancels run_token, and a failed update cancels the loop's token; either one must end the
  // wait.
  const auto token = async::child_of_both(run_token, loop_token);
  return session.approvals()->wait(std::move(made), span, token, ask.rows, mirror) == ApprovalDecision::Allowed;
}

// "Server · tool" for a tool of a saved MCP server, from the tool's schema
// keys; none when the server is not (or no longer) saved.
std::optional<std::string> mcp_title(const NativeSession& session, const PermissionContext& context) {
  auto saved = session.tool_config()->connections();
  if (!saved) return std::nullopt;
  return ostrel_vovi_native_resources::native_tool_config::mcp_review_title(*saved, context.definition.parameters.get());
}

}  // namespace

bool SessionChecker::check_permission(std::string_view session_id, const PermissionCheckRequest& request,
                                      PermissionTimeout timeout, const async::CancellationToken& token) {
  return review(*session_, session_id, request, timeout, ReviewAsk{}, token);
}

bool SessionChecker::check_permission_with_context(std::string_view session_id, const PermissionCheckRequest& request,
                                                   PermissionTimeout timeout, const PermissionContext& context,
                                                   const async::CancellationToken& token) {
  ReviewAsk ask;
  if (context.review != nullptr) ask.detail = context.review->preview;
  // When no title is found, review() falls back to the tool's name.
  ask.title = mcp_title(*session_, context);
  ask.rows = context.full_review;
  ask.forced = context.source_owned;
  return review(*session_, session_id, request, timeout, ask, token);
}

}  // namespace ostrel_vovi::native_session::approvals
