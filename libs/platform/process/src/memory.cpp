/*
 * Wraps glibc's mallopt and malloc_trim, ignoring their results; arena counts below 1 become 1.
 */
#include "platform/process/memory.hpp"

#include <malloc.h>

#include <algorithm>

namespace platform::process {

void share_allocator_arenas(int arenas) { (void)::mallopt(M_ARENA_MAX, std::max(arenas, 1)); }

void release_free_memory() { (void)::malloc_trim(0); }

}  // namespace platform::process
