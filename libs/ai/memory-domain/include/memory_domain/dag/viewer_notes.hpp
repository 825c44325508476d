#pragma once
// Viewer notes in the ledger: a note about a viewer is suggested, waits for
// the host, and is approved (kept) or rejected (removed). Validation is a pure
// read of the folded state; folding changes the state's note list.

#include <string>

#include <tl/expected.hpp>

#include "memory_domain/dag/fold.hpp"
#include "memory_domain/dag/payload.hpp"

namespace memory_domain::dag::viewer_notes {

// Success, or one fixed sentence for a "viewer_note_suggested" or
// "viewer_note_decided" payload; every other kind passes.
// With the fold's index (caught up with the state) a note's source is looked
// up through it.
tl::expected<void, std::string> validate(const state::MemoryState& state, const payload::Payload& payload,
                                         const fold::Index* index = nullptr);

// The fold of the two kinds: a suggestion appends a note awaiting the host
// (handle and text trimmed; the value is the note), an approval approves the
// first note with the id and a rejection removes every one (the value is
// {"note_id","approved"}). Other kinds change nothing.
fold::Folded apply(state::MemoryState& state, const payload::Payload& payload);

}  // namespace memory_domain::dag::viewer_notes
