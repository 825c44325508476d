#pragma once
// The folded state of one answer attempt and what its execution ran against.
// Plain values (deep copies, member-by-member equality); any thread.
//
// JSON (keys in this order):
//   ExecutionContext {"config","heads","node"}, all always written, all required.
//   AttemptState {"captured","revision","partial","execution","tools","approvals"}:
//     "partial" left out when empty, "execution" when absent, "tools" and
//     "approvals" when empty; the maps are objects in ascending byte order of
//     their keys. "captured" and "revision" are required; "execution": null
//     reads as absent; null elsewhere is refused.
// A captured attempt's folder must be valid UTF-8, so attempt states are
// written with `try_write_text` / `try_write_value`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_message/attempt_record.hpp>
#include <brenvik_message/session_record/message_with_parts.hpp>
#include <brenvik_protocol/approval.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/sorted_map.hpp>
#include <tl/expected.hpp>

#include "memory_domain/config.hpp"
#include "memory_domain/dag/tool_record.hpp"

namespace memory_domain::dag::attempt {

namespace json = platform::json;

struct ExecutionContext {
  config::MemoryConfig config;
  std::vector<std::string> heads;  // node ids as text, in the order given
  std::string node;                // the node that recorded the claim

  // The configuration's own equality, then the heads in order, then the node.
  friend bool operator==(const ExecutionContext&, const ExecutionContext&) = default;
};

template <class V>
using KeyedMap = std::map<std::string, V, std::less<>>;

// The most streamed output one attempt keeps, in bytes; a piece that would
// go past it is refused.
inline constexpr std::size_t kPartialLimit = 1'048'576;

struct AttemptState {
  brenvik_message::attempt_record::CapturedAttempt captured;
  std::uint64_t revision = 0;
  std::string partial;  // streamed output so far; lengths and offsets in bytes
  std::optional<ExecutionContext> execution;
  KeyedMap<tool_record::ToolRecord> tools;                     // by the tool part's id
  KeyedMap<brenvik_protocol::approval::ToolApproval> approvals;  // by the approval's id

  friend bool operator==(const AttemptState&, const AttemptState&) = default;
};

const json::Record<ExecutionContext>& describe(json::Tag<ExecutionContext>);
const json::Record<AttemptState, json::kWritesCanFail>& describe(json::Tag<AttemptState>);

}  // namespace memory_domain::dag::attempt

namespace memory_domain::state {
struct MemoryState;
}
namespace memory_domain::dag::fold {
class Index;
}

namespace memory_domain::dag::attempt {

// Lookups the ledger's checks share on the folded state; each failure is one
// fixed sentence. Pure reads; the caller holds the state's read lock.

// Whether `identity` is a stage work's identity or any attempt's id, request
// id or assistant message id (ended attempts included; never the user
// message's id).
bool reserved(const state::MemoryState& state, std::string_view identity);

// The attempt a payload addresses, when `expected_revision` is its current
// revision and it is still active: "Unknown attempt", "Attempt revision
// exhausted" (the revision is at its largest value), "Stale or terminal
// attempt".
tl::expected<const AttemptState*, std::string> current(const state::MemoryState& state, std::string_view attempt_id,
                                                        std::uint64_t expected_revision);

// The stored canonical user message of an attempt, checked against its scope:
// "Attempt input is no longer available", or `check_user`'s failure. With
// the fold's index (caught up with the state) the message is found through it.
tl::expected<const brenvik_message::session_record::MessageWithParts*, std::string> original(
    const state::MemoryState& state, const AttemptState& attempt, const fold::Index* index = nullptr);

// Success when `record` is a user message with the scope's message id,
// conversation, input id as turn id, and input fingerprint: "Attempt input
// must be a canonical user message", "Attempt input identity or fingerprint
// changed". With the fold's index, a fingerprint it remembers for an equal
// record is used instead of hashing the record again.
tl::expected<void, std::string> check_user(const brenvik_message::attempt_record::AttemptScope& scope,
                                           const brenvik_message::session_record::MessageWithParts& record,
                                           const fold::Index* index = nullptr);

// "blake3:" + the hex BLAKE3 of the record's canonical JSON.
tl::expected<std::string, std::string> input_fingerprint(
    const brenvik_message::session_record::MessageWithParts& record);

}  // namespace memory_domain::dag::attempt
