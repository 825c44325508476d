/*
 * Offers web search and code search as two local tools that both forward to a single remote MCP
 * tool. connect opens the endpoint, picks out that remote tool and wraps it once for each search
 * the preferences ask for. The opened connection travels back beside the tools in the result. At
 * call time, execute checks the query and sends the remote tool nothing but that query.
 */
#include "ostrel_vovi_native_resources/internet_search.hpp"

#include <utility>

#include <platform/json/parse.hpp>
#include <platform/text/utf8.hpp>

namespace ostrel_vovi_native_resources::resources::internet_search {

namespace bundle = brenvik_tools::mcp::bundle;
namespace json = platform::json;
using brenvik_tools_core::Tool;
using brenvik_tools_core::ToolError;

namespace {

constexpr std::size_t kQueryMin = 2;
// Both limits count bytes after trimming. They are repeated in the schema and in the error text,
// so a change has to be made in all three.
constexpr std::size_t kQueryMax = 4096;
constexpr std::string_view kCodePrefix = "Code examples and official API documentation: ";

const std::string kNoSearchTool =
    "Internet search is unavailable: Exa did not advertise web search. Turn search off to continue without it.";

}  // namespace

Search::Search(std::shared_ptr<Tool> remote, Kind kind) : remote_(std::move(remote)), kind_(kind) {}

std::string Search::id() const { return kind_ == Kind::kWeb ? "web_search" : "code_search"; }

std::string Search::description() const {
  if (kind_ == Kind::kWeb) {
    return "Search the public web for current information and sources using Exa. Cite returned source URLs. "
           "Requires approval.";
  }
  return "Search public code examples, official API/SDK documentation and programming solutions using Exa. This "
         "searches the internet, not the user's local code. Include language, library and version in the query. "
         "Requires approval.";
}

json::Value Search::parameters_schema() const {
  // The parse result is dereferenced unchecked, so the literal must stay valid JSON.
  static const json::Value schema = *json::parse(
      R"({"type":"object","properties":{"query":{"type":"string","minLength":2,"maxLength":4096}},)"
      R"("required":["query"],"additionalProperties":false})");
  return schema;
}

brenvik_tools_core::tool::ToolResult Search::execute(json::Value args,
                                                     const brenvik_tools_core::ToolContext& ctx) const {
  const json::Value* given = args.find("query");
  // A missing or non-string query becomes an empty one, so it fails the length check below with
  // the same message.
  std::string_view query = given != nullptr && given->is_string() ? platform::text::trim(given->string()) : "";
  if (query.size() < kQueryMin || query.size() > kQueryMax) {
    return tl::unexpected(ToolError::validation("Enter a search query between 2 and 4096 bytes"));
  }
  // connect leaves remote_ null when no search origin is set. The tool is still offered then, and
  // explains itself when called.
  if (!remote_) return tl::unexpected(ToolError::execution_failed("Internet search is not configured in this app"));
  // The code prefix is added after the length check, so the text sent can exceed the limit by its
  // 46 bytes, up to 4142.
  std::string sent = kind_ == Kind::kCode ? std::string(kCodePrefix) + std::string(query) : std::string(query);
  json::Value remote_args = json::Object{};
  // The arguments are built afresh, so other keys the caller passed don't reach the remote tool.
  remote_args.object().insert_or_assign("query", std::move(sent));
  return remote_->execute(std::move(remote_args), ctx);
}

brenvik_mcp::native::NativeTransport transport(const std::string& origin) {
  return brenvik_mcp::native::HttpTransport{origin + "/mcp?tools=" + std::string(kRemoteTool), {}};
}

// Both tools share the one remote pointer, which may be null; web search comes first when both are
// on.
std::vector<std::shared_ptr<Tool>> selected(const brenvik_message::attempt_record::ToolPreferences& tools,
                                            std::shared_ptr<Tool> remote) {
  std::vector<std::shared_ptr<Tool>> out;
  if (tools.web_search) out.push_back(std::make_shared<Search>(remote, Search::Kind::kWeb));
  if (tools.code_search) out.push_back(std::make_shared<Search>(remote, Search::Kind::kCode));
  return out;
}

tl::expected<Connected, std::string> connect(const native_tool_config::NativeToolConfig& config,
                                             const brenvik_message::attempt_record::ToolPreferences& tools,
                                             const platform::async::CancellationToken& token) {
  Connected out;
  // With both searches off, the result is empty and no connection is opened.
  if (!tools.web_search && !tools.code_search) return out;
  if (config.search_origin().empty()) {
    out.tools = selected(tools, nullptr);
    return out;
  }
  std::vector<bundle::Server> servers;
  servers.push_back(bundle::Server{std::string(kServerName), bundle::Native{transport(config.search_origin())}});
  // The bundle closes what it opened before it reports a failure.
  auto connected = bundle::connect_cancellable(config.runtime(), std::move(servers), {}, token,
                                               /*defer_start=*/false, "Legacy SSE servers are unavailable");
  if (!connected) return tl::unexpected(std::move(connected.error()));
  std::shared_ptr<Tool> remote;
  for (const auto& tool : connected->tools) {
    const auto metadata = tool->mcp_metadata();
    // The match is on the tool name in the MCP metadata, and the first match wins. Tools without
    // metadata are passed over.
    if (metadata && metadata->tool_name == kRemoteTool) {
      remote = tool;
      break;
    }
  }
  connected->statuses.clear();
  if (!remote) {
    (void)bundle::Connections::close(std::move(*connected));
    return tl::unexpected(kNoSearchTool);
  }
  // The endpoint's other tools are not offered.
  connected->tools.clear();
  // remote holds its own reference to the tool, so clearing the bundle's list above does not
  // destroy it.
  out.tools = selected(tools, std::move(remote));
  out.sources = std::move(*connected);
  return out;
}

}  // namespace ostrel_vovi_native_resources::resources::internet_search
