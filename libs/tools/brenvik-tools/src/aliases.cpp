/*
 * Builds an alias from the sanitised server and tool names, cuts it to 64 bytes and adds a number
 * until it is neither reserved nor taken. Each alias is recorded twice, under its pair and under
 * its own text, so a repeated pair gets its first answer back and a new pair sees what is in use.
 * Once the authority is poisoned, naming and reserving both fail from then on, as nothing clears
 * the flag.
 */
#include "brenvik_tools/registry/aliases.hpp"

#include <functional>

namespace brenvik_tools::registry::aliases {

using brenvik_tools_core::ToolError;

namespace {

ToolError unavailable() { return ToolError::execution_failed("MCP alias authority unavailable"); }

}  // namespace

std::string sanitize(std::string_view part, std::string_view empty) {
  if (part.empty()) return std::string(empty);
  std::string out(part);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::size_t McpAliasAuthority::PairHash::operator()(const std::pair<std::string, std::string>& p) const noexcept {
  const std::size_t a = std::hash<std::string>{}(p.first);
  const std::size_t b = std::hash<std::string>{}(p.second);
  return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
}

tl::expected<std::string, ToolError> McpAliasAuthority::name(std::string_view server, std::string_view tool) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return tl::unexpected(unavailable());
  std::pair<std::string, std::string> identity(server, tool);
  // Looked up before the limit is tested, so pairs named earlier still get their alias once the
  // table is full.
  if (auto it = reservations_.by_identity.find(identity); it != reservations_.by_identity.end()) return it->second;
  if (reservations_.by_identity.size() >= kMaxNamedTools) {
    return tl::unexpected(ToolError::validation("McpToolNameLimitExceeded"));
  }
  // Sanitising can merge names: tools "a.b" and "a_b" of server "s" both give "mcp_s_a_b", so the
  // one named second becomes "mcp_s_a_b_2".
  const std::string base = "mcp_" + sanitize(server, "server") + "_" + sanitize(tool, "tool");
  const auto taken = [&](const std::string& candidate) {
    return reservations_.reserved.contains(candidate) || reservations_.by_alias.contains(candidate);
  };
  std::string candidate = base.substr(0, kMaxAliasBytes);
  for (std::size_t n = 2; taken(candidate); ++n) {
    const std::string suffix = "_" + std::to_string(n);
    // The suffix takes its room from the base: a 70-byte base gives its first 62 bytes plus "_2",
    // again 64.
    candidate = base.substr(0, kMaxAliasBytes - suffix.size()) + suffix;
  }
  try {
    reservations_.by_alias.emplace(candidate, std::string(server));
    reservations_.by_identity.emplace(std::move(identity), candidate);
  } catch (...) {
    // A half-recorded alias would break the one-pair-per-alias rule.
    poisoned_ = true;
    return tl::unexpected(unavailable());
  }
  return candidate;
}

bool McpAliasAuthority::matches_server(std::string_view alias, std::string_view server) {
  const std::string prefix = "mcp_" + sanitize(server, "server") + "_";
  // A match is only a possibility: "mcp_a_b_c" matches server "a" as well as server "a_b".
  return alias.size() > prefix.size() && alias.starts_with(prefix);
}

tl::expected<void, ToolError> McpAliasAuthority::reserve_builtins(const std::vector<std::string>& ids) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return tl::unexpected(unavailable());
  if (!reservations_.by_alias.empty()) {
    for (const std::string& id : ids) {
      if (reservations_.by_alias.contains(id)) {
        return tl::unexpected(ToolError::validation("Builtin collides with an assigned MCP alias"));
      }
    }
  }
  reservations_.reserved.insert(ids.begin(), ids.end());
  return {};
}

void McpAliasAuthority::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
}

}  // namespace brenvik_tools::registry::aliases
