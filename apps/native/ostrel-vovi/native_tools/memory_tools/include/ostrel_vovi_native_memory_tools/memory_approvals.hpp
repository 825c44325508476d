#pragma once
// `MemoryApprovals`: the permission checker of the native tools inside one
// memory answer attempt. Before anything is shown or allowed, a call must be
// the pending tool call of the attempt's conversation (same call id, tool
// and original arguments) issued after the human input the attempt was
// admitted for. Matching reads pass without asking ("read_file" and the
// other native reads); every other call is posted as one review on the
// memory's `ApprovalControl` and waits for the user.
//
// Refusals are permission-denied `ToolError`s; a stopped attempt gives
// "Cancelled"; an unanswered review "Timeout after" the time-out that applied
// (300 s when none was given). A user's denial is the outcome false.
//
// A review of an MCP tool is titled by `mcp_title` from the tool's schema
// (the saved server's name and the tool's own), so the card says who asks.
//
// Immutable after `create`; checks may run from several threads, and block
// the calling thread only inside the control's `wait` and `mcp_title`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_agent_loop/context.hpp>
#include <brenvik_message/attempt_record.hpp>
#include <brenvik_tools_core/error.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/json/value.hpp>

#include "ostrel_vovi_approval_control/approval_control.hpp"

namespace ostrel_vovi_native_memory_tools::memory_approvals {

// The title of a review of an MCP tool from its schema; none: the tool's name.
using McpTitle = std::function<std::optional<std::string>(const platform::json::Value& schema)>;

class MemoryApprovals final : public brenvik_agent_loop::context::PermissionChecker {
 public:
  // The checker of a running attempt whose scope is valid; otherwise a
  // permission-denied error (the scope's message, or "Approval requires an
  // admitted attempt").
  static tl::expected<std::shared_ptr<MemoryApprovals>, brenvik_tools_core::ToolError> create(
      brenvik_message::attempt_record::CapturedAttempt attempt, platform::async::CancellationToken cancel,
      std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> control, McpTitle mcp_title = {});

  // Without a context nothing is allowed.
  bool check_permission(std::string_view session_id, const brenvik_agent_loop::context::PermissionCheckRequest& request,
                        brenvik_agent_loop::context::PermissionTimeout timeout,
                        const platform::async::CancellationToken& token) override;
  // The outcome, with any error read as false.
  bool check_permission_with_context(std::string_view session_id,
                                     const brenvik_agent_loop::context::PermissionCheckRequest& request,
                                     brenvik_agent_loop::context::PermissionTimeout timeout,
                                     const brenvik_agent_loop::context::PermissionContext& context,
                                     const platform::async::CancellationToken& token) override;
  // The attempt's own token governs the check; `token` is the loop's, which
  // the attempt's stop cancels as well.
  tl::expected<bool, brenvik_tools_core::ToolError> check_permission_outcome(
      std::string_view session_id, const brenvik_agent_loop::context::PermissionCheckRequest& request,
      brenvik_agent_loop::context::PermissionTimeout timeout,
      const brenvik_agent_loop::context::PermissionContext* context,
      const platform::async::CancellationToken& token) override;
  bool allows_preparation(const brenvik_agent_loop::context::PermissionCheckRequest& request,
                          const platform::async::CancellationToken& token) override;
  bool is_sandbox_running() const override { return false; }

  // Whether the call is the pending tool call of the attempt's live human
  // turn (the match the outcome checks before anything else it decides).
  bool matches(std::string_view session_id, const brenvik_agent_loop::context::PermissionCheckRequest& request,
               const brenvik_agent_loop::context::PermissionContext& context) const;

  MemoryApprovals(brenvik_message::attempt_record::CapturedAttempt attempt, platform::async::CancellationToken cancel,
                  std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> control, McpTitle mcp_title = {});

 private:
  const brenvik_message::attempt_record::CapturedAttempt attempt_;
  const platform::async::CancellationToken cancel_;
  const std::shared_ptr<ostrel_vovi_approval_control::ApprovalControl> control_;
  const McpTitle mcp_title_;
};

}  // namespace ostrel_vovi_native_memory_tools::memory_approvals
