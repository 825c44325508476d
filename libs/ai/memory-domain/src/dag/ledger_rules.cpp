#include "ledger_rules.hpp"

#include "id_hash.hpp"

#include "memory_domain/dag/attempt_rules.hpp"

#include <string_view>

namespace memory_domain::dag::ledger_rules {

Check attempt_parents(const payload::Payload& payload, const std::vector<node::NodeId>& parents) {
  return attempt::validate_parents(payload, parents);
}
Check attempt_rules(const state::MemoryState& state, const payload::Payload& payload, const fold::Index* index) {
  return attempt::validate(state, payload, index);
}

Check finite_numbers(const payload::Payload& payload) {
  // The writer turns a non-finite float into null and the reader refuses
  // null where a number belongs, so a payload that does not read back from
  // its own text holds one (the validators before this keep out every other
  // way of failing to read back).
  auto text = payload::write_text(payload);
  if (!text) return tl::unexpected(text.error().message());
  if (!payload::read_text(*text)) return tl::unexpected(std::string("Memory change holds a number that is not finite"));
  return {};
}

std::vector<node::NodeId> heads_of(const std::vector<node::Node>& nodes) {
  IdTable named(nodes.size());
  for (const node::Node& n : nodes)
    for (const node::NodeId& parent : n.parents) named.insert(parent.text(), 0);
  std::vector<node::NodeId> heads;
  for (const node::Node& n : nodes)
    if (!named.contains(n.id.text())) heads.push_back(n.id);
  return heads;
}

}  // namespace memory_domain::dag::ledger_rules
