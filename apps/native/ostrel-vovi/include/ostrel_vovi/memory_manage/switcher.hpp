#pragma once
// The memory switcher of the memory top bar: a button naming the current
// memory and its menu, which lists every memory (sorted by lower-cased name,
// stably) to switch to, and offers making the current memory the default,
// renaming, absorbing and forgetting it (the last three open their dialogs).
// Also `name_of`, a memory's display name from the catalogue.
//
// Interface thread only.

#include <string>
#include <string_view>
#include <vector>

#include <memory_domain/memory.hpp>
#include <platform/reactive/component.hpp>
#include <platform/reactive/signal.hpp>

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::memory_manage {

// The name of the first catalogue record whose id is exactly `memory_id`;
// empty without a catalogue or such a record. Reads the catalogue tracked.
std::string name_of(const app::Ui& ui, std::string_view memory_id);

// The records sorted by name, lower-cased and compared byte by byte; equal
// names keep their order.
std::vector<const memory_domain::memory::MemoryMeta*> sorted_by_name(
    const std::vector<memory_domain::memory::MemoryMeta>& memories);

class MemorySwitcher final : public platform::reactive::Component<> {
 public:
  explicit MemorySwitcher(platform::reactive::Scope& scope);
  platform::reactive::VNode render(const platform::reactive::NoProps& props) override;

 private:
  platform::reactive::Scope* scope_;
  platform::reactive::Signal<bool> open_;
};

}  // namespace ostrel_vovi::memory_manage
