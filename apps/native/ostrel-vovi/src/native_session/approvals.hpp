#pragma once
// The permission authority of a native conversation's running message: read
// tools pass at once; everything else waits for the user's decision on the
// conversation's single pending review, mirrored into the session's view,
// until the decision, its deadline or Stop. Every refusal is "not allowed".
//
// Called by the loop's tool execution, from the run's thread.

#include <memory>

#include <brenvik_agent_loop/context.hpp>

namespace ostrel_vovi::native_session {
class NativeSession;
}

namespace ostrel_vovi::native_session::approvals {

class SessionChecker final : public brenvik_agent_loop::PermissionChecker {
 public:
  explicit SessionChecker(std::shared_ptr<NativeSession> session) : session_(std::move(session)) {}

  bool check_permission(std::string_view session_id, const brenvik_agent_loop::context::PermissionCheckRequest& request,
                        brenvik_agent_loop::context::PermissionTimeout timeout,
                        const platform::async::CancellationToken& token) override;
  bool check_permission_with_context(std::string_view session_id,
                                     const brenvik_agent_loop::context::PermissionCheckRequest& request,
                                     brenvik_agent_loop::context::PermissionTimeout timeout,
                                     const brenvik_agent_loop::context::PermissionContext& context,
                                     const platform::async::CancellationToken& token) override;
  bool is_sandbox_running() const override { return false; }

 private:
  std::shared_ptr<NativeSession> session_;
};

}  // namespace ostrel_vovi::native_session::approvals
