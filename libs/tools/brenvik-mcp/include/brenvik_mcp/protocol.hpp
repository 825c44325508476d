#pragma once
// The system's readings of MCP records: a catalog entry (`McpTool`) and a
// tool answer (`ToolCallResult` with its `ToolContent` items). Read only;
// unknown keys are skipped, a key given twice is refused.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include <platform/json/codec_fwd.hpp>
#include <platform/json/error.hpp>
#include <platform/json/value.hpp>

namespace brenvik_mcp::protocol {

struct McpTool {
  std::string name;
  std::optional<std::string> description;
  std::optional<platform::json::Value> input_schema;  // absent or null: none
};

struct ResourceContent {
  std::string uri;
  std::optional<std::string> mime_type;
  std::optional<std::string> text;
  std::optional<std::string> blob;
};

struct TextContent {
  std::string text;
};
struct ImageContent {
  std::string data;  // the Base64 text as sent
  std::string mime_type;
};
struct ResourceItem {
  ResourceContent resource;
};

// Tagged by "type": "text", "image" or "resource"; any other tag fails.
using ToolContent = std::variant<TextContent, ImageContent, ResourceItem>;

struct ToolCallResult {
  std::vector<ToolContent> content;
  bool is_error = false;
};

tl::expected<McpTool, platform::json::Error> read_tool(const platform::json::Value& entry);
tl::expected<ToolCallResult, platform::json::Error> read_call_result(const platform::json::Value& result);
tl::expected<ToolCallResult, platform::json::Error> read_call_result_text(std::string_view text);

}  // namespace brenvik_mcp::protocol
