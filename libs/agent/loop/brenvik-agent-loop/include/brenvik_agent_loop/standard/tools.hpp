#pragma once
// `ToolExecutor`: one tool call from the model's request to its result. In
// order: the tool is found by name (or by the part after the last "__"), file
// targets are bound, a reviewable change is prepared, the host is asked,
// the bound targets are checked again, the effect is admitted, and the tool
// runs. Every failure on the way is a `ToolError` returned as the result; the
// executor never ends the turn.
//
// Cancellation is looked at in three places only: after the wait for
// `allows_preparation`, after the permission check, and after the effect
// admission. A running tool learns of it through its context's token.
//
// The executor is a plain value, only read by a call: several calls may run
// at once on different threads. Calls block the calling thread.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_protocol/approval.hpp>
#include <brenvik_tools_core/tool.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/json/value.hpp>

#include "brenvik_agent_loop/context.hpp"

namespace brenvik_tools::registry {
class ToolRegistry;
}

namespace brenvik_agent_loop::standard::tools {

using brenvik_tools_core::ToolError;
using brenvik_tools_core::tool::ToolResult;

// Asked just before a tool call may have side effects; an error stops the
// call before the tool runs. May be called from any thread.
class ToolEffectAdmission {
 public:
  virtual ~ToolEffectAdmission() = default;
  virtual tl::expected<void, ToolError> before_effect() = 0;
};

// The text after the last "__" of a tool name (all of it without one).
std::string_view short_name(std::string_view tool_name);

// {id: call id, tool: tool id, action "execute", path: the first present of
// "filePath", "path", "file" when a string, description "Execute tool: " +
// short name, details: the arguments}.
brenvik_protocol::approval::PermissionCheckRequest permission_request(std::string_view tool_id,
                                                                      const platform::json::Value& args,
                                                                      std::string_view call_id,
                                                                      std::string_view short_name);

// One call's inputs besides the arguments.
struct ToolCall {
  std::string_view tool_name;  // as the model called it
  std::filesystem::path root;  // the project root
  std::string_view session_id;
  platform::async::CancellationToken token;  // the turn's; observed, never cancelled
  std::string_view call_id;
  // The conversation the permission check may look at; none gives the check
  // no context.
  std::optional<std::span<const context::Message>> messages;
  ToolEffectAdmission* admission = nullptr;  // borrowed, optional
};

class ToolExecutor {
 public:
  std::shared_ptr<const brenvik_tools::registry::ToolRegistry> registry;
  // Without a checker nothing is bound or prepared and no permission is asked.
  std::shared_ptr<context::PermissionChecker> permission_checker;
  // Reported in the log and handed to the permission check; the executor
  // does not time the call.
  context::PermissionTimeout timeout;
  // Bind the target of "write_file" and prepare "edit_file" / "write_file"
  // calls for review.
  bool prepare_writes = false;
  // Bind the targets of "read_file" and "vision".
  bool prepare_reads = false;
  // Copied into every call's context; while `handles.sandbox` is set no
  // target is bound and nothing is prepared.
  context::ExecutorHandles handles;

  ToolResult execute_with_call_id_admitted(platform::json::Value args, const ToolCall& call) const;
  // The same call, for callers outside the turn.
  ToolResult execute_with_effect_admission(platform::json::Value args, const ToolCall& call) const;
};

}  // namespace brenvik_agent_loop::standard::tools
