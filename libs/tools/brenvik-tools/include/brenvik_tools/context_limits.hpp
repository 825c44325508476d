#pragma once
// Byte budgets for what tools put in front of the model: descriptions,
// schemas, server instructions and results. Budgets count UTF-8 bytes; a cut
// never splits a character and ends at a line end where one fits.

#include <array>
#include <cstdint>
#include <string_view>

namespace brenvik_tools::context_limits {

// The emergency context ceiling: 64 MiB. A setting that is off, or at or above
// this, is worth exactly this.
inline constexpr std::uint64_t kEmergencyCeiling = 67'108'864;

// The kinds in their fixed order. Kinds 0, 1, 3, 8 and 9 are read by nothing
// and keep their defaults.
enum class ContextLimitKind : std::uint8_t {
  Unused0,                      // 1024
  Unused1,                      // 16384
  SkillOutputBytes,             // 20480
  Unused3,                      // 1048576
  McpToolDescriptionBytes,      // 1024
  CapabilitySearchOutputBytes,  // 16384
  McpServerInstructionsBytes,   // 2048
  McpSelectedSchemaBytes,       // 65536
  Unused8,                      // 65536
  Unused9,                      // 131072
  VisionOutputBytes,            // 20480
};
inline constexpr std::size_t kKindCount = 11;

// "skill_output_bytes", "mcp_server_instructions_bytes", …; "unused_0" and so
// on for the kinds nothing reads.
std::string_view kind_name(ContextLimitKind kind);

enum class LimitSource : std::uint8_t { CompiledDefault, GlobalSettings, WorkspaceSettings, CommandLine };

// "compiled default", "global settings", "workspace settings", "command line"
std::string_view source_text(LimitSource source);

struct LimitSetting {
  bool off = false;
  std::uint64_t bytes = 0;
  LimitSource source = LimitSource::CompiledDefault;

  std::uint64_t effective_bytes() const { return off || bytes >= kEmergencyCeiling ? kEmergencyCeiling : bytes; }
  friend bool operator==(const LimitSetting&, const LimitSetting&) = default;
};

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary, cut further after its last line feed when it holds one. The whole
// text when it fits.
std::string_view line_safe_prefix(std::string_view text, std::uint64_t max_bytes);

// One setting per kind; always all eleven.
class ContextLimits {
 public:
  // The compiled defaults.
  static ContextLimits defaults();

  const LimitSetting& get(ContextLimitKind kind) const { return settings_[static_cast<std::size_t>(kind)]; }
  void set(ContextLimitKind kind, LimitSetting setting) { settings_[static_cast<std::size_t>(kind)] = setting; }
  std::uint64_t effective_bytes(ContextLimitKind kind) const { return get(kind).effective_bytes(); }
  // `line_safe_prefix` of `text` with the kind's effective bytes.
  std::string_view text(ContextLimitKind kind, std::string_view text) const {
    return line_safe_prefix(text, effective_bytes(kind));
  }

  friend bool operator==(const ContextLimits&, const ContextLimits&) = default;

 private:
  ContextLimits() = default;
  std::array<LimitSetting, kKindCount> settings_{};
};

}  // namespace brenvik_tools::context_limits
