#pragma once
// `MemoryBridge`: the invisible component the frame mounts while the
// interface holds a memory connection. Once per mount it loads the memory
// catalogue and the selected memory, and fills the saved model connections
// when the list is empty; for as long as it lives it keeps the live chat
// subscription on whichever memory is selected, cancelling the previous one
// before the next starts.
//
// The first load also tells the user, once per interface state, of the
// memories that could not be opened with the profile.
//
// Interface thread only; the catalogue and connections reads run as the
// bridge's own tasks and end with it, the load it starts outlives it.

#include <memory>
#include <string>
#include <vector>

#include <platform/reactive/component.hpp>

namespace vovi_memory_runtime {
struct SetAside;
}

namespace ostrel_vovi::memory_ui {

// The notice naming the memories that could not be opened (by name, by id
// when their name could not be read either); empty when there are none.
std::string set_aside_notice(const std::vector<vovi_memory_runtime::SetAside>& memories);

class MemoryBridge final : public platform::reactive::Component<> {
 public:
  explicit MemoryBridge(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps&) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel_vovi::memory_ui
