#include "memory_domain/dag/sync.hpp"

#include <algorithm>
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

// The first eight bytes of `text` as a big-endian number (zeros past its
// end): ordering by it, then by the whole text, is ordering by the bytes.
std::uint64_t prefix_key(std::string_view text) {
  std::uint64_t key = 0;
  for (std::size_t i = 0; i < 8; ++i)
    key = (key << 8) | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  return key;
}

struct SortedId {
  std::uint64_t prefix;
  std::string_view id;
  std::size_t entry;
  bool operator<(const SortedId& other) const {
    if (prefix != other.prefix) return prefix < other.prefix;
    return id < other.id;
  }
};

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
  // The entries in ascending id order; the ids sit beside their entries so
  // the sort compares without reaching into the nodes.
  std::vector<SortedId> sorted(count);
  for (std::size_t e = 0; e < count; ++e) {
    const std::string_view id = nodes[node_of[e]].id.text();
    sorted[e] = {prefix_key(id), id, e};
  }
  std::sort(sorted.begin(), sorted.end());

  // 2. Parent links, in ascending id order: each entry's children (once per
  // naming) in one flat list, entry e's from first_child[e] on.
  std::vector<std::size_t> waiting(count, 0);  // parent entries not yet placed, repeats included
  std::vector<std::size_t> parent_entries;      // per parent link, in visiting order
  parent_entries.reserve(count);
  for (const SortedId& sorted_id : sorted) {
    const std::size_t e = sorted_id.entry;
    const node::Node& n = nodes[node_of[e]];
    for (const node::NodeId& parent : n.parents) {
      const std::size_t found = index.find(parent.text());
      if (found == IdTable::kNone)
        return tl::unexpected(DagIntegrityError::missing_reference(
            n.id.text(), DagIntegrityError::Reference::kParent, parent.text()));
      parent_entries.push_back(found);
    }
    waiting[e] = n.parents.size();
  }
  std::vector<std::size_t> first_child(count + 1, 0);
  for (const std::size_t parent : parent_entries) ++first_child[parent + 1];
  for (std::size_t e = 0; e < count; ++e) first_child[e + 1] += first_child[e];
  std::vector<std::size_t> children(parent_entries.size());
  {
    std::vector<std::size_t> fill(first_child.begin(), first_child.end() - 1);
    std::size_t link = 0;
    for (const SortedId& sorted_id : sorted)
      for (std::size_t k = 0; k < waiting[sorted_id.entry]; ++k)
        children[fill[parent_entries[link++]]++] = sorted_id.entry;
  }

  // 3–4. Take the smallest ready node until none is left.
  const auto key = [&](std::size_t e) {
    const node::Node& n = nodes[node_of[e]];
    return ReadyKey{n.time.micros, n.time.counter, n.id.text(), e};
  };
  // A heap with the smallest key on top (keys are distinct: each names its entry).
  std::priority_queue<ReadyKey, std::vector<ReadyKey>, std::greater<>> ready;
  for (const SortedId& sorted_id : sorted)
    if (waiting[sorted_id.entry] == 0) ready.push(key(sorted_id.entry));
  std::vector<std::size_t> order;
  order.reserve(count);
  while (!ready.empty()) {
    const std::size_t e = std::get<3>(ready.top());
    ready.pop();
    order.push_back(e);
    for (std::size_t c = first_child[e]; c < first_child[e + 1]; ++c)
      if (--waiting[children[c]] == 0) ready.push(key(children[c]));
  }

  // 5. What never became ready lies on a cycle or below one.
  if (order.size() < count) {
    for (const SortedId& sorted_id : sorted) {
      if (waiting[sorted_id.entry] == 0) continue;
      const node::Node& n = nodes[node_of[sorted_id.entry]];
      return tl::unexpected(DagIntegrityError::missing_reference(
          n.id.text(), DagIntegrityError::Reference::kParent, n.parents.front().text()));
    }
  }

  // 6. The ordered list must be a sound ledger. The index's keys and the
  // sorted ids point into the nodes, so they move only once neither is used.
  std::vector<node::Node> out;
  out.reserve(order.size());
  index = IdTable();
  sorted = {};
  for (const std::size_t e : order) out.push_back(std::move(nodes[node_of[e]]));
  if (auto checked = integrity::validate_nodes(out); !checked) return tl::unexpected(std::move(checked.error()));
  return out;
}

state::MemoryState merged_state(const std::vector<node::Node>& nodes) {
  state::MemoryState state;
  fold::catch_up(state, nodes);
  return state;
}

}  // namespace memory_domain::dag::sync
