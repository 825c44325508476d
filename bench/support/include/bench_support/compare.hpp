#pragma once

// Times ours beside a baseline doing the same work, alternating the two so a
// change in the machine's load falls on both, and prints the `target` line.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace bench_support {

namespace detail {
// A call of `work` that returns its seconds on the steady clock.
template <class Work>
auto timed(Work& work) {
  return [&work] {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
}

inline double median(std::vector<double> values) {
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  return values[mid];
}
}  // namespace detail

// Best seconds of each side.
struct Pair {
  double ours;
  double baseline;
};

// `compare` for work that times itself: each call returns the seconds of its
// timed part (its processor time, say, or all but its set-up).
template <class Ours, class Baseline>
Pair compare_timed(int rounds, Ours&& ours, Baseline&& baseline) {
  double best_ours = 1e30, best_baseline = 1e30;
  for (int i = 0; i < rounds; ++i) {
    best_ours = std::min(best_ours, static_cast<double>(ours()));
    best_baseline = std::min(best_baseline, static_cast<double>(baseline()));
  }
  return {best_ours, best_baseline};
}

// The best wall-clock seconds of each side, the two timed in turns.
template <class Ours, class Baseline>
Pair compare(int rounds, Ours&& ours, Baseline&& baseline) {
  return compare_timed(rounds, detail::timed(ours), detail::timed(baseline));
}

// Medians of each side, and the median of each round's ratio ours/baseline.
struct PairedMedians {
  double ours;
  double baseline;
  double ratio;
};

// `compare_paired` for work that times itself: each call returns the seconds
// of its timed part, so set-up that must not count (a copy of the input the
// work consumes) stays out of the figure.
template <class Ours, class Baseline>
PairedMedians compare_paired_timed(int rounds, Ours&& ours, Baseline&& baseline) {
  std::vector<double> ours_s, baseline_s, ratios;
  for (int i = 0; i < rounds; ++i) {
    double o = 0, b = 0;
    if (i % 2 == 0) {
      o = ours();
      b = baseline();
    } else {
      b = baseline();
      o = ours();
    }
    ours_s.push_back(o);
    baseline_s.push_back(b);
    ratios.push_back(o / b);
  }
  return {detail::median(ours_s), detail::median(baseline_s), detail::median(ratios)};
}

// For work bound by a device both sides share (a disk's fsync), whose time
// has rare fast outliers: the best of each side then compares one lucky call
// with another, and a baseline timed against itself comes out anywhere
// between 0.9 and 1.7. Each round times the two sides next to each other,
// taking turns going first, and the round's ratio cancels the device's
// slower swings; the median of those ratios is the figure.
template <class Ours, class Baseline>
PairedMedians compare_paired(int rounds, Ours&& ours, Baseline&& baseline) {
  return compare_paired_timed(rounds, detail::timed(ours), detail::timed(baseline));
}

// The target line of compare_paired: the medians, and the median ratio.
inline void target_paired(const char* name, PairedMedians p, double goal, const char* unit, double scale) {
  std::printf("target %s: ours=%.3f%s baseline=%.3f%s ratio=%.2f goal <=%g %s\n", name, p.ours * scale, unit,
              p.baseline * scale, unit, p.ratio, goal, p.ratio <= goal ? "ok" : "MISS");
  std::fflush(stdout);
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
