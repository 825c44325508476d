/*
 * Counts the processors the calling thread may run on by its affinity mask, and falls back to the
 * hardware count.
 */
#include "platform/async/processors.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace platform::async {

std::size_t usable_processors() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    const int count = CPU_COUNT(&cpus);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  // hardware_concurrency may return 0 when it is unknown, so the result is raised to 1.
  return std::max<std::size_t>(1, std::thread::hardware_concurrency());
}

}  // namespace platform::async
