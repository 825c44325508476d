#pragma once
// `web_search` and `code_search`: two tools over the one remote search tool
// ("web_search_exa") of the search provider's hosted MCP endpoint. Both need
// the user's approval. A query is 2 to 4096 bytes once trimmed; `code_search`
// prefixes it after that check. Only {"query": …} is sent, and the remote
// tool's result (text, metadata or error) comes back unchanged.
//
// The endpoint's origin is a setting of the tool configuration; without one
// the tools are still offered and every call that passes the query check
// fails with "Internet search is not configured in this app".
//
// Immutable; calls may run at once, each one call of the shared remote tool.

#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_mcp/native.hpp>
#include <brenvik_message/attempt_record.hpp>
#include <brenvik_tools/mcp/bundle.hpp>
#include <brenvik_tools_core/tool.hpp>
#include <platform/async/cancellation.hpp>

#include "ostrel_vovi_native_resources/native_tool_config.hpp"

namespace ostrel_vovi_native_resources::resources::internet_search {

// The MCP server name of the search connection.
inline constexpr std::string_view kServerName = "vovi-internet-search";
// The remote tool both search tools call.
inline constexpr std::string_view kRemoteTool = "web_search_exa";

class Search final : public brenvik_tools_core::Tool {
 public:
  enum class Kind { kWeb, kCode };

  // `remote` null: search is not configured.
  Search(std::shared_ptr<brenvik_tools_core::Tool> remote, Kind kind);

  std::string id() const override;
  std::string description() const override;
  platform::json::Value parameters_schema() const override;
  brenvik_tools_core::tool::ToolResult execute(platform::json::Value args,
                                               const brenvik_tools_core::ToolContext& ctx) const override;

 private:
  std::shared_ptr<brenvik_tools_core::Tool> remote_;
  Kind kind_;
};

// Streamable HTTP to `origin` + "/mcp?tools=web_search_exa", no headers.
brenvik_mcp::native::NativeTransport transport(const std::string& origin);

// `web_search` when its flag is on, then `code_search` when its flag is on,
// both over `remote`.
std::vector<std::shared_ptr<brenvik_tools_core::Tool>> selected(
    const brenvik_message::attempt_record::ToolPreferences& tools, std::shared_ptr<brenvik_tools_core::Tool> remote);

// The search step of a run's set-up.
struct Connected {
  brenvik_tools::mcp::bundle::Connections sources;  // to close when the run ends
  std::vector<std::shared_ptr<brenvik_tools_core::Tool>> tools;
};

// Connects the endpoint when either flag is on and an origin is set, and
// finds its remote search tool (closing the connection and failing with the
// search-unavailable sentence when it is not offered). Without an origin
// nothing is connected and the tools answer that search is not configured.
tl::expected<Connected, std::string> connect(const native_tool_config::NativeToolConfig& config,
                                             const brenvik_message::attempt_record::ToolPreferences& tools,
                                             const platform::async::CancellationToken& token);

}  // namespace ostrel_vovi_native_resources::resources::internet_search
