#pragma once
// One manual time for every clock a test injects, so that a single step moves
// them all: the runtime's `ManualClock` (deadlines, back-offs, time-outs), the
// suspend clocks of a stall watch (awake and continuous time) and the
// identifier source (system time, with random bits from a counter).
//
//   testing_support::ManualTime time;
//   options.clock = &time.clock();
//   watch.clocks = time.suspend_clocks();
//   brenvik_protocol::identity::ScopedSource ids(time.identity_source());
//   time.advance(30s);   // every clock moves by 30 s
//   time.suspend(1h);    // system and continuous time move; steady and awake time stand
//
// Thread-safe. The object must outlive every clock, deadline and source taken
// from it.

#include <atomic>
#include <cstdint>
#include <memory>

#include "brenvik_protocol/identity.hpp"
#include "brenvik_util/suspend_clock.hpp"
#include "platform/async/clock.hpp"

namespace testing_support {

class ManualTime {
 public:
  explicit ManualTime(platform::async::SystemTime system_start = platform::async::ManualClock::kDefaultSystemStart);
  ~ManualTime();
  ManualTime(const ManualTime&) = delete;
  ManualTime& operator=(const ManualTime&) = delete;

  platform::async::ManualClock& clock() { return clock_; }
  std::shared_ptr<const brenvik_util::suspend_clock::Clocks> suspend_clocks() const;
  brenvik_protocol::identity::Source& identity_source();

  // Time passes while the machine is awake: every clock moves, and waits whose
  // deadline has passed wake.
  void advance(platform::async::Duration by);
  // The machine sleeps for `by`: system and continuous time move; steady and
  // awake time do not, so no deadline passes.
  void suspend(platform::async::Duration by);
  // Whether the continuous clock can be read (a sample without it never
  // reports a sleep).
  void set_continuous_readable(bool readable);

  class SuspendClocks;
  class IdentitySource;

 private:
  platform::async::ManualClock clock_;
  std::shared_ptr<SuspendClocks> suspend_clocks_;
  std::unique_ptr<IdentitySource> identity_;
};

}  // namespace testing_support
