#pragma once
// `MemoryBrowser`: what the frame shows on the memory page, the memory's
// content view; and the filling of the frame's memory slots.
//
// Interface thread only.

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::app {

class MemoryBrowser final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps& props) override;
};

// Sets the memory page's slot to `MemoryBrowser` and the memory dialogs'
// slots to their forms.
void add_memory_views(Slots& slots);

}  // namespace ostrel_vovi::app
