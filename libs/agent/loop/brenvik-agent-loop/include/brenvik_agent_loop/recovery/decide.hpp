#pragma once
// The retry decision after a failed model request: pure, from the facts of
// the failure and the previous decision word, with the whole delay schedule.
//
// The decision word: bit 0 = a previous failure is recorded, bits 8-15 its
// reason, bits 32-63 the consecutive attempts of that reason (saturating).
// Clearing bit 0 restarts the count (a reply that delivered something).

#include <chrono>
#include <cstdint>
#include <optional>

#include "brenvik_agent_loop/recovery/checkpoint.hpp"

namespace brenvik_agent_loop::recovery {

inline constexpr std::chrono::seconds kSlowedAfter{900};

struct Facts {
  std::chrono::nanoseconds elapsed{0};  // since the first failure of the episode
  std::optional<std::chrono::nanoseconds> retry_after;
  std::uint64_t previous = 0;  // the previous decision word
  std::uint32_t requests_used = 0;
  std::uint32_t request_limit = checkpoint::kDefaultRequestLimit;
  bool counted = true;  // the failure counts as a retry attempt
  bool has_partial = false;
  bool stop_requested = false;
  std::uint8_t same_point = 0;  // 0 first failure, 1 another point, 2 the same point again
  ToolPhase tool_phase = ToolPhase::NoTool;
  Reason reason = Reason::NetworkInterrupted;
};

struct Decision {
  std::chrono::nanoseconds delay{0};
  std::uint64_t word = 0;
  bool auto_retry = false;
  bool slowed = false;
  // For a stop: 0 cancelled, 1 request limit, 3 content filter, 4 same point;
  // for a liveness check: 2 when a tool's effect is uncertain, else 0.
  std::uint8_t detail = 0;
  Action action = Action::None;

  friend bool operator==(const Decision&, const Decision&) = default;
};

Decision decide(const Facts& facts);

// The word's parts.
inline bool recorded(std::uint64_t word) { return (word & 1U) != 0; }
inline std::uint8_t word_reason(std::uint64_t word) { return static_cast<std::uint8_t>((word >> 8) & 0xFFU); }
inline std::uint32_t word_count(std::uint64_t word) { return static_cast<std::uint32_t>(word >> 32); }
inline std::uint64_t restart(std::uint64_t word) { return word & ~std::uint64_t{0xFF}; }

}  // namespace brenvik_agent_loop::recovery
