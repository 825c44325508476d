/*
 * Chooses the next recovery step after a failure: an action, a delay, and a word that packs the
 * reason with its count in a row. That word comes back as facts.previous on the next failure. The
 * checks run by precedence, so a stop request beats everything and the general retry comes last.
 */
#include "brenvik_agent_loop/recovery/decide.hpp"

#include <algorithm>

namespace brenvik_agent_loop::recovery {

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

std::uint64_t word_of(Reason reason, std::uint32_t count) {
  // Bit 0 marks a counted word, bits 8 to 15 hold the reason and the upper half the count. Reason
  // 5 with count 3 gives 0x300000501.
  return 1U | (std::uint64_t{static_cast<std::uint8_t>(reason)} << 8) | (std::uint64_t{count} << 32);
}

// 250 ms, then 1, 2, 4, 8, 16, 30, 30, ... s.
nanoseconds backoff(std::uint32_t n) {
  if (n <= 1) return milliseconds(250);
  // Capping the power keeps the shift small for large counts; n = 7 gives 32, which the next line
  // cuts to 30.
  const std::uint32_t power = std::min<std::uint32_t>(n - 2, 5);
  return seconds(std::min<std::int64_t>(std::int64_t{1} << power, 30));
}

Decision stop(std::uint8_t detail) {
  Decision out;
  out.detail = detail;
  out.action = Action::None;
  return out;
}

}  // namespace

Decision decide(const Facts& facts) {
  if (facts.stop_requested) return stop(0);
  std::uint32_t n = 1;
  // The same reason again extends the count, which sticks at its maximum; a different reason
  // starts over at 1.
  if (recorded(facts.previous) && word_reason(facts.previous) == static_cast<std::uint8_t>(facts.reason)) {
    const std::uint32_t previous = word_count(facts.previous);
    n = previous == UINT32_MAX ? previous : previous + 1;
  }
  Decision out;
  out.word = word_of(facts.reason, n);

  if (facts.reason == Reason::ConnectivityLost) {
    out.action = Action::WaitingForConnectivity;
    out.delay = n == 1 ? seconds(1) : n == 2 ? seconds(2) : seconds(5);
    return out;
  }
  if (facts.reason == Reason::RequestLimitReached) return stop(1);
  if (facts.reason == Reason::Blocked) return stop(3);
  if (facts.same_point == 2) return stop(4);
  if (facts.reason == Reason::ProviderStreamTimeout) {
    out.action = Action::CheckingLiveness;
    out.delay = backoff(n);
    out.detail = facts.tool_phase == ToolPhase::Uncertain ? 2 : 0;
    return out;
  }

  // An uncounted failure repeats the request whatever the tool phase.
  if (!facts.counted) {
    out.action = Action::RetryingRequest;
  } else {
    switch (facts.tool_phase) {
      case ToolPhase::NoTool:
        out.action = facts.has_partial ? Action::ContinuingResponse : Action::RetryingRequest;
        break;
      case ToolPhase::Unstarted: out.action = Action::RegeneratingTool; break;
      case ToolPhase::Confirmed: out.action = Action::ContinuingAfterTool; break;
      case ToolPhase::Uncertain: out.action = Action::ReconcilingTool; break;
    }
  }
  out.slowed = facts.elapsed > kSlowedAfter;
  if (facts.retry_after && *facts.retry_after >= seconds(1)) {
    // Whole seconds only, at most 30: 2.9 s becomes 2 and 45 s becomes 30.
    const auto whole = std::chrono::duration_cast<seconds>(*facts.retry_after);
    out.delay = out.slowed ? seconds(60) : seconds(std::min<std::int64_t>(whole.count(), 30));
    // The server's delay starts no count of its own.
    out.word = std::uint64_t{static_cast<std::uint8_t>(facts.reason)} << 8;
  } else {
    out.delay = out.slowed ? nanoseconds(seconds(60)) : backoff(n);
  }
  out.auto_retry = true;
  return out;
}

}  // namespace brenvik_agent_loop::recovery
