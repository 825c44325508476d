#pragma once
// Applying wiki operations: `Wiki::apply` (records.hpp) redirects an
// operation off merged-away slugs, routes claim and section operations to the
// page that holds the claim or section, checks the page, runs the operation
// and keeps versions, turns and folder summaries. The helpers below are the
// checks the operations share. Pure functions over a wiki the caller holds;
// nothing here locks.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "memory_domain/wiki/op.hpp"
#include "memory_domain/wiki/records.hpp"

namespace memory_domain::wiki::ops {

// The member's text when present and not empty (a single space counts as
// given), else `rejection`.
tl::expected<std::string, std::string> required(const std::optional<std::string>& member,
                                                std::string_view rejection);

// The page with `slug`, or "page '<slug>' does not exist".
tl::expected<models::WikiPage*, std::string> page_mut(Wiki& wiki, std::string_view slug);

// The position of the first claim with the operation's claim id (absent is
// the empty text) when it is active; else "claim '<id>' is superseded" /
// "… is deleted", or "claim '<id>' not on page '<slug>'" (id "None" when absent).
tl::expected<std::size_t, std::string> active_claim_index(const models::WikiPage& page,
                                                          const models::WikiOp& op);

}  // namespace memory_domain::wiki::ops
