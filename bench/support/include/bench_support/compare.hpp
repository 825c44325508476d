#pragma once

// Times ours beside a baseline doing the same work, alternating the two so a
// change in the machine's load falls on both, and prints the `target` line.

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace bench_support {

// Best seconds of each side.
struct Pair {
  double ours;
  double baseline;
};

template <class Ours, class Baseline>
Pair compare(int rounds, Ours&& ours, Baseline&& baseline) {
  using Clock = std::chrono::steady_clock;
  double best_ours = 1e30, best_baseline = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto start = Clock::now();
    ours();
    best_ours = std::min(best_ours, std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    baseline();
    best_baseline = std::min(best_baseline, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return {best_ours, best_baseline};
}

// "target NAME: ours=… baseline=… ratio=… goal <=GOAL ok|MISS", times scaled
// by `scale` and followed by `unit`.
inline void target(const char* name, Pair p, double goal, const char* unit, double scale) {
  const double ratio = p.ours / p.baseline;
  std::printf("target %s: ours=%.3f%s baseline=%.3f%s ratio=%.2f goal <=%g %s\n", name, p.ours * scale, unit,
              p.baseline * scale, unit, ratio, goal, ratio <= goal ? "ok" : "MISS");
  std::fflush(stdout);
}

}  // namespace bench_support
