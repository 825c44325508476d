/*
 * Reads the two system clocks and compares samples of them to detect sleep. A Sampler stores its
 * first awake reading as origin and reports awake time relative to it, while the continuous
 * reading stays raw. resumed_since works on differences between samples, so the clocks need not
 * share an origin, but both samples should come from the same sampler.
 */
#include "brenvik_util/suspend_clock.hpp"

#include <time.h>

#include <utility>

namespace brenvik_util::suspend_clock {
namespace {

std::optional<Duration> read(clockid_t id) {
  timespec ts{};
  if (clock_gettime(id, &ts) != 0) return std::nullopt;
  if (ts.tv_sec < 0 || ts.tv_nsec < 0 || ts.tv_nsec >= 1'000'000'000) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + Duration(ts.tv_nsec);
}

class SystemClocks final : public Clocks {
 public:
  Duration awake() const override { return read(CLOCK_MONOTONIC).value_or(Duration{0}); }
  std::optional<Duration> continuous() const override { return read(CLOCK_BOOTTIME); }
};

}  // namespace

std::shared_ptr<const Clocks> system_clocks() {
  static const auto clocks = std::make_shared<const SystemClocks>();
  return clocks;
}

bool Sample::resumed_since(const Sample& earlier) const {
  if (!continuous || !earlier.continuous) return false;
  const Duration awake_delta = awake - earlier.awake;
  if (awake_delta < Duration{0}) return false;
  const Duration clock_delta = *continuous - *earlier.continuous;
  if (clock_delta < Duration{0}) return false;
  if (clock_delta < awake_delta) return false;
  // Strictly more than the threshold: 2 s awake against 2.1 s continuous is no resume, against 2.2
  // s it is.
  return clock_delta - awake_delta > kResumeThreshold;
}

Sampler::Sampler() : Sampler(system_clocks()) {}

// `origin_` is read through `clocks_`, so `clocks_` must stay declared first in the class, and the
// pointer must not be null.
Sampler::Sampler(std::shared_ptr<const Clocks> clocks)
    : clocks_(std::move(clocks)), origin_(clocks_->awake()) {}

Sample Sampler::sample() const {
  Sample s;
  s.awake = clocks_->awake() - origin_;
  s.continuous = clocks_->continuous();
  return s;
}

}  // namespace brenvik_util::suspend_clock
