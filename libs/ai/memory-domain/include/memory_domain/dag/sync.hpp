#pragma once
// One order of nodes gathered from several devices, the same on every
// device: repeats dropped, every node after all of its parents, and among
// the nodes that could come next the one with the smallest clock stamp
// (micros signed, then counter), ties broken by id bytes. The result has
// passed the integrity check. Pure; any thread.

#include <vector>

#include <tl/expected.hpp>

#include "memory_domain/dag/integrity.hpp"
#include "memory_domain/dag/node.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::dag::sync {

// The nodes (taken over; any order, repeats allowed) in canonical order, or
// the first fault: conflicting ids in input order, then missing parents in
// id order, then a cycle (the smallest waiting id with its first parent),
// then the integrity check's own.
tl::expected<std::vector<node::Node>, integrity::DagIntegrityError> canonical_order(std::vector<node::Node> nodes);

// `nodes` (in canonical order) folded into a fresh state, every one in
// order. Does not fail.
state::MemoryState merged_state(const std::vector<node::Node>& nodes);

}  // namespace memory_domain::dag::sync
