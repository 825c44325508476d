#pragma once
// The review step behind the interface's approval answer: the decision goes
// to the conversation's pending review only when that review's identifier is
// exactly `key`, so a click can settle only the approval that was on screen.
// Any thread (the control's members are thread-safe; this never waits).

#include <string_view>

#include <ostrel_vovi_approval_control/approval_control.hpp>

namespace ostrel_vovi::native_session::approvals {

// Whether the waiting call received the decision.
bool answer_review(ostrel_vovi_approval_control::ApprovalControl& control, std::string_view key, bool decision);

}  // namespace ostrel_vovi::native_session::approvals
