/*
 * Decides whether a tool call of one captured attempt may run, asking the human through the
 * approval control where a review is needed. The form with a context forwards to
 * check_permission_outcome, which first ties the call to the attempt and its human input, then
 * lets native reads through, and otherwise blocks in the control's wait until there is a decision,
 * a timeout or a cancellation. Use create to make one, since it checks the scope and phase that
 * the later checks build on.
 */
#include "ostrel_vovi_native_memory_tools/memory_approvals.hpp"

#include <algorithm>
#include <utility>

namespace ostrel_vovi_native_memory_tools::memory_approvals {

namespace conversation = brenvik_message::conversation;
using brenvik_agent_loop::context::PermissionCheckRequest;
using brenvik_agent_loop::context::PermissionContext;
using brenvik_agent_loop::context::PermissionTimeout;
using brenvik_tools_core::ToolError;
using ostrel_vovi_approval_control::ApprovalDecision;
using ostrel_vovi_approval_control::ApprovalReview;
using ostrel_vovi_approval_control::ApprovalScope;

namespace {

tl::unexpected<ToolError> refuse(std::string_view text) { return tl::unexpected(ToolError::permission_denied(text)); }

// The provenance of the last user message the human typed, or answered an
// approval with; inputs made by the memory or by a tool are passed over. The
// outer none: no such message; the inner none: it has no provenance.
std::optional<const std::optional<conversation::UserInputProvenance>*> human_turn(
    std::span<const conversation::Message> messages) {
  // A tool loop leaves long runs of assistant and tool messages: the user
  // messages are found by a plain search, the provenance read only on those.
  const auto is_user = [](const conversation::Message& message) { return message.role == conversation::Role::User; };
  const auto end = messages.rend();
  for (auto it = std::find_if(messages.rbegin(), end, is_user); it != end; it = std::find_if(it + 1, end, is_user)) {
    const auto& provenance = it->provenance;
    // Only an origin of another kind than Approval is passed over; a message with no provenance or
    // no origin stops the search too. With a typed message, then a tool's input, then tool
    // results, the walk back skips the tool's input and stops at the typed one.
    if (provenance && provenance->origin &&
        !std::holds_alternative<conversation::InputOrigin::Approval>(provenance->origin->kind)) {
      continue;
    }
    // The pointer leads into the caller's messages, so it holds only as long as they do.
    return &provenance;
  }
  return std::nullopt;
}

}  // namespace

MemoryApprovals::MemoryApprovals(brenvik_message::attempt_record::CapturedAttempt attempt,
                                 platform::async::CancellationToken cancel,
                                 std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> control,
                                 McpTitle mcp_title)
    : attempt_(std::move(attempt)),
      cancel_(std::move(cancel)),
      control_(std::move(control)),
      mcp_title_(std::move(mcp_title)) {}

tl::expected<std::shared_ptr<MemoryApprovals>, ToolError> MemoryApprovals::create(
    brenvik_message::attempt_record::CapturedAttempt attempt, platform::async::CancellationToken cancel,
    std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> control, McpTitle mcp_title) {
  // Both checks run before anything is moved out of the attempt, and each refusal comes back as a
  // permission-denied error. An object made here therefore has a valid scope and an attempt
  // captured while running.
  if (auto scope = attempt.validate_scope(); !scope) return refuse(scope.error().message());
  if (attempt.attempt.phase != brenvik_message::attempt_record::Phase::Running) {
    return refuse("Approval requires an admitted attempt");
  }
  return std::make_shared<MemoryApprovals>(std::move(attempt), std::move(cancel), std::move(control),
                                           std::move(mcp_title));
}

bool MemoryApprovals::check_permission(std::string_view, const PermissionCheckRequest&, PermissionTimeout,
                                       const platform::async::CancellationToken&) {
  // Without the tool context a call can't be tied to the attempt, so this form refuses each
  // request.
  return false;
}

bool MemoryApprovals::check_permission_with_context(std::string_view session_id,
                                                    const PermissionCheckRequest& request, PermissionTimeout timeout,
                                                    const PermissionContext& context,
                                                    const platform::async::CancellationToken& token) {
  // A plain bool has no room for a reason: refusals, cancellation and timeouts all come out as
  // false.
  return check_permission_outcome(session_id, request, timeout, &context, token).value_or(false);
}

bool MemoryApprovals::allows_preparation(const PermissionCheckRequest&, const platform::async::CancellationToken&) {
  return !cancel_.is_cancelled();
}

bool MemoryApprovals::matches(std::string_view session_id, const PermissionCheckRequest& request,
                              const PermissionContext& context) const {
  const auto& scope = attempt_.scope;
  if (session_id != scope.conversation_id) return false;
  if (context.definition.name != request.tool) return false;
  const auto turn = human_turn(context.messages);
  // The tests go from the outside in: a human message was found, it has a provenance, and that
  // provenance equals the input captured with the attempt. In another order the last dereference
  // could read an empty optional.
  if (!turn || !**turn || !(***turn == scope.input)) return false;
  // The call must also still be pending in the messages under the same id, tool name and model
  // arguments. Only its presence matters, so the index is dropped.
  return conversation::pending_tool_call_index(context.messages, request.id, request.tool, context.model_arguments)
      .has_value();
}

tl::expected<bool, ToolError> MemoryApprovals::check_permission_outcome(
    std::string_view session_id, const PermissionCheckRequest& request, PermissionTimeout timeout,
    const PermissionContext* context, const platform::async::CancellationToken&) {
  if (cancel_.is_cancelled()) return tl::unexpected(ToolError::cancelled());
  if (context == nullptr) return refuse("Canonical tool context is required");
  if (context->model_arguments.is_null()) return refuse("Original tool arguments are required");
  if (!matches(session_id, request, *context)) return refuse("Approval does not match the captured human tool call");

  // The executor sets this flag for tools of an attached MCP source, which
  // are always reviewed.
  const bool always_review = context->source_owned;
  if (ostrel_vovi_approval_control::native_read(request.tool, always_review)) return true;
  if (!always_review && (request.tool == "edit_file" || request.tool == "write_file")) {
    if (context->review == nullptr) return refuse("Prepared file changes are required");
    // An incomplete review is accepted as long as the full one is at hand, since full_review is
    // passed to the control's wait below.
    if (!context->review->complete && context->full_review == nullptr) {
      return refuse("Full prepared file changes are unavailable");
    }
  }

  ApprovalScope scope{attempt_.scope.conversation_id, attempt_.attempt.id, attempt_.scope.memory_id};
  std::optional<std::string> preview;
  if (context->review != nullptr) preview = context->review->preview;
  ApprovalReview review = ApprovalReview::create(std::move(scope), request, request.tool, std::move(preview));
  if (always_review && mcp_title_) review.title = mcp_title_(context->definition.parameters.get());
  std::optional<platform::async::Duration> limit;
  if (timeout) limit = *timeout;
  const auto decision = control_->wait(std::move(review), limit, cancel_, context->full_review,
                                       [](const std::optional<ApprovalReview>&) {});
  // A denial is an answer, so it is returned as false and not as an error.
  switch (decision) {
    case ApprovalDecision::Allowed: return true;
    case ApprovalDecision::Denied: return false;
    case ApprovalDecision::Cancelled: return tl::unexpected(ToolError::cancelled());
    case ApprovalDecision::TimedOut: break;
  }
  // Reached only on TimedOut. With a timeout of 30 seconds the error carries 30 seconds; with none
  // it carries the control's default review timeout.
  return tl::unexpected(
      ToolError::timeout(limit.value_or(std::chrono::duration_cast<platform::async::Duration>(
          ostrel_vovi_approval_control::kDefaultReviewTimeout))));
}

}  // namespace ostrel_vovi_native_memory_tools::memory_approvals
