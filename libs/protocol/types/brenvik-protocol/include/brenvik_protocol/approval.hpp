#pragma once
// What one tool call asks permission for (`PermissionCheckRequest`), the durable
// record of one approval (`ToolApproval`) and how it ended (`ApprovalDecision`).
// Plain values; copies are deep; any thread.
//
// JSON, through the JSON layer's codec; every member is always written:
//   request   {"id","tool","action","path" (null when absent),"description","details"}
//   approval  {"id","tool_part_id","request","original_input","declaration",
//              "source_identity","prepared_review" (null when absent),"decision" (null when absent)}
// On reading "path", "prepared_review" and "decision" may be missing or null;
// "details", "original_input" and "declaration" must be present and may hold
// any JSON value, null included.

#include <optional>
#include <string>
#include <string_view>

#include <platform/json/codec_fwd.hpp>
#include <platform/json/value.hpp>

namespace brenvik_protocol::approval {

using platform::json::Value;

struct PermissionCheckRequest {
  std::string id;      // the tool call's identifier
  std::string tool;    // the tool's own identifier
  std::string action;  // "execute"
  std::optional<std::string> path;
  std::string description;
  Value details;  // the call's input

  // The request the agent loop makes for a call that needs permission: action
  // "execute"; the path from the input's first present member of "filePath",
  // "path", "file" when that member is a string; the description "Execute
  // tool: " and the called name after its last "__".
  static PermissionCheckRequest for_tool_call(std::string call_id, std::string tool, std::string_view called_name,
                                              const Value& input);

  friend bool operator==(const PermissionCheckRequest&, const PermissionCheckRequest&) = default;
};

const platform::json::Record<PermissionCheckRequest>& describe(platform::json::Tag<PermissionCheckRequest>);

enum class ApprovalDecision { Allowed, Denied, Cancelled, TimedOut };

const platform::json::Enum<ApprovalDecision>& describe(platform::json::Tag<ApprovalDecision>);

// "allowed", "denied", "cancelled", "timed_out".
std::string_view text(ApprovalDecision decision);

struct ToolApproval {
  std::string id;
  std::string tool_part_id;
  PermissionCheckRequest request;
  Value original_input;
  Value declaration;
  std::string source_identity;
  std::optional<Value> prepared_review;
  std::optional<ApprovalDecision> decision;  // absent while the approval waits

  friend bool operator==(const ToolApproval&, const ToolApproval&) = default;
};

const platform::json::Record<ToolApproval>& describe(platform::json::Tag<ToolApproval>);

}  // namespace brenvik_protocol::approval
