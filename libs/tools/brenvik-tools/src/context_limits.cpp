/*
 * Holds the names, the built-in values and the cutting rule of the context budgets. The defaults
 * form the starting set, each marked as a compiled default, and line_safe_prefix decides where a
 * text that is over its budget ends.
 */
#include "brenvik_tools/context_limits.hpp"

#include <brenvik_util/string.hpp>

namespace brenvik_tools::context_limits {

std::string_view kind_name(ContextLimitKind kind) {
  // There is no default branch, so compilers can warn when a new kind is left out. A value outside
  // the enumeration falls through to "unused".
  switch (kind) {
    case ContextLimitKind::Unused0: return "unused_0";
    case ContextLimitKind::Unused1: return "unused_1";
    case ContextLimitKind::SkillOutputBytes: return "skill_output_bytes";
    case ContextLimitKind::Unused3: return "unused_3";
    case ContextLimitKind::McpToolDescriptionBytes: return "mcp_tool_description_bytes";
    case ContextLimitKind::CapabilitySearchOutputBytes: return "capability_search_output_bytes";
    case ContextLimitKind::McpServerInstructionsBytes: return "mcp_server_instructions_bytes";
    case ContextLimitKind::McpSelectedSchemaBytes: return "mcp_selected_schema_bytes";
    case ContextLimitKind::Unused8: return "unused_8";
    case ContextLimitKind::Unused9: return "unused_9";
    case ContextLimitKind::VisionOutputBytes: return "vision_output_bytes";
  }
  return "unused";
}

std::string_view source_text(LimitSource source) {
  switch (source) {
    case LimitSource::CompiledDefault: return "compiled default";
    case LimitSource::GlobalSettings: return "global settings";
    case LimitSource::WorkspaceSettings: return "workspace settings";
    case LimitSource::CommandLine: return "command line";
  }
  return "compiled default";
}

std::string_view line_safe_prefix(std::string_view text, std::uint64_t max_bytes) {
  // Returning early covers text that fits exactly, so a complete last line without a line feed is
  // not dropped.
  if (max_bytes >= text.size()) return text;
  const std::string_view prefix = brenvik_util::string::truncate_to_char_boundary(text, max_bytes);
  const std::size_t last_line_feed = prefix.rfind('\n');
  if (last_line_feed == std::string_view::npos) return prefix;
  // The line feed itself is kept. For "ab\ncdef" and 5 bytes the prefix is "ab\ncd" and the result
  // "ab\n". Without a line feed, as in "abcdef" with 4 bytes, the result is "abcd", so one long
  // line is not lost entirely.
  return prefix.substr(0, last_line_feed + 1);
}

ContextLimits ContextLimits::defaults() {
  // Matched to the settings by position, so the order matters. A missing number at the end would
  // still compile and give a budget of 0.
  constexpr std::uint64_t kDefaults[kKindCount] = {1024, 16384, 20480, 1048576, 1024, 16384,
                                                   2048, 65536, 65536, 131072, 20480};
  ContextLimits limits;
  for (std::size_t i = 0; i < kKindCount; ++i) limits.settings_[i] = LimitSetting{false, kDefaults[i], LimitSource::CompiledDefault};
  return limits;
}

}  // namespace brenvik_tools::context_limits
