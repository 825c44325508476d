#pragma once
// The fold's own helpers, shared by its sources.
//
// Whether the fold on this thread builds its reports (events and values):
// catching up discards them, so it folds quietly; the state ends the same,
// only the reports are left empty.

#include <string_view>

#include "memory_domain/dag/fold.hpp"

namespace memory_domain::dag::fold::detail {

// The "canonical_message" fold of a record that the caller holds (an
// attempt's user message or completion), without copying it into a payload.
Folded fold_canonical(state::MemoryState& state, Index& index, std::string_view conversation_id,
                      const payload::MessageWithParts& record, bool new_turn);

bool reporting();

// Folds quietly on this thread for its lifetime, then restores the setting.
class QuietScope {
 public:
  QuietScope();
  ~QuietScope();
  QuietScope(const QuietScope&) = delete;
  QuietScope& operator=(const QuietScope&) = delete;

 private:
  bool saved_;
};

}  // namespace memory_domain::dag::fold::detail
