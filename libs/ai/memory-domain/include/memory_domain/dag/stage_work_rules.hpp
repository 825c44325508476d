#pragma once
// The ledger's rules for captured stage work: which captures and phase
// changes a memory accepts, and how they fold. Pure checks on the folded
// state; each refusal is one fixed sentence (or the configuration's or the
// JSON writer's message).
//
// Phases: Queued → Running, Stopped, Failed, Interrupted; Running → Stopped,
// Completed, Failed, Interrupted; AwaitingApproval → Running, Stopped,
// Failed, Interrupted; Interrupted → Stopped (recovery after a crash: the
// request's outcome is unknown and it is given up); the rest are final. While
// a work is Interrupted nothing is captured and nothing moves to Running.
// A request whose earlier captures all ended Stopped is captured again under
// `identity(stopped count)`.

#include <cstddef>
#include <cstdint>
#include <string>

#include <tl/expected.hpp>

#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/payload.hpp"

namespace memory_domain::dag::stage_work {

// 16 MiB of compact JSON text, the most a captured request or a result keeps.
inline constexpr std::size_t kRetainedLimit = 16'777'216;

// Success when `value`'s compact text is at most kRetainedLimit bytes.
tl::expected<void, std::string> bounded(const json::Value& value);

// How many stage works of the state are earlier captures of the same request
// (same memory, binding, configuration, format and request) that ended
// Stopped: the count a new capture's id covers.
std::uint64_t stopped_captures(const state::MemoryState& state, const CapturedStageWork& work);

// The checks of "stage_work_captured", "stage_work_changed" and "base";
// every other kind passes.
tl::expected<void, std::string> validate(const state::MemoryState& state, const payload::Payload& payload);

// A capture adds its work, Queued at revision 0; a change of a known work
// raises its revision and sets phase, result and error. Nothing reported.
fold::Folded apply(state::MemoryState& state, const payload::Payload& payload);

}  // namespace memory_domain::dag::stage_work
