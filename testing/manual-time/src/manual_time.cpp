/*
 * Derives every reading from one manual clock, which both adapters hold by reference, so advancing
 * it moves awake, continuous and identifier time together. The one amount kept apart is the total
 * slept, added to awake time on each continuous reading. A suspension therefore grows that total
 * and shifts the clock's system time, leaving its steady time alone.
 */
#include "testing_support/manual_time.hpp"

namespace testing_support {

using platform::async::Duration;

// Awake time is the manual clock's steady time; continuous time is awake time
// plus the time spent suspended.
class ManualTime::SuspendClocks final : public brenvik_util::suspend_clock::Clocks {
 public:
  explicit SuspendClocks(const platform::async::ManualClock& clock) : clock_(clock) {}

  Duration awake() const override { return clock_.now().time_since_epoch(); }
  std::optional<Duration> continuous() const override {
    if (!readable_.load()) return std::nullopt;
    return awake() + Duration(slept_.load());
  }

  void sleep(Duration by) { slept_ += by.count(); }
  void set_readable(bool readable) { readable_ = readable; }

 private:
  const platform::async::ManualClock& clock_;
  std::atomic<std::int64_t> slept_{0};
  std::atomic<bool> readable_{true};
};

class ManualTime::IdentitySource final : public brenvik_protocol::identity::Source {
 public:
  explicit IdentitySource(const platform::async::ManualClock& clock) : clock_(clock) {}

  std::chrono::system_clock::time_point now() override { return clock_.system_now(); }
  void random_bytes(std::span<std::uint8_t> out) override {
    // Counts up from 1 across calls: two requests for 16 bytes get 1 to 16, then 17 to 32. The
    // cast keeps the low eight bits, so the 256th byte is 0.
    for (auto& b : out) b = static_cast<std::uint8_t>(++counter_);
  }

 private:
  const platform::async::ManualClock& clock_;
  std::atomic<std::uint32_t> counter_{0};
};

// Relies on `clock_` being declared before the adapters, which bind a reference to it here.
ManualTime::ManualTime(platform::async::SystemTime system_start)
    : clock_(system_start),
      suspend_clocks_(std::make_shared<SuspendClocks>(clock_)),
      identity_(std::make_unique<IdentitySource>(clock_)) {}

// Defined here because `unique_ptr` needs the complete IdentitySource to delete it.
ManualTime::~ManualTime() = default;

std::shared_ptr<const brenvik_util::suspend_clock::Clocks> ManualTime::suspend_clocks() const { return suspend_clocks_; }

brenvik_protocol::identity::Source& ManualTime::identity_source() { return *identity_; }

void ManualTime::advance(Duration by) { clock_.advance(by); }

void ManualTime::suspend(Duration by) {
  suspend_clocks_->sleep(by);
  clock_.set_system(clock_.system_now() + std::chrono::duration_cast<platform::async::SystemTime::duration>(by));
}

void ManualTime::set_continuous_readable(bool readable) { suspend_clocks_->set_readable(readable); }

}  // namespace testing_support
