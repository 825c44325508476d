#pragma once
// Archiving, restoring and pinning a conversation on the route that owns it:
// the memory controller while a memory connection is present, else the native
// bridge while an engine is present, else the preview workspace.
//
// Interface thread only.

#include <cstdint>

namespace ostrel_vovi::app {
struct Ui;
}

namespace ostrel_vovi::conversation_actions {

// Preview: the first conversation with `id` takes `archived` (archiving the
// open one leaves none open), the menu closes, and a restored conversation is
// opened.
void archive(const app::Ui& ui, std::uint64_t id, bool archived);
// Preview: the first conversation with `id` takes `pinned`; the menu closes.
void pin(const app::Ui& ui, std::uint64_t id, bool pinned);

}  // namespace ostrel_vovi::conversation_actions
