#pragma once
// Re-applies the memory model settings after the signed-in account changed
// (after sign-in and sign-out). With no memory connection in the interface
// context it does nothing; the memory connection does not exist yet, so for
// now this is always the case.
//
// Interface thread only.

#include <memory>

namespace ostrel_vovi::app {
struct Ui;
}
namespace ostrel_vovi::native_access {
class AccessProfile;
}

namespace ostrel_vovi::memory_live {

void apply(const app::Ui& ui, const std::shared_ptr<native_access::AccessProfile>& profile);

}  // namespace ostrel_vovi::memory_live
