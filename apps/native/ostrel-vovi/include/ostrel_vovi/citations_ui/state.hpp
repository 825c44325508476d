#pragma once
// The conversation view's shared citation state: the answer whose sources the
// panel shows (with the selected citation) and whether the user closed the
// panel. The conversation view provides it (focus absent, closed false); the
// panel handlers write it; answers and the panel read it.
//
// Interface thread only.

#include <cstdint>
#include <optional>
#include <utility>

#include <platform/reactive/signal.hpp>

namespace ostrel_vovi::citations_ui {

// (message id, selected citation number)
using FocusTarget = std::pair<std::uint64_t, std::optional<std::uint32_t>>;

struct CitationState {
  // The cited message the user opened; none: the latest answer with sources.
  platform::reactive::Signal<std::optional<FocusTarget>> focus;
  // The user closed the sources panel.
  platform::reactive::Signal<bool> closed;
};

}  // namespace ostrel_vovi::citations_ui
