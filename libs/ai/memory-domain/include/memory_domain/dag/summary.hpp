#pragma once
// One ledger node described for the change history: ids, time, author, links,
// the payload's kind, a one-line title and a few counts. Made from the node
// alone, never from the memory state. Plain values; any thread.
//
// JSON, keys in this order: {"index","id","short","time","author","parents",
// "derived_from","kind","title","conversation","items","bytes"}; all always
// written and required except "conversation", left out when absent and read
// as absent when missing or null. "kind" must be one of the 29 payload tags.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec.hpp>

#include "memory_domain/dag/node.hpp"

namespace memory_domain::dag::summary {

struct NodeSummary {
  std::uint64_t index = 0;  // position in the ledger, from 0
  std::string id;
  std::string short_id;  // the id's 11-character form, or the id when malformed
  std::string time;      // the stamp's time as the memory's time text; no counter
  std::string author;
  std::vector<node::NodeId> parents;
  std::vector<node::NodeId> derived_from;
  std::string_view kind;  // the payload's tag
  std::string title;
  std::optional<std::string> conversation;
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;  // length of the node's line; 0 when it cannot be written

  static NodeSummary of(const node::Node& node, std::uint64_t index);

  friend bool operator==(const NodeSummary&, const NodeSummary&) = default;
};

// `text` made one line (single spaces, trimmed); beyond `max` characters
// (Unicode scalar values) its first `max` characters and "…".
std::string clip(std::string_view text, std::size_t max);

}  // namespace memory_domain::dag::summary

template <>
struct platform::json::Codec<memory_domain::dag::summary::NodeSummary> {
  static bool read(memory_domain::dag::summary::NodeSummary& out, Node in, ReadContext& cx);
  static bool write(const memory_domain::dag::summary::NodeSummary& in, Sink& out);
};
