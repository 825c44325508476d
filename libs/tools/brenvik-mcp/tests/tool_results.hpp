#pragma once

#include <string>
#include <string_view>
#include <variant>

#include <brenvik_mcp/protocol.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>

namespace mcp_test {

// The text items of a tool result, joined.
inline std::string text_of(const brenvik_mcp::protocol::ToolCallResult& result) {
  std::string out;
  for (const auto& item : result.content) {
    if (const auto* t = std::get_if<brenvik_mcp::protocol::TextContent>(&item)) out += t->text;
  }
  return out;
}

// Tool arguments from JSON text the test knows is valid.
inline platform::json::Value args(std::string_view text) { return *platform::json::parse(text); }

}  // namespace mcp_test
