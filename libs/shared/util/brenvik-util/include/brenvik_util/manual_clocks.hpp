#pragma once
// Clocks that tests set by hand, for code that takes a suspend-clock sampler.
// `advance_awake` models time passing while awake (both clocks move);
// `sleep` models a suspension (only the continuous clock moves). Thread-safe.

#include <atomic>
#include <cstdint>
#include <optional>

#include "brenvik_util/suspend_clock.hpp"

namespace brenvik_util::suspend_clock {

class ManualClocks final : public Clocks {
 public:
  Duration awake() const override { return Duration(awake_.load()); }
  std::optional<Duration> continuous() const override {
    if (!continuous_readable_.load()) return std::nullopt;
    return Duration(continuous_.load());
  }

  void advance_awake(Duration d) {
    awake_ += d.count();
    continuous_ += d.count();
  }
  void sleep(Duration d) { continuous_ += d.count(); }
  void set_continuous_readable(bool readable) { continuous_readable_ = readable; }

 private:
  std::atomic<std::int64_t> awake_{1'000'000'000};
  std::atomic<std::int64_t> continuous_{5'000'000'000};
  std::atomic<bool> continuous_readable_{true};
};

}  // namespace brenvik_util::suspend_clock
