#pragma once
// `McpAliasAuthority`: the one source of model-facing names for the MCP tools
// of a session. Names have the form "mcp_" + server + "_" + tool, at most 64
// bytes of ASCII letters, digits, '-' and '_'; they never equal a name the
// registry reserved for its built-in tools, and a (server, tool) pair keeps its
// name for the authority's life. At most 65 536 pairs are named.
//
// Shared by the registry, every source of a session and their background work;
// every access goes through the authority's mutex, which is held only for the
// lookups and insertions, never while calling out.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_tools_core/error.hpp>

namespace brenvik_tools::registry::aliases {

inline constexpr std::size_t kMaxAliasBytes = 64;
inline constexpr std::size_t kMaxNamedTools = 65536;

// Each byte kept when it is an ASCII letter, digit or '-', else '_'; `empty`
// for an empty text.
std::string sanitize(std::string_view part, std::string_view empty);

class McpAliasAuthority {
 public:
  // The alias of one MCP tool: the same one every time for the same pair.
  tl::expected<std::string, brenvik_tools_core::ToolError> name(std::string_view server, std::string_view tool);

  // Whether `alias` is a name this authority could form for `server`: it
  // starts with "mcp_" + sanitised server + "_" and is longer than that.
  static bool matches_server(std::string_view alias, std::string_view server);

  // Reserves the registry's built-in ids so that aliases avoid them. Refused,
  // with nothing reserved, when an alias already handed out equals one of them.
  tl::expected<void, brenvik_tools_core::ToolError> reserve_builtins(const std::vector<std::string>& ids);

  // Marks the authority unusable, as a holder that failed midway leaves it.
  void poison();

 private:
  struct PairHash {
    std::size_t operator()(const std::pair<std::string, std::string>& p) const noexcept;
  };
  struct Reservations {
    std::unordered_map<std::pair<std::string, std::string>, std::string, PairHash> by_identity;
    std::unordered_map<std::string, std::string> by_alias;  // alias -> server
    std::unordered_set<std::string> reserved;
  };

  std::mutex mutex_;
  // Guarded by mutex_.
  bool poisoned_ = false;
  Reservations reservations_;
};

}  // namespace brenvik_tools::registry::aliases
