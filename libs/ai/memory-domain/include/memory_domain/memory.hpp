#pragma once
// Memory-level records: the replay queue and what surrounds it.

#include <string>

namespace memory_domain::memory {

// `ids::new_id("q")`, replay-queue items.
std::string queue_id();

}  // namespace memory_domain::memory
