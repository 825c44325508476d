#pragma once
// The ledger's rules for canonical messages: a conversation message committed
// in its full session-record form, with the memory message projected from
// it. Pure checks on the folded state; each refusal is one fixed sentence,
// the first failing step. The caller holds the state's read lock.
//
// A caller that keeps the fold's index beside the state passes it, caught up
// with the state, and the checks look records up through it; without one they
// use the state's linear lookups. The answers are the same.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <brenvik_message/session_record/message_with_parts.hpp>
#include <tl/expected.hpp>

#include "memory_domain/dag/attempt.hpp"
#include "memory_domain/dag/node_id.hpp"
#include "memory_domain/dag/payload.hpp"
#include "memory_domain/ids.hpp"
#include "memory_domain/models.hpp"

namespace memory_domain::state {
struct MemoryState;
}
namespace memory_domain::dag::fold {
class Index;
}

namespace memory_domain::dag::canonical_message {

using brenvik_message::session_record::FilePart;
using brenvik_message::session_record::MessageWithParts;
using Check = tl::expected<void, std::string>;

// 1 to 256 bytes of UTF-8 with no white space (Unicode White_Space) and no
// control character; false for text that is not UTF-8.
bool valid_id(std::string_view text);

// The record's part ids in order, each completed tool part followed by its
// attachments' ids; never the message id.
std::vector<std::string> identities(const MessageWithParts& record);

// The memory message a record projects to: id, role, content (the texts of
// text parts that are neither synthetic nor ignored, joined by line feeds)
// and created_at (whole milliseconds). None when the record's time lies
// outside the memory time's years 0000–9999. Only those four members are set.
std::optional<models::Message> projection(const MessageWithParts& record);

// The shared checks of a record for conversation `conversation_id`.
Check record(const state::MemoryState& state, std::string_view conversation_id, const MessageWithParts& record,
             const fold::Index* index = nullptr);

// `record` and the checks of a new record: a turn starts only with a user
// message, the message and its identities are new (those in `allowed` may
// exist), and the conversation (and an assistant's parent) have a node.
Check new_record(const state::MemoryState& state, std::string_view conversation_id, const MessageWithParts& record,
                 bool new_turn, const std::set<std::string, std::less<>>* allowed = nullptr,
                 const fold::Index* index = nullptr);

// A file part or attachment of `record`: same message and conversation, and
// no inline "data:" bytes.
Check file(const FilePart& file, const MessageWithParts& record);

// The checks of a "canonical_message" payload and of the canonical records
// of a "base" above schema 1; every other payload passes.
Check validate_payload(const state::MemoryState& state, const payload::Payload& payload,
                       const fold::Index* index = nullptr);

// An attempt's completion keeps every known tool outcome exactly, then passes
// `new_record` (not a new turn) with the tools' part ids allowed to exist.
Check validate_completion(const state::MemoryState& state, const MessageWithParts& record,
                          const attempt::KeyedMap<tool_record::ToolRecord>& tools,
                          const fold::Index* index = nullptr);

// The provenance check of a commit: for a "canonical_message" or a payload
// of schema above 2, every node of `fold::inputs` (state, payload) must be in
// `provenance`, else "Canonical message provenance omits a durable input";
// every other payload passes.
Check validate_inputs(const state::MemoryState& state, const payload::Payload& payload,
                      const std::vector<node::NodeId>& provenance);

}  // namespace memory_domain::dag::canonical_message
