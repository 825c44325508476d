#pragma once
// Tells a suspension of the machine apart from a stall: a sample reads a clock
// that stops while the system sleeps (awake time) and one that keeps counting
// (continuous time). When the continuous clock ran ahead of the awake clock by
// more than 100 ms between two samples, the system slept in between.
//
// On Linux the awake clock is CLOCK_MONOTONIC and the continuous clock is
// CLOCK_BOOTTIME. Tests inject their own `Clocks`.
//
// A `Sampler` is a small value; sampling is thread-safe as long as the injected
// clocks are.

#include <chrono>
#include <memory>
#include <optional>

namespace brenvik_util::suspend_clock {

using Duration = std::chrono::nanoseconds;

// More sleep than this between two samples counts as a resume.
inline constexpr Duration kResumeThreshold = std::chrono::milliseconds(100);

// The two clocks a sampler reads.
class Clocks {
 public:
  virtual ~Clocks() = default;
  // The clock that stops during sleep, from an arbitrary fixed origin.
  virtual Duration awake() const = 0;
  // The clock that keeps counting during sleep; none when it cannot be read
  // or reads negative.
  virtual std::optional<Duration> continuous() const = 0;
};

// The operating system's pair of clocks.
std::shared_ptr<const Clocks> system_clocks();

struct Sample {
  // Time since the sampler was created, on the awake clock.
  Duration awake{0};
  // The continuous clock's reading; none when it could not be read. A sample
  // without it never reports a sleep.
  std::optional<Duration> continuous;

  // Whether the system slept more than 100 ms between `earlier` and this
  // sample. False when either lacks a continuous reading, when either clock
  // went backwards, or when the continuous clock advanced less than the awake
  // clock.
  bool resumed_since(const Sample& earlier) const;

  friend bool operator==(const Sample&, const Sample&) = default;
};

class Sampler {
 public:
  // A sampler on the system clocks, started now.
  Sampler();
  // A sampler on the given clocks, started at their current awake reading.
  explicit Sampler(std::shared_ptr<const Clocks> clocks);

  Sample sample() const;

 private:
  std::shared_ptr<const Clocks> clocks_;
  Duration origin_;
};

}  // namespace brenvik_util::suspend_clock
