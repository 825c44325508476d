#pragma once
// Fills the frame's answer slots: answer HTML (kept per message), the cited
// answer for the layout, the sources panel and targets, the tool calls of a
// message and the tool approval card.
//
// Interface thread only.

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::citations_ui {

void add_answer_views(app::Slots& slots);

}  // namespace ostrel_vovi::citations_ui
