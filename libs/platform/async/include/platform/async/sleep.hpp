#pragma once
// Sleeping as a wait: it ends when the deadline passes on its clock (success)
// or when the token is cancelled (kCancelled). With a ManualClock, the sleep
// ends when the test advances the clock past it.

#include <tl/expected.hpp>

#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/wait.hpp"

namespace platform::async {

// A deadline of never sleeps until cancelled.
tl::expected<void, WaitError> sleep_until(const Deadline& deadline, const CancellationToken& token);

inline tl::expected<void, WaitError> sleep_for(const Clock& clock, Duration duration,
                                               const CancellationToken& token) {
  return sleep_until(Deadline::after(clock, duration), token);
}

}  // namespace platform::async
