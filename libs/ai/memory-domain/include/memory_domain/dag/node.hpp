#pragma once
// One ledger node: a payload with its parents (the heads it was made on), its
// author, its clock stamp, its schema level and its provenance, addressed by
// the hash of everything but its id.
//
// Line form (one line of the ledger file), keys in this order:
//   {"id","format","parents","author","time","schema","derived_from","payload"}
// "derived_from" is left out when empty and reads as [] when missing; the rest
// are required. format and schema are u16, time {"micros":i64,"counter":u32}.
// Ids are read as plain text; `verify` is what checks them.
//
// Hashed text (BLAKE3 of its bytes; the line is never hashed):
//   schema 1:  compact {"format","parents","author","time","schema",
//              "derived_from","payload"} in that order, "derived_from" always
//              present, the payload's keys in their declared order;
//   schema >1: the same seven members as a Value written as canonical JSON
//              (every object's keys sorted byte-wise).
// FORMAT.md gives both with examples. Plain values; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec.hpp>
#include <tl/expected.hpp>

#include "memory_domain/dag/node_id.hpp"
#include "memory_domain/dag/payload.hpp"

namespace memory_domain::dag::node {

struct Node {
  NodeId id;
  std::uint16_t format = 1;
  std::vector<NodeId> parents;
  std::string author;
  Hlc time;
  std::uint16_t schema = 1;
  std::vector<NodeId> derived_from;  // provenance: the nodes this one was derived from
  payload::Payload payload;

  // A node of format 1 at the payload's schema level, its id made from its
  // content hash.
  static Node create(std::vector<NodeId> parents, std::string_view author, Hlc time,
                     std::vector<NodeId> derived_from, payload::Payload payload);

  // The text that is hashed, chosen by `schema` (never reads `id`). Should the
  // payload not write (a path that is not UTF-8), "" at schema 1 and "null"
  // above.
  std::string hashed_text() const;
  // The same text in `out` (replacing what it held), so that a caller
  // hashing many nodes reuses one buffer.
  void write_hashed_text(std::string& out) const;
  // BLAKE3 of `hashed_text`.
  std::array<std::uint8_t, 32> content_hash() const;
  // Whether `id` is a well-formed id of this content hash; false for any
  // malformed id.
  bool verify() const;

  // All eight members: this is what tells a repeated node from a conflicting
  // one with the same id.
  friend bool operator==(const Node&, const Node&) = default;
};

// The node's line, compact, without a line break. Fails only when the
// payload holds a path that is not UTF-8.
tl::expected<std::string, json::Error> write_line(const Node& node);
// A node from its line (nesting up to state::kReadDepth, for "base" nodes
// that carry a whole state). The error is the reader's, with its member and
// position; no node on failure.
tl::expected<Node, json::Error> read_line(std::string_view line);

const json::Record<Node, json::kWritesCanFail>& describe(json::Tag<Node>);

}  // namespace memory_domain::dag::node
