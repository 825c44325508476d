#pragma once
// The parts of a node summary that need the node's payload, for the ledger,
// which keeps its summaries in a compact form of its own and makes the rest
// (short id, time text, copies of the ids) when they are asked for.

#include <cstdint>
#include <optional>
#include <string>

#include "memory_domain/dag/node.hpp"
#include "memory_domain/dag/payload.hpp"

namespace memory_domain::dag::summary::detail {

struct Described {
  std::string title;
  std::optional<std::string> conversation;
  std::uint64_t items = 0;
};

// The title, conversation and item count of `NodeSummary::of`.
Described describe(const payload::Payload& payload);
// `NodeSummary::bytes`: the length of the node's line, 0 when it cannot be written.
std::uint64_t line_bytes(const node::Node& node);

}  // namespace memory_domain::dag::summary::detail
