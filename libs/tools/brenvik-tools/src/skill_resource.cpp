/*
 * Accepts a tool as the skill reader only when its id, its reader flag and the absence of MCP
 * metadata all agree.
 */
#include "brenvik_tools/skill_resource.hpp"

namespace brenvik_tools::skill_resource {

bool verified(const brenvik_tools_core::Tool& tool) {
  return tool.id() == "skill" && tool.has_verified_skill_reader() && !tool.mcp_metadata().has_value();
}

}  // namespace brenvik_tools::skill_resource
