/*
 * Builds the permission request for one tool call and supplies the tables that drive the JSON form
 * of requests, approvals and decisions. A request is filled from the call's id, tool, called name
 * and input, with small helpers picking out the path and the shown name. Each table is a
 * function-local static reached through a tag overload: it is built on first use, safely under
 * concurrent first calls, and the returned reference stays valid afterwards.
 */
#include "brenvik_protocol/approval.hpp"

#include <platform/json/codec.hpp>

namespace brenvik_protocol::approval {

namespace json = platform::json;

namespace {

// The input's first present member of "filePath", "path", "file"; taken only
// when it is a string (a present non-string stops the search).
std::optional<std::string> path_of(const Value& input) {
  for (const std::string_view key : {"filePath", "path", "file"}) {
    const Value* member = input.find(key);
    if (member == nullptr) continue;
    // The text is copied, so the result does not depend on the input's lifetime. An empty string
    // counts as a path and ends the search.
    if (const std::string* text = member->if_string()) return *text;
    // With {"filePath": null, "path": "a.txt"} the null member is present, so the result is no
    // path, not "a.txt".
    return std::nullopt;
  }
  return std::nullopt;
}

// The part of a called name after its last "__" (the whole name without one).
std::string_view short_name(std::string_view called_name) {
  const auto cut = called_name.rfind("__");
  // "srv__fs__read" gives "read", and a name ending in "__" gives an empty view. The npos test
  // must come first: npos + 2 wraps to 1 and would cut the first character off a plain name.
  return cut == std::string_view::npos ? called_name : called_name.substr(cut + 2);
}

}  // namespace

PermissionCheckRequest PermissionCheckRequest::for_tool_call(std::string call_id, std::string tool,
                                                             std::string_view called_name, const Value& input) {
  PermissionCheckRequest request;
  request.id = std::move(call_id);
  request.tool = std::move(tool);
  request.action = "execute";
  request.path = path_of(input);
  request.description = "Execute tool: ";
  // Read after `call_id` and `tool` were taken over, so `called_name` must not view a string the
  // caller moved into either of them.
  request.description += short_name(called_name);
  request.details = input;
  return request;
}

const json::Record<PermissionCheckRequest>& describe(json::Tag<PermissionCheckRequest>) {
  using R = PermissionCheckRequest;
  static const json::Record<R> record{"PermissionCheckRequest",
                                      {
                                          json::field("id", &R::id),
                                          json::field("tool", &R::tool),
                                          json::field("action", &R::action),
                                          json::field("path", &R::path, json::null_when_absent),
                                          json::field("description", &R::description),
                                          json::field("details", &R::details),
                                      }};
  return record;
}

const json::Enum<ApprovalDecision>& describe(json::Tag<ApprovalDecision>) {
  using D = ApprovalDecision;
  static const json::Enum<D> table{
      "ApprovalDecision",
      {{D::Allowed, "allowed"}, {D::Denied, "denied"}, {D::Cancelled, "cancelled"}, {D::TimedOut, "timed_out"}}};
  return table;
}

// Looks the text up in the codec's table, so this text and the JSON form cannot drift apart.
std::string_view text(ApprovalDecision decision) { return describe(json::Tag<ApprovalDecision>{}).text(decision); }

const json::Record<ToolApproval>& describe(json::Tag<ToolApproval>) {
  using A = ToolApproval;
  static const json::Record<A> record{"ToolApproval",
                                      {
                                          json::field("id", &A::id),
                                          json::field("tool_part_id", &A::tool_part_id),
                                          json::field("request", &A::request),
                                          json::field("original_input", &A::original_input),
                                          json::field("declaration", &A::declaration),
                                          json::field("source_identity", &A::source_identity),
                                          json::field("prepared_review", &A::prepared_review, json::null_when_absent),
                                          json::field("decision", &A::decision, json::null_when_absent),
                                      }};
  return record;
}

}  // namespace brenvik_protocol::approval
