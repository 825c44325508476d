#pragma once
// `MemoryBridge`: the invisible component the frame mounts while the
// interface holds a memory connection. Once per mount it loads the memory
// catalogue and the selected memory, and fills the saved model connections
// when the list is empty; for as long as it lives it keeps the live chat
// subscription on whichever memory is selected, cancelling the previous one
// before the next starts.
//
// Interface thread only; the catalogue and connections reads run as the
// bridge's own tasks and end with it, the load it starts outlives it.

#include <memory>

#include <platform/reactive/component.hpp>

namespace ostrel_vovi::memory_ui {

class MemoryBridge final : public platform::reactive::Component<> {
 public:
  explicit MemoryBridge(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel_vovi::memory_ui
