#pragma once
// A native conversation's tool changes: a new tool selection and a new saved
// MCP server. Both try the conversation's run permit once and fail with
// "Wait for the current response to finish" while a message runs, so nothing
// changes under a running message and no message starts meanwhile.
//
// Blocking: call from a runtime task.

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <ostrel_vovi_native_resources/native_tool_config.hpp>
#include <platform/async/cancellation.hpp>

#include "ostrel_vovi/native_session/records.hpp"

namespace ostrel_vovi::native_session {
class NativeSession;
}

namespace ostrel_vovi::native_session::tooling {

inline constexpr std::string_view kWaitText = "Wait for the current response to finish";
inline constexpr std::string_view kNoConfigText = "Native tool configuration is unavailable";
inline constexpr std::string_view kInterruptedText = "Tool selection was interrupted";

// Validates `tools`, writes the whole metadata document with them and only
// then republishes the view's tools. A failed write puts the kept selection
// back and leaves the view alone. Holds the permit, then the metadata lock;
// releases them in reverse order on every path.
tl::expected<void, std::string> set_tools(NativeSession& session, ToolPreferences tools,
                                          const platform::async::CancellationToken& token);

// Saves one MCP server through the session's tool configuration, holding the
// run permit across the save.
tl::expected<ostrel_vovi_native_resources::native_tool_config::McpConnection, std::string> add_mcp(
    NativeSession& session, std::string_view name, std::string_view address, const std::vector<std::string>& arguments);

}  // namespace ostrel_vovi::native_session::tooling
