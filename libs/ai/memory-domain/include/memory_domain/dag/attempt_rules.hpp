#pragma once
// The ledger's rules for answer attempts and the tool calls and reviews they
// retain: which steps a memory accepts, how they fold, and which nodes they
// depend on. The checks are pure reads of the folded state (the caller holds
// its read lock); each refusal is one fixed sentence, the first failing step,
// or the message of a lookup or check they call, unchanged.
//
// An attempt lives Queued → Running (execution claimed) ⇄ AwaitingApproval
// (a review opened, then settled) → Completed, or ends Stopped, Failed or
// Interrupted. Every step after the start names the revision it expects, and
// every folded step raises the revision by one. Tool facts and reviews that
// do not allow a call are still taken after the attempt ended; nothing else.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_message/conversation.hpp>
#include <tl/expected.hpp>

#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/payload.hpp"

namespace memory_domain::dag::tool_record {

// Whether the record's state, evidence, times and lifecycle agree: pending is
// proven unexecuted with no times; running is uncertain, started, not ended;
// completed is confirmed, started and ended, with no attachments; an error
// has any evidence but none, started and ended. A lifecycle, when present,
// matches the state and names no other tool.
bool shape(const ToolRecord& record);

// Whether an "attempt_tool_updated" fact may be committed: a new call while
// the attempt runs, or an allowed move of a retained one. With the fold's
// index (caught up with the state) records are looked up through it.
tl::expected<void, std::string> validate(const state::MemoryState& state, std::string_view attempt_id,
                                         std::uint64_t expected_revision, const ToolRecord& record,
                                         const fold::Index* index = nullptr);

}  // namespace memory_domain::dag::tool_record

namespace memory_domain::dag::approval_record {

// Whether an "attempt_approval_updated" fact may be committed: a new review of
// a pending call while the attempt runs, or the one settlement of a pending
// review. With the fold's index, as above.
tl::expected<void, std::string> validate(const state::MemoryState& state, std::string_view attempt_id,
                                         std::uint64_t expected_revision,
                                         const brenvik_protocol::approval::ToolApproval& record,
                                         const fold::Index* index = nullptr);

}  // namespace memory_domain::dag::approval_record

namespace memory_domain::dag::attempt {

// The frontier check: a stage-work capture's and an execution claim's heads
// must be non-empty and equal `heads` in order. Every other kind passes.
tl::expected<void, std::string> validate_parents(const payload::Payload& payload,
                                                 const std::vector<node::NodeId>& heads);

// The checks of the nine attempt kinds, of "base" (it may change no attempt,
// attempt message, memory id or binding) and of "canonical_message" (it may
// claim no reserved identity). Every other kind passes. With the fold's index
// (caught up with the state) records are looked up through it.
tl::expected<void, std::string> validate(const state::MemoryState& state, const payload::Payload& payload,
                                         const fold::Index* index = nullptr);

// The "canonical_message" payload as which an attempt's user message is
// checked and folded: its conversation is the message's session.
payload::CanonicalMessage canonical(const payload::MessageWithParts& user, bool new_turn);

// Folds one of the nine attempt kinds. A start (with its user message) and a
// completion fold their message as a nested "canonical_message" and return
// that result; the rest return nothing. A step of an unknown attempt changes
// nothing.
fold::Folded apply(state::MemoryState& state, const payload::Payload& payload, fold::Index& index);

// The nodes an attempt payload depends on, each once, first seen first;
// empty for other kinds.
std::vector<node::NodeId> inputs(const state::MemoryState& state, const payload::Payload& payload);

// The captured input provenance of a stored user message, when every attempt
// that took it as input agrees on it and its record is still as captured.
std::optional<brenvik_message::conversation::UserInputProvenance> input_provenance(const state::MemoryState& state,
                                                                                   std::string_view message_id);

}  // namespace memory_domain::dag::attempt
