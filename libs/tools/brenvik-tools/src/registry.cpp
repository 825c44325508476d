/*
 * Keeps tools by id, hands out their definitions in a fixed order, and records the sources that
 * provide tools along with the ids each one owns. An id in the map that no source owns counts as
 * built in. Attaching sources first checks that no id has two owners, then brings the sources that
 * use aliases onto one shared authority, and records the new sources only when both steps succeed.
 * Attaching adds nothing to the tool map itself.
 */
#include "brenvik_tools/registry.hpp"

#include <algorithm>
#include <cstdint>
#include <set>

namespace brenvik_tools::registry {

using brenvik_tools_core::Tool;
using brenvik_tools_core::ToolError;

// The id is read before the pointer is moved away. A second tool with the same id replaces the
// first.
void ToolRegistry::register_tool(std::shared_ptr<Tool> tool) {
  std::string id = tool->id();
  tools_.insert_or_assign(std::move(id), std::move(tool));
}

std::shared_ptr<Tool> ToolRegistry::get(std::string_view name) const {
  const auto it = tools_.find(std::string(name));
  return it == tools_.end() ? nullptr : it->second;
}

// The map has no order of its own, so without the sort the same tools could be listed differently
// from one registry to the next.
std::vector<brenvik_message::inference::ToolDefinition> ToolRegistry::definitions() const {
  std::vector<brenvik_message::inference::ToolDefinition> out;
  out.reserve(tools_.size());
  for (const auto& [id, tool] : tools_) out.push_back({tool->id(), tool->description(), tool->shared_parameters_schema()});
  // A stable sort by name (std::string compares bytes as unsigned values):
  // positions sorted by name then position, and the definitions moved into
  // that order in place, so no second list of definitions is made.
  std::vector<std::uint32_t> order(out.size());
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::sort is not stable, so equal names are settled by position.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = out[a].name.compare(out[b].name);
    return c < 0 || (c == 0 && a < b);
  });
  // Slot i takes the definition at order[i]; each cycle of the permutation
  // is followed once.
  for (std::uint32_t i = 0; i < order.size(); ++i) {
    // Names c, a, b give the order 1, 2, 0. From slot 0, c is held, a moves to slot 0, b to slot
    // 1, and c lands in slot 2 where the cycle closes. Each filled slot gets its own index in
    // order, so the later rounds skip it here.
    if (order[i] == i) continue;
    brenvik_message::inference::ToolDefinition held = std::move(out[i]);
    std::uint32_t slot = i;
    while (order[slot] != i) {
      const std::uint32_t from = order[slot];
      out[slot] = std::move(out[from]);
      order[slot] = slot;
      slot = from;
    }
    out[slot] = std::move(held);
    order[slot] = slot;
  }
  return out;
}

// False both for built-in ids and for ids nobody knows.
bool ToolRegistry::source_owns(std::string_view id) const {
  const std::string key(id);
  return std::any_of(sources_.begin(), sources_.end(),
                     [&](const live::LiveSource& s) { return s.binding.owned.contains(key); });
}

std::vector<live::ToolDiscovery> ToolRegistry::discovery_sources() const {
  std::vector<live::ToolDiscovery> out;
  for (const live::LiveSource& s : sources_) {
    if (s.binding.source->discovery_server()) out.emplace_back(s);
  }
  return out;
}

tl::expected<void, ToolError> ToolRegistry::attach_sources(std::vector<live::ToolSourceBinding> bindings,
                                                           std::vector<std::string> selected,
                                                           std::vector<std::string> excluded,
                                                           const context_limits::ContextLimits& limits) {
  // Starts with the ids already attached, so a new binding is checked against those as well as
  // against the other new ones.
  std::set<std::string> ids;
  for (const live::LiveSource& s : sources_) ids.insert(s.binding.owned.begin(), s.binding.owned.end());
  for (const live::ToolSourceBinding& b : bindings) {
    for (const std::string& id : b.owned) {
      if (!ids.insert(id).second) return tl::unexpected(ToolError::validation("Tool sources have overlapping ownership"));
    }
  }
  // The bindings are passed along because they are not in sources_ yet. On failure sources_ stays
  // as it was.
  if (auto bound = bind_source_aliases(bindings); !bound) return bound;
  for (live::ToolSourceBinding& b : bindings) sources_.push_back({selected, excluded, std::move(b), limits});
  return {};
}

// Also run by refresh with an empty list, to bind the attached sources again. Every source must be
// non-null, as each is called here.
tl::expected<void, ToolError> ToolRegistry::bind_source_aliases(const std::vector<live::ToolSourceBinding>& bindings) {
  std::vector<std::shared_ptr<live::ToolSource>> all;
  all.reserve(sources_.size() + bindings.size());
  for (const live::LiveSource& s : sources_) all.push_back(s.binding.source);
  for (const live::ToolSourceBinding& b : bindings) all.push_back(b.source);
  if (std::none_of(all.begin(), all.end(), [](const auto& s) { return s->uses_source_aliases(); })) return {};

  std::vector<std::shared_ptr<aliases::McpAliasAuthority>> gathered;
  for (const auto& s : all) {
    if (auto held = s->alias_authority()) gathered.push_back(std::move(held));
  }
  // The registry's own authority comes first, then the first one a source already holds, then a
  // new one. A source holding another object fails the call before any source is given the chosen
  // one.
  std::shared_ptr<aliases::McpAliasAuthority> chosen = alias_authority_;
  if (!chosen && !gathered.empty()) chosen = gathered.front();
  if (!chosen) chosen = std::make_shared<aliases::McpAliasAuthority>();
  // Authorities are the same when they are the same object.
  for (const auto& held : gathered) {
    if (held != chosen) return tl::unexpected(ToolError::validation("MCP sources have different session alias authorities"));
  }

  // Includes the ids of the incoming bindings, so that a tool about to be owned is not reserved as
  // built in.
  std::set<std::string> owned;
  for (const live::LiveSource& s : sources_) owned.insert(s.binding.owned.begin(), s.binding.owned.end());
  for (const live::ToolSourceBinding& b : bindings) owned.insert(b.owned.begin(), b.owned.end());
  std::vector<std::string> builtins;
  for (const auto& [id, tool] : tools_) {
    if (!owned.contains(id)) builtins.push_back(id);
  }
  if (auto reserved = chosen->reserve_builtins(builtins); !reserved) return reserved;

  // Called with no lock held: a source may take its own locks or call back.
  for (const auto& s : all) {
    if (!s->uses_source_aliases()) continue;
    if (auto set = s->set_alias_authority(chosen); !set) return set;
  }
  // Stored only after each source that uses aliases has accepted it.
  alias_authority_ = std::move(chosen);
  return {};
}

}  // namespace brenvik_tools::registry
