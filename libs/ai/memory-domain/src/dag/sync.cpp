#include "memory_domain/dag/sync.hpp"

#include <cstdint>
#include <functional>
#include <queue>
#include <string_view>
#include <tuple>

#include "id_hash.hpp"
#include "memory_domain/dag/fold.hpp"

namespace memory_domain::dag::sync {

namespace {

using integrity::DagIntegrityError;

using ReadyKey = std::tuple<std::int64_t, std::uint32_t, std::string_view, std::size_t>;

}  // namespace

tl::expected<std::vector<node::Node>, DagIntegrityError> canonical_order(std::vector<node::Node> nodes) {
  // 1. Index by id, in input order: entry e is the e-th distinct id, kept at
  // input position node_of[e].
  IdTable index(nodes.size());  // id text → entry
  std::vector<std::size_t> node_of;
  node_of.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (index.insert(nodes[i].id.text(), node_of.size())) {
      node_of.push_back(i);
      continue;
    }
    if (!(nodes[node_of[index.find(nodes[i].id.text())]] == nodes[i]))
      return tl::unexpected(DagIntegrityError::conflicting_content(nodes[i].id.text()));
  }
  const std::size_t count = node_of.size();
  const auto node_at = [&](std::size_t e) -> const node::Node& { return nodes[node_of[e]]; };

  // 2. Parent links, in entry order: each entry's children (once per naming)
  // in one flat list, entry e's from first_child[e] on. Nodes mostly follow
  // their parent, so the entry before is tried ahead of the table. Of the
  // nodes naming a parent not given, the one with the smallest id is
  // reported, with its first such parent.
  std::vector<std::size_t> waiting(count, 0);  // parent entries not yet placed, repeats included
  std::vector<std::size_t> parent_entries;      // per parent link, in entry order
  parent_entries.reserve(count);
  std::size_t orphan = IdTable::kNone;  // the entry so reported, with its parent's place
  std::size_t orphan_parent = 0;
  for (std::size_t e = 0; e < count; ++e) {
    const node::Node& n = node_at(e);
    for (std::size_t p = 0; p < n.parents.size(); ++p) {
      const std::string& parent = n.parents[p].text();
      std::size_t found = e > 0 && node_at(e - 1).id.text() == parent ? e - 1 : index.find(parent);
      if (found == IdTable::kNone) {
        if (orphan == IdTable::kNone || n.id.text() < node_at(orphan).id.text()) {
          orphan = e;
          orphan_parent = p;
        }
        break;
      }
      parent_entries.push_back(found);
    }
    waiting[e] = n.parents.size();
  }
  if (orphan != IdTable::kNone) {
    const node::Node& n = node_at(orphan);
    return tl::unexpected(DagIntegrityError::missing_reference(n.id.text(), DagIntegrityError::Reference::kParent,
                                                               n.parents[orphan_parent].text()));
  }
  std::vector<std::size_t> first_child(count + 1, 0);
  for (const std::size_t parent : parent_entries) ++first_child[parent + 1];
  for (std::size_t e = 0; e < count; ++e) first_child[e + 1] += first_child[e];
  std::vector<std::size_t> children(parent_entries.size());
  {
    std::vector<std::size_t> fill(first_child.begin(), first_child.end() - 1);
    std::size_t link = 0;
    for (std::size_t e = 0; e < count; ++e)
      for (std::size_t k = 0; k < waiting[e]; ++k) children[fill[parent_entries[link++]]++] = e;
  }

  // 3–4. Take the smallest ready node until none is left. Keys are distinct
  // (each names its entry), so the order in which nodes become ready does
  // not matter.
  const auto key = [&](std::size_t e) {
    const node::Node& n = node_at(e);
    return ReadyKey{n.time.micros, n.time.counter, n.id.text(), e};
  };
  std::priority_queue<ReadyKey, std::vector<ReadyKey>, std::greater<>> ready;
  for (std::size_t e = 0; e < count; ++e)
    if (waiting[e] == 0) ready.push(key(e));
  std::vector<std::size_t> order;
  order.reserve(count);
  while (!ready.empty()) {
    const std::size_t e = std::get<3>(ready.top());
    ready.pop();
    order.push_back(e);
    for (std::size_t c = first_child[e]; c < first_child[e + 1]; ++c)
      if (--waiting[children[c]] == 0) ready.push(key(children[c]));
  }

  // 5. What never became ready lies on a cycle or below one: the smallest
  // such id is reported, with its first parent.
  if (order.size() < count) {
    std::size_t stuck = IdTable::kNone;
    for (std::size_t e = 0; e < count; ++e)
      if (waiting[e] != 0 && (stuck == IdTable::kNone || node_at(e).id.text() < node_at(stuck).id.text())) stuck = e;
    const node::Node& n = node_at(stuck);
    return tl::unexpected(DagIntegrityError::missing_reference(n.id.text(), DagIntegrityError::Reference::kParent,
                                                               n.parents.front().text()));
  }

  // 6. The nodes are put in that order where they lie, the repeats after
  // them, then cut off: no second list to fill. The index's keys point
  // into the nodes, so they move only once it is gone. source[k] is the
  // place of the node that goes to place k; each cycle of that permutation
  // is followed once, through one node held aside.
  index = IdTable();
  std::vector<std::size_t> source(nodes.size());
  {
    std::vector<std::uint8_t> placed_from(nodes.size(), 0);  // 1: that place's node goes into the order
    for (std::size_t k = 0; k < count; ++k) {
      source[k] = node_of[order[k]];
      placed_from[source[k]] = 1;
    }
    std::size_t k = count;
    for (std::size_t i = 0; i < nodes.size(); ++i)
      if (!placed_from[i]) source[k++] = i;
  }
  for (std::size_t start = 0; start < nodes.size(); ++start) {
    if (source[start] == start || source[start] == nodes.size()) continue;
    node::Node held = std::move(nodes[start]);
    std::size_t at = start;
    while (source[at] != start) {
      const std::size_t from = source[at];
      nodes[at] = std::move(nodes[from]);
      source[at] = nodes.size();  // done
      at = from;
    }
    nodes[at] = std::move(held);
    source[at] = nodes.size();
  }
  nodes.erase(nodes.begin() + static_cast<std::ptrdiff_t>(count), nodes.end());
  auto checked = integrity::validate_nodes(nodes);
  if (!checked) return tl::unexpected(std::move(checked.error()));
  return nodes;
}

state::MemoryState merged_state(const std::vector<node::Node>& nodes) {
  state::MemoryState state;
  fold::catch_up(state, nodes);
  return state;
}

}  // namespace memory_domain::dag::sync
