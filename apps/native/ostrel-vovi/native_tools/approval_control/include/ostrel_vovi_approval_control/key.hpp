#pragma once
// Who a review belongs to and which review it is. Plain values, copied freely.

#include <optional>
#include <string>

namespace ostrel_vovi_approval_control {

struct ApprovalScope {
  std::string conversation_id;           // the conversation (native: the session identifier)
  std::string run_id;                    // the run within it
  std::optional<std::string> memory_id;  // memory runs only
  friend bool operator==(const ApprovalScope&, const ApprovalScope&) = default;
};

// Equal when every text is equal byte for byte and the memory is absent in
// both or equal in both.
struct ApprovalKey {
  ApprovalScope scope;
  std::string call_id;    // the tool call's identifier
  std::string review_id;  // "msg_" + ULID, new for every review
  friend bool operator==(const ApprovalKey&, const ApprovalKey&) = default;
};

}  // namespace ostrel_vovi_approval_control
