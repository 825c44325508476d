/*
 * Presents one tool of an MCP server as an ordinary tool. The constructor fixes the id, the server
 * name and two forms of the schema; execute then sends the call through the shared client and
 * convert_result flattens the answer into one text. Failures of the call and errors reported by
 * the server both come back as tool errors.
 */
#include "brenvik_tools/mcp.hpp"

#include <brenvik_mcp/native.hpp>

namespace brenvik_tools::mcp {

namespace json = platform::json;
using brenvik_tools_core::ToolError;
using brenvik_tools_core::ToolOutput;

std::string server_of(const std::string& name) {
  // "mcp__docs" gives "docs"; a name without the prefix is returned whole.
  if (name.size() > 4 && name.starts_with("mcp__")) return name.substr(5);
  return name;
}

brenvik_tools_core::tool::ToolResult convert_result(const std::string& tool_name,
                                                    const brenvik_mcp::protocol::ToolCallResult& result) {
  namespace protocol = brenvik_mcp::protocol;
  std::string joined;
  bool first = true;
  for (const auto& item : result.content) {
    // The separator depends on a flag and not on the joined text being empty, so an empty first
    // item still leaves its line.
    if (!first) joined += '\n';
    first = false;
    if (const auto* text = std::get_if<protocol::TextContent>(&item)) {
      joined += text->text;
    } else if (const auto* image = std::get_if<protocol::ImageContent>(&item)) {
      // Binary content is replaced by a short note; the size is that of the data field as held.
      joined += "[Image: " + std::to_string(image->data.size()) + " bytes, type: " + image->mime_type + "]";
    } else {
      const auto& resource = std::get<protocol::ResourceItem>(item).resource;
      joined += resource.text ? *resource.text : "[Resource: " + resource.uri + "]";
    }
  }
  // Checked after joining, because the content then serves as the error message.
  if (result.is_error) return tl::unexpected(ToolError::execution_failed(joined));
  return ToolOutput{"MCP: " + tool_name, std::move(joined), json::Value()};
}

NativeMcpToolWrapper::NativeMcpToolWrapper(std::shared_ptr<const brenvik_mcp::native::NativeClient> client,
                                           brenvik_mcp::protocol::McpTool tool, const std::string& server_name)
    : tool_(std::move(tool)), client_(std::move(client)) {
  if (auto info = client_->information(); info && info->is_object()) {
    if (const json::Value* instructions = info->find("instructions"); instructions && instructions->is_string()) {
      server_instructions_ = instructions->string();
    }
  }
  // The id keeps the full server name while server_ loses the prefix: "mcp__docs" with tool "find"
  // gives the id "mcp__docs_find" and the server "docs".
  id_ = server_name + "_" + tool_.name;
  server_ = server_of(server_name);

  json::Value base;
  if (tool_.input_schema && !tool_.input_schema->is_null()) {
    base = *tool_.input_schema;
  } else {
    // A tool without a schema is given an object with no properties, so that the keys below can
    // still be added.
    json::Object empty;
    empty.insert_or_assign("type", "object");
    empty.insert_or_assign("properties", json::Value(json::Object{}));
    base = json::Value(std::move(empty));
  }
  // Copied before the keys are added, so base_schema_ stays as the server sent it for the
  // metadata. A schema that is not an object gets no keys, and keys of the same name sent by the
  // server are overwritten.
  json::Value schema = base;
  if (json::Object* object = schema.if_object()) {
    object->insert_or_assign("x-mcp-server", server_);
    if (server_instructions_) object->insert_or_assign("x-mcp-server-instructions", *server_instructions_);
    object->insert_or_assign("x-mcp-tool-name", tool_.name);
  }
  base_schema_ = json::SharedValue(std::move(base));
  schema_ = json::SharedValue(std::move(schema));
}

std::string NativeMcpToolWrapper::description() const { return tool_.description.value_or("MCP tool"); }

json::Value NativeMcpToolWrapper::parameters_schema() const { return *schema_; }

std::optional<brenvik_tools_core::McpToolMetadata> NativeMcpToolWrapper::mcp_metadata() const {
  std::optional<std::string> title;
  if (catalog_entry_) {
    if (const json::Value* t = catalog_entry_->find("title"); t && t->is_string()) title = t->string();
  }
  return brenvik_tools_core::McpToolMetadata{server_, tool_.name, description(), server_instructions_,
                                             std::move(title), base_schema_};
}

brenvik_tools_core::tool::ToolResult NativeMcpToolWrapper::execute(json::Value args,
                                                                   const brenvik_tools_core::ToolContext& ctx) const {
  auto answer = client_->call_tool_with_cancel(tool_.name, args, ctx.abort);
  if (!answer) {
    // The token is consulted only after a failure, so an answer that arrived despite a
    // cancellation is still returned.
    if (ctx.abort.is_cancelled()) return tl::unexpected(ToolError::cancelled());
    return tl::unexpected(ToolError::execution_failed("MCP tool execution failed"));
  }
  return convert_result(tool_.name, *answer);
}

}  // namespace brenvik_tools::mcp
