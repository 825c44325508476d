#include "ostrel_vovi/memory_live/apply.hpp"

#include "ostrel_vovi/app/ui.hpp"

namespace ostrel_vovi::memory_live {

void apply(const app::Ui& ui, const std::shared_ptr<native_access::AccessProfile>& profile) {
  if (!ui.memory.peek() || !profile) return;
  // A memory connection carries no execution settings yet: nothing to change.
}

}  // namespace ostrel_vovi::memory_live
