#pragma once
// The read side of answer attempts: an attempt's view is a copy of its folded
// state and the id of the ledger node that last changed it (its durable
// cursor). The write path, the admission check and the "attempt.changed"
// event are `Memory` operations (memory.hpp), defined in attempts.cpp.
//
// Views are plain values; any thread.

#include <string_view>

#include <brenvik_message/attempt_record.hpp>
#include <memory_domain/dag/attempt.hpp>
#include <memory_domain/dag/node_id.hpp>
#include <memory_domain/events.hpp>
#include <memory_domain/state.hpp>
#include <platform/json/value.hpp>

#include "memory_service/error.hpp"

namespace memory_service::memory::attempts {

using brenvik_message::attempt_record::Phase;

struct AttemptView {
  memory_domain::dag::attempt::AttemptState state;
  memory_domain::dag::node::NodeId node;

  Phase phase() const { return state.captured.attempt.phase; }
  const std::string& id() const { return state.captured.attempt.id; }

  friend bool operator==(const AttemptView&, const AttemptView&) = default;
};

// "Queued", "Running" and "AwaitingApproval" are open; the rest terminal.
inline bool is_open(Phase phase) {
  return phase == Phase::Queued || phase == Phase::Running || phase == Phase::AwaitingApproval;
}

// The attempt's view in `state`: not found "Attempt not found", internal
// "Attempt has no durable cursor".
error::Result<AttemptView> saved_view(const memory_domain::state::MemoryState& state, std::string_view attempt_id);

// The "attempt.changed" payload: {"memory_id","conversation_id","attempt_id",
// "revision","node","phase"}, built as the event's payload itself: every
// attempt write sends one.
memory_domain::events::Payload changed_event(const AttemptView& view);

}  // namespace memory_service::memory::attempts
