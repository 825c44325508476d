#include "memory_domain/dag/sync.hpp"

#include <algorithm>
#include <functional>
#include <queue>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "memory_domain/dag/fold.hpp"

namespace memory_domain::dag::sync {

namespace {

using integrity::DagIntegrityError;

// Everything ordering keeps per distinct node.
struct Entry {
  std::size_t node = 0;         // position in the taken-over input
  std::size_t waiting = 0;      // parent entries not yet placed, repeats included
  std::vector<std::size_t> children;  // entries that name this one, once per naming
};

using ReadyKey = std::tuple<std::int64_t, std::uint32_t, std::string_view, std::size_t>;

}  // namespace

tl::expected<std::vector<node::Node>, DagIntegrityError> canonical_order(std::vector<node::Node> nodes) {
  // 1. Index by id, in input order.
  std::unordered_map<std::string_view, std::size_t> index;  // id text → entry
  index.reserve(nodes.size());
  std::vector<Entry> entries;
  entries.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const auto [at, inserted] = index.try_emplace(nodes[i].id.text(), entries.size());
    if (inserted) {
      entries.push_back({i, 0, {}});
      continue;
    }
    if (!(nodes[entries[at->second].node] == nodes[i]))
      return tl::unexpected(DagIntegrityError::conflicting_content(nodes[i].id.text()));
  }
  // The entries in ascending id order.
  std::vector<std::size_t> by_id(entries.size());
  for (std::size_t e = 0; e < by_id.size(); ++e) by_id[e] = e;
  const auto id_of = [&](std::size_t e) -> std::string_view { return nodes[entries[e].node].id.text(); };
  std::sort(by_id.begin(), by_id.end(), [&](std::size_t x, std::size_t y) { return id_of(x) < id_of(y); });

  // 2. Parent links, in ascending id order.
  for (const std::size_t e : by_id) {
    const node::Node& n = nodes[entries[e].node];
    for (const node::NodeId& parent : n.parents) {
      const auto found = index.find(parent.text());
      if (found == index.end())
        return tl::unexpected(DagIntegrityError::missing_reference(
            n.id.text(), DagIntegrityError::Reference::kParent, parent.text()));
      entries[found->second].children.push_back(e);
    }
    entries[e].waiting = n.parents.size();
  }

  // 3–4. Take the smallest ready node until none is left.
  const auto key = [&](std::size_t e) {
    const node::Node& n = nodes[entries[e].node];
    return ReadyKey{n.time.micros, n.time.counter, n.id.text(), e};
  };
  // A heap with the smallest key on top (keys are distinct: each names its entry).
  std::priority_queue<ReadyKey, std::vector<ReadyKey>, std::greater<>> ready;
  for (const std::size_t e : by_id)
    if (entries[e].waiting == 0) ready.push(key(e));
  std::vector<std::size_t> order;
  order.reserve(entries.size());
  while (!ready.empty()) {
    const std::size_t e = std::get<3>(ready.top());
    ready.pop();
    order.push_back(e);
    for (const std::size_t child : entries[e].children)
      if (--entries[child].waiting == 0) ready.push(key(child));
  }

  // 5. What never became ready lies on a cycle or below one.
  if (order.size() < entries.size()) {
    for (const std::size_t e : by_id) {
      if (entries[e].waiting == 0) continue;
      const node::Node& n = nodes[entries[e].node];
      return tl::unexpected(DagIntegrityError::missing_reference(
          n.id.text(), DagIntegrityError::Reference::kParent, n.parents.front().text()));
    }
  }

  // 6. The ordered list must be a sound ledger. The index's keys point into
  // the nodes, so they move only once it is no longer used.
  std::vector<node::Node> out;
  out.reserve(order.size());
  index = {};
  for (const std::size_t e : order) out.push_back(std::move(nodes[entries[e].node]));
  if (auto checked = integrity::validate_nodes(out); !checked) return tl::unexpected(std::move(checked.error()));
  return out;
}

state::MemoryState merged_state(const std::vector<node::Node>& nodes) {
  state::MemoryState state;
  fold::catch_up(state, nodes);
  return state;
}

}  // namespace memory_domain::dag::sync
