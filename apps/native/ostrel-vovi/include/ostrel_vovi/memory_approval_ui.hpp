#pragma once
// The approval review card of memory runs, shown in place of the native
// approval card on the memory route. It renders nothing until the memory
// views give it its content.
//
// Interface thread only.

#include <platform/reactive/component.hpp>

namespace ostrel_vovi::memory_approval_ui {

class MemoryApprovalCard final : public platform::reactive::Component<> {
 public:
  platform::reactive::VNode render(const platform::reactive::NoProps&) override { return {}; }
};

}  // namespace ostrel_vovi::memory_approval_ui
