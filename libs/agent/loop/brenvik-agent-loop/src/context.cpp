/*
 * Fallbacks that route the richer permission checks down to check_permission, plus the sending of
 * loop updates over an optional channel.
 */
#include "brenvik_agent_loop/context.hpp"

namespace brenvik_agent_loop::context {

// Drops the context, so this answer is the same one the plain check gives.
bool PermissionChecker::check_permission_with_context(std::string_view session_id,
                                                      const PermissionCheckRequest& request,
                                                      PermissionTimeout timeout, const PermissionContext&,
                                                      const platform::async::CancellationToken& token) {
  return check_permission(session_id, request, timeout, token);
}

tl::expected<bool, brenvik_tools_core::ToolError> PermissionChecker::check_permission_outcome(
    std::string_view session_id, const PermissionCheckRequest& request, PermissionTimeout timeout,
    const PermissionContext* context, const platform::async::CancellationToken& token) {
  // A null context selects the plain check. The token is read only after the call, so even a true
  // is discarded when the turn was cancelled meanwhile.
  const bool allowed = context != nullptr
                           ? check_permission_with_context(session_id, request, timeout, *context, token)
                           : check_permission(session_id, request, timeout, token);
  // A check that ended because the turn was stopped has no answer to give.
  if (token.is_cancelled()) return tl::unexpected(brenvik_tools_core::ToolError::cancelled());
  return allowed;
}

bool PermissionChecker::allows_preparation(const PermissionCheckRequest&, const platform::async::CancellationToken&) {
  return true;
}

// Without a channel the update is dropped, and a failed send is ignored, so the caller never
// learns of either.
void LoopContext::send_update(LoopUpdate update) const {
  if (updates) (void)updates->send(std::move(update));
}

}  // namespace brenvik_agent_loop::context
