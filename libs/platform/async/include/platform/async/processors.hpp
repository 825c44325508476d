#pragma once
// How many processors the calling thread may run on: its CPU affinity, which
// `taskset`, cgroup pinning or a container narrows below the machine's count
// (`std::thread::hardware_concurrency`). Work split for parallel helpers is
// sized by this, so helpers do not outnumber the processors and crowd out
// the thread that waits for them. At least 1. Any thread.

#include <cstddef>

namespace platform::async {

std::size_t usable_processors();

}  // namespace platform::async
