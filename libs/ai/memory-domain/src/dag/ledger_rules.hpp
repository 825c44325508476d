#pragma once
// The payload checks that the commit and the integrity check share, in the
// order both run them, and the guard against numbers that cannot be stored.
// Pure reads; the caller holds the state's read lock where a state is given.

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/node.hpp"
#include "memory_domain/dag/node_id.hpp"
#include "memory_domain/dag/payload.hpp"
#include "memory_domain/state.hpp"

namespace memory_domain::dag::ledger_rules {

using Check = tl::expected<void, std::string>;

// The frontier check of stage-work captures and execution claims against the
// heads the node is made on.
Check attempt_parents(const payload::Payload& payload, const std::vector<node::NodeId>& heads);
// The attempt rules (attempts, tools and reviews, and a "base"'s attempts).
Check attempt_rules(const state::MemoryState& state, const payload::Payload& payload, const fold::Index* index);

// Success when every number of `payload` is finite. A NaN or an infinity
// would be written as null, which no reader takes back: the ledger holding it
// would never open again. "Memory change holds a number that is not finite".
Check finite_numbers(const payload::Payload& payload);

// The ids, in list order, that no node of `nodes` names as a parent.
std::vector<node::NodeId> heads_of(const std::vector<node::Node>& nodes);

}  // namespace memory_domain::dag::ledger_rules
