/*
 * Holds the JSON tables for tool descriptions and tool answers, and the functions that read them.
 * A call result contains a list of content items; each item's "type" selects a text, image or
 * resource record, and a resource record nests a further one for the resource itself. The readers
 * return a codec error instead of a partly filled object.
 */
#include "brenvik_mcp/protocol.hpp"

#include <platform/json/codec.hpp>

namespace brenvik_mcp::protocol {

namespace json = platform::json;

// The codec finds these overloads by their Tag argument, so a nested type such as ResourceItem is
// resolved without being named by the reader.
const json::Record<McpTool>& describe(json::Tag<McpTool>);
const json::Record<ResourceContent>& describe(json::Tag<ResourceContent>);
const json::Record<TextContent>& describe(json::Tag<TextContent>);
const json::Record<ImageContent>& describe(json::Tag<ImageContent>);
const json::Record<ResourceItem>& describe(json::Tag<ResourceItem>);
const json::Union<ToolContent>& describe(json::Tag<ToolContent>);
const json::Record<ToolCallResult>& describe(json::Tag<ToolCallResult>);

// The JSON key is inputSchema while the member is input_schema; renaming the member leaves the
// wire form alone, but changing the string breaks it.
const json::Record<McpTool>& describe(json::Tag<McpTool>) {
  static const json::Record<McpTool> r{"McpTool",
                                       {
                                           json::field("name", &McpTool::name),
                                           json::field("description", &McpTool::description),
                                           json::field("inputSchema", &McpTool::input_schema),
                                       }};
  return r;
}

const json::Record<ResourceContent>& describe(json::Tag<ResourceContent>) {
  static const json::Record<ResourceContent> r{"ResourceContent",
                                               {
                                                   json::field("uri", &ResourceContent::uri),
                                                   json::field("mimeType", &ResourceContent::mime_type),
                                                   json::field("text", &ResourceContent::text),
                                                   json::field("blob", &ResourceContent::blob),
                                               }};
  return r;
}

const json::Record<TextContent>& describe(json::Tag<TextContent>) {
  static const json::Record<TextContent> r{json::struct_variant("ToolContent::Text"),
                                           {json::field("text", &TextContent::text)}};
  return r;
}

const json::Record<ImageContent>& describe(json::Tag<ImageContent>) {
  static const json::Record<ImageContent> r{json::struct_variant("ToolContent::Image"),
                                            {
                                                json::field("data", &ImageContent::data),
                                                json::field("mimeType", &ImageContent::mime_type),
                                            }};
  return r;
}

const json::Record<ResourceItem>& describe(json::Tag<ResourceItem>) {
  static const json::Record<ResourceItem> r{json::struct_variant("ToolContent::Resource"),
                                            {json::field("resource", &ResourceItem::resource)}};
  return r;
}

// Tags match the alternatives of ToolContent by position, so a new kind must be added at the same
// place in both. A tag outside the list fails the whole read: an item of type "audio" gives
// "unknown variant `audio`, expected one of `text`, `image`, `resource`", even when its neighbours
// are well formed.
const json::Union<ToolContent>& describe(json::Tag<ToolContent>) {
  static const json::Union<ToolContent> u{"ToolContent", json::internally_tagged("type"),
                                          {"text", "image", "resource"}};
  return u;
}

// Of the two keys, isError alone is marked defaulted, so an answer that leaves it out still reads.
const json::Record<ToolCallResult>& describe(json::Tag<ToolCallResult>) {
  static const json::Record<ToolCallResult> r{"ToolCallResult",
                                              {
                                                  json::field("content", &ToolCallResult::content),
                                                  json::field("isError", &ToolCallResult::is_error, json::defaulted),
                                              }};
  return r;
}

tl::expected<McpTool, json::Error> read_tool(const json::Value& entry) { return json::read_value<McpTool>(entry); }

// For a result already parsed out of its enclosing message; the text version below does the
// parsing as well.
tl::expected<ToolCallResult, json::Error> read_call_result(const json::Value& result) {
  return json::read_value<ToolCallResult>(result);
}

tl::expected<ToolCallResult, json::Error> read_call_result_text(std::string_view text) {
  return json::read_text<ToolCallResult>(text);
}

}  // namespace brenvik_mcp::protocol
