#pragma once
// `MemoryBrowser`: what the frame shows on the memory page, the memory's
// content view; `MemoryTopbarActions`: the memory page's top bar; and the
// filling of the frame's memory slots.
//
// Interface thread only.

#include <platform/reactive/component.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::app {

class MemoryBrowser final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps& props) override;
};

class MemoryTopbarActions final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps& props) override;
};

// Sets the memory page's slots to `MemoryBrowser` and `MemoryTopbarActions`,
// the memory dialogs' slots to their forms and, where the caller left them
// empty, the views' sync pass (the memory route's) and default memory.
void add_memory_views(Slots& slots);

}  // namespace ostrel_vovi::app
