/*
 * Checks the rules that decide when a watched request is interrupted, how an interruption turns
 * into an error, and which failures prove that a request was never sent. Time is moved by hand, so
 * hours of sleep or silence cost no real waiting. For each case a Watch is built from a first
 * sample, then every step moves the clocks, takes a new sample and compares the verdict of check.
 * The other tests build their errors directly and need no clock.
 */
#include "ostrel_http/native_watch.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "testing_support/manual_time.hpp"

namespace ostrel_http::native_watch {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr auto kResumed = Interruption{Interruption::Kind::kSystemResumed};
constexpr auto kStalled = Interruption{Interruption::Kind::kStreamStalled};

// One wake-up of a watch: time passes (awake, then asleep), then a sample is
// checked, with or without a non-empty chunk.
struct Step {
  Duration awake{0};
  Duration asleep{0};
  // Passed to check as the sign that a non-empty chunk arrived, which restarts the stall count.
  bool progressed = false;
  // When false, the continuous clock gives no reading for this sample, and check must then report
  // nothing.
  bool readable = true;
  // Left empty when check should let the request go on.
  std::optional<Interruption> expect;
};

struct Case {
  std::string_view name;
  // nullopt turns off stalls but not the detection of sleep.
  std::optional<Duration> stall_limit;
  // Whether the sample that the Watch starts from has a continuous reading. Without one, the stall
  // count begins only at the first chunk.
  bool first_readable;
  std::vector<Step> steps;
};

// The two limits differ at their edge: a stall is reported at exactly 600 s (599 + 1), a sleep
// only above 100 ms. Sleep is not added up, so two gaps of 90 ms pass. After an unreadable sample
// the next readable one is measured from the last good one; there 601 s of silence and an hour of
// sleep are both due, and the resume is reported first. A reported resume does not move the state,
// so checking again with no time passed reports it again.
TEST(Watch, CheckTable) {
  const Case cases[] = {
      {"a chunk every 599 s is never stalled",
       kBodyStallLimit,
       true,
       {{seconds(599), {}, true, true, {}}, {seconds(599), {}, true, true, {}}, {seconds(599), {}, true, true, {}}}},
      {"a pause of 600 s is stalled", kBodyStallLimit, true, {{seconds(599), {}, false, true, {}}, {seconds(1), {}, false, true, kStalled}}},
      {"an hour of sleep while a few ms pass awake", kBodyStallLimit, true, {{milliseconds(3), hours(1), false, true, kResumed}}},
      {"exactly 100 ms of sleep is not a resume", kBodyStallLimit, true, {{milliseconds(10), milliseconds(100), false, true, {}}}},
      {"100 ms and 1 ns of sleep is a resume",
       kBodyStallLimit,
       true,
       {{milliseconds(10), milliseconds(100) + nanoseconds(1), false, true, kResumed}}},
      {"sleep is judged between consecutive samples only",
       kBodyStallLimit,
       true,
       {{milliseconds(10), milliseconds(90), false, true, {}}, {milliseconds(10), milliseconds(90), false, true, {}}}},
      {"empty chunks do not reset the stall",
       kBodyStallLimit,
       true,
       {{seconds(300), {}, false, true, {}}, {seconds(299), {}, false, true, {}}, {seconds(1), {}, false, true, kStalled}}},
      {"waiting for headers never stalls", std::nullopt, true, {{seconds(100000), {}, false, true, {}}, {hours(48), {}, false, true, {}}}},
      {"waiting for headers still sees a sleep", std::nullopt, true, {{seconds(5), seconds(1), false, true, kResumed}}},
      {"an unreadable sample never interrupts",
       kBodyStallLimit,
       true,
       {{seconds(601), hours(1), false, false, {}}, {milliseconds(10), {}, false, true, kResumed}}},
      {"without a first reading the stall waits for the first chunk",
       kBodyStallLimit,
       false,
       {{seconds(1000), {}, false, true, {}}, {seconds(1), {}, true, true, {}}, {seconds(599), {}, false, true, {}},
        {seconds(1), {}, false, true, kStalled}}},
      {"a resume leaves the state unchanged",
       kBodyStallLimit,
       true,
       {{seconds(1), seconds(1), false, true, kResumed}, {seconds(0), {}, false, true, kResumed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::ManualTime time;
    brenvik_util::suspend_clock::Sampler sampler(time.suspend_clocks());
    // Must come before the Watch is built, since the sample taken there is its starting point.
    time.set_continuous_readable(c.first_readable);
    Watch watch(sampler.sample(), c.stall_limit);
    int index = 0;
    for (const auto& step : c.steps) {
      SCOPED_TRACE(index++);
      time.advance(step.awake);
      time.suspend(step.asleep);
      time.set_continuous_readable(step.readable);
      // One Watch serves all steps of a case, so a verdict depends on the steps before it. EXPECT
      // lets the later steps run after a mismatch.
      EXPECT_EQ(watch.check(sampler.sample(), step.progressed), step.expect);
    }
  }
}

TEST(Watch, InterruptionTexts) {
  EXPECT_EQ(kResumed.message(), "The system resumed during the request");
  EXPECT_EQ(kResumed.debug_name(), "SystemResumed");
  EXPECT_EQ(kStalled.message(), "The connected stream stopped sending bytes");
  EXPECT_EQ(kStalled.debug_name(), "StreamStalled");

  const IoError io = io_error(WatchError{kStalled});
  EXPECT_EQ(io.kind, IoError::Kind::kOther);
  EXPECT_EQ(io.message(), "The connected stream stopped sending bytes");
  const platform::Error erased = io.to_error();
  // The interruption must survive the conversion to a general error, so that callers can find it
  // by type rather than by its text. The null check comes first because the next line dereferences
  // the pointer.
  ASSERT_NE(erased.find_cause<Interruption>(), nullptr);
  EXPECT_EQ(*erased.find_cause<Interruption>(), kStalled);

  HttpError transport;
  transport.kind = HttpError::Kind::kBody;
  transport.detail = "connection reset";
  // A transport error takes the same path: its own message is kept and the HttpError stays
  // findable as a cause.
  const IoError wrapped = io_error(WatchError{transport});
  EXPECT_EQ(wrapped.message(), transport.message());
  EXPECT_NE(wrapped.to_error().find_cause<HttpError>(), nullptr);
}

// Builds the error for one table row. An OS code is not stored on the HttpError itself but wrapped
// in its cause, so definitely_unsent has to look there; with nullopt the cause stays unset.
HttpError failure(HttpError::Kind kind, bool timed_out, std::optional<int> os_code) {
  HttpError e;
  e.kind = kind;
  e.timed_out = timed_out;
  if (os_code) e.cause = std::make_shared<const platform::Error>(platform::Error::from(OsError{*os_code}));
  return e;
}

// A request counts as unsent only if the check is enabled, the error is a connect error, and it
// either timed out or carries one of the listed OS codes. A refused code on a kRequest error is
// not enough, because the connection may already have carried bytes. Without a cause, or with
// another code such as EACCES, the answer is false, the careful choice where a repeat could send
// twice.
TEST(Watch, DefinitelyUnsentTable) {
  using K = HttpError::Kind;
  const struct {
    std::string_view name;
    HttpError error;
    bool enabled;
    bool unsent;
  } cases[] = {
      {"connection refused", failure(K::kConnect, false, ECONNREFUSED), true, true},
      {"connection refused, not enabled", failure(K::kConnect, false, ECONNREFUSED), false, false},
      {"host unreachable", failure(K::kConnect, false, EHOSTUNREACH), true, true},
      {"network unreachable", failure(K::kConnect, false, ENETUNREACH), true, true},
      {"not connected", failure(K::kConnect, false, ENOTCONN), true, true},
      {"address not available", failure(K::kConnect, false, EADDRNOTAVAIL), true, true},
      {"timed out errno", failure(K::kConnect, false, ETIMEDOUT), true, true},
      {"connect time-out", failure(K::kConnect, true, std::nullopt), true, true},
      {"connect error without a cause", failure(K::kConnect, false, std::nullopt), true, false},
      {"connect error with another errno", failure(K::kConnect, false, EACCES), true, false},
      {"reset after the connection was made", failure(K::kRequest, false, ECONNRESET), true, false},
      {"refused errno but not a connect error", failure(K::kRequest, false, ECONNREFUSED), true, false},
      {"overall time-out after connecting", failure(K::kRequest, true, std::nullopt), true, false},
      {"builder error", failure(K::kBuilder, false, std::nullopt), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(definitely_unsent(c.error, c.enabled), c.unsent);
  }
}

}  // namespace
}  // namespace ostrel_http::native_watch
