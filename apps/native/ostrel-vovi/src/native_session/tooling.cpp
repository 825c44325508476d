/*
 * Changes a conversation's tool preferences and adds MCP connections to its tool config. Both
 * calls first take the session's work permit and give up at once when it is taken, so neither
 * overlaps other work that holds it. A preference change goes to the metadata, then to storage,
 * and reaches the view last.
 */
#include "ostrel_vovi/native_session/tooling.hpp"

#include <utility>

#include "ostrel_vovi/native_session/native_session.hpp"

namespace ostrel_vovi::native_session::tooling {

tl::expected<void, std::string> set_tools(NativeSession& session, ToolPreferences tools,
                                          const platform::async::CancellationToken& token) {
  // Declared first so that it is released last.
  auto permit = session.try_begin_work();
  if (!permit) return tl::unexpected(std::string(kWaitText));
  if (!session.tool_config()) return tl::unexpected(std::string(kNoConfigText));
  if (auto valid = session.tool_config()->validate(tools); !valid) return tl::unexpected(std::move(valid.error()));
  auto metadata = session.metadata().lock(token);
  if (!metadata) return tl::unexpected(std::string(kInterruptedText));
  // Copied, not moved: tools is still needed for the view below. kept holds the old preferences
  // for the rollback when the write fails.
  ToolPreferences kept = std::exchange((*metadata)->tools, tools);
  auto written = session.storage().write({"vovi_session", (*metadata)->session}, **metadata).get();
  if (!written) {
    (*metadata)->tools = std::move(kept);
    return tl::unexpected(error(written.error()));
  }
  // Still under the metadata lock, so metadata and view change in the same order.
  session.change_view([&](View& view) { view.tools = std::move(tools); });
  return {};
}

tl::expected<ostrel_vovi_native_resources::native_tool_config::McpConnection, std::string> add_mcp(
    NativeSession& session, std::string_view name, std::string_view address,
    const std::vector<std::string>& arguments) {
  auto permit = session.try_begin_work();
  if (!permit) return tl::unexpected(std::string(kWaitText));
  if (!session.tool_config()) return tl::unexpected(std::string(kNoConfigText));
  return session.tool_config()->add(name, address, arguments);
}

}  // namespace ostrel_vovi::native_session::tooling
