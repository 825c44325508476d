#include "memory_domain/memory.hpp"

#include "memory_domain/ids.hpp"

namespace memory_domain::memory {

std::string queue_id() { return ids::new_id("q"); }

}  // namespace memory_domain::memory
