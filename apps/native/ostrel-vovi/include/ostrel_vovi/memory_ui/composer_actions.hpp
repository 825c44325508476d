#pragma once
// The memory operations behind the composer's memory menu: the responder
// model, the effort of every stage, the default memory and a new memory.
// The program provides them at the root.

#include "ostrel_vovi/conversation/view.hpp"

namespace ostrel_vovi::memory_ui {

conversation::ComposerMemoryActions composer_actions();

}  // namespace ostrel_vovi::memory_ui
