// The processor count follows the thread's affinity, not the machine.
#include <gtest/gtest.h>

#include <sched.h>

#include <thread>
#include <vector>

#include "platform/async/processors.hpp"

namespace platform::async {
namespace {

TEST(UsableProcessors, FollowTheThreadsAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(usable_processors(), static_cast<std::size_t>(CPU_COUNT(&allowed)));

  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  // Narrowed on a thread of its own, so this thread keeps its processors.
  for (std::size_t wanted = 1; wanted <= cpus.size(); ++wanted) {
    SCOPED_TRACE(wanted);
    std::size_t seen = 0;
    std::thread narrowed([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t i = 0; i < wanted; ++i) CPU_SET(cpus[i], &some);
      if (sched_setaffinity(0, sizeof some, &some) == 0) seen = usable_processors();
    });
    narrowed.join();
    EXPECT_EQ(seen, wanted);
  }
}

}  // namespace
}  // namespace platform::async
