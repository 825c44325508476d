/*
 * Passes a decision to the approval control only if the current review has the given id, and
 * otherwise returns false.
 */
#include "ostrel_vovi/native_session/approval_answer.hpp"

namespace ostrel_vovi::native_session::approvals {

bool answer_review(ostrel_vovi_approval_control::ApprovalControl& control, std::string_view key, bool decision) {
  const auto review = control.current();
  if (!review || review->key.review_id != key) return false;
  return control.answer(review->key, decision);
}

}  // namespace ostrel_vovi::native_session::approvals
