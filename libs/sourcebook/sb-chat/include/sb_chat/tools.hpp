#pragma once
// The six reading tools a model uses after the opening text: open a wiki
// page, list an area or domain, search the wiki, read numbered passages,
// search the raw sources and read the passages around one. They share the
// chat context's numbering.
//
// `run_tool` never fails: every problem is answered in its text. It reaches
// the stores synchronously and may block (run it on the blocking pool).

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/json/value.hpp>
#include <sb_llm/llm.hpp>

#include "sb_chat/context.hpp"

namespace sb_chat::tools {

// How many passage numbers one read_passages call renders.
inline constexpr std::size_t kReadLimit = 4;

// {"type":"object","properties":…,"required":[…],"additionalProperties":false}.
platform::json::Value object(platform::json::Object properties, const std::vector<std::string>& required);

// The six definitions, in their fixed order (built once per process).
std::vector<sb_llm::ToolSpec> tools();

// The result text for the model and the label of what was done.
struct Ran {
  std::string text;
  std::string label;
};
Ran run_tool(std::string_view name, const platform::json::Value& args, context::Context& context);

}  // namespace sb_chat::tools
