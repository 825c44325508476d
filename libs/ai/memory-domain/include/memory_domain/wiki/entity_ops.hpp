#pragma once
// The two helpers of the entity operations that need no wiki: the relation
// name an operation gives, and the names of a list that a page does not
// already go by. Redirects, repointing and renaming are `Wiki` methods
// (records.hpp). Pure functions, any thread.

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "memory_domain/wiki/op.hpp"
#include "memory_domain/wiki/records.hpp"

namespace memory_domain::wiki::entity_ops {

// The name key of the operation's `relation` with spaces as "_" ("Works at"
// gives "works_at"), or "needs a relation, e.g. \"works_at\"" when it has none.
tl::expected<std::string, std::string> relation_name(const models::WikiOp& op);

// Of `candidates`, trimmed, those whose name key is not empty, not the key of
// the page's title or an alias, and not a repeat of one taken before; in order.
std::vector<std::string> new_aliases(const models::WikiPage& page,
                                     const std::vector<std::string>& candidates);

}  // namespace memory_domain::wiki::entity_ops
