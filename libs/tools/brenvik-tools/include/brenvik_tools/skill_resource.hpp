#pragma once
// Tells the verified skill reader apart from any other tool, an MCP tool of
// the same name included.

#include <brenvik_tools_core/tool.hpp>

namespace brenvik_tools::skill_resource {

// True when, checked in this order: the id is exactly "skill", the tool says
// it has the verified skill reader, and it carries no MCP metadata.
bool verified(const brenvik_tools_core::Tool& tool);

}  // namespace brenvik_tools::skill_resource
