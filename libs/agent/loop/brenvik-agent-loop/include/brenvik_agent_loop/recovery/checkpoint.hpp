#pragma once
// The record of an interrupted model request that runtime recovery saves
// through the progress sink, the codes it is made of (failure reason,
// recovery action, tool phase), and the check that a saved record still
// belongs to the conversation it is loaded with. Plain values; any thread.
//
// JSON (`platform::json::write_text` / `read_text<Checkpoint>`): one object
// with the field names below; "authority" is the execution authority record.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_message/conversation.hpp>
#include <brenvik_protocol/execution.hpp>
#include <platform/json/codec.hpp>

namespace brenvik_agent_loop::recovery {

// Why a request failed (one byte in the checkpoint).
enum class Reason : std::uint8_t {
  ConnectivityLost = 0,
  NetworkInterrupted = 1,
  ResponseInterrupted = 2,
  ProviderStreamTimeout = 3,
  ProviderUnavailable = 4,
  RateLimited = 5,
  SystemResumed = 6,
  CompactionPrepared = 7,
  Authentication = 8,
  RequestLimitReached = 9,
  Blocked = 10,
};

// What recovery does next (one byte in the checkpoint).
enum class Action : std::uint8_t {
  RetryingRequest = 0,
  ContinuingResponse = 1,
  RegeneratingTool = 2,
  ContinuingAfterTool = 3,
  ReconcilingTool = 4,
  WaitingForConnectivity = 5,
  CheckingLiveness = 6,
  Paused = 7,
  None = 8,
};

// How far a tool call of the interrupted request had come.
enum class ToolPhase : std::uint8_t {
  NoTool = 0,
  Unstarted = 1,    // being generated, never started
  Confirmed = 2,    // returned, its result is known
  Uncertain = 3,    // its effect is unknown
};

// "connectivity_lost", ...; "" for a byte no reason has.
std::string_view code(Reason reason);
// "Connection lost", ...; none for `Blocked` (shown as the content filter).
std::optional<std::string_view> label(Reason reason);
// The label while a retry of the reason runs ("Resuming saved compaction",
// "Authentication refreshed"); the plain label otherwise.
std::optional<std::string_view> retry_label(Reason reason);
std::string_view code(Action action);
std::string_view label(Action action);

namespace checkpoint {

inline constexpr std::string_view kInvalid = "Invalid runtime recovery checkpoint";
inline constexpr std::uint32_t kDefaultRequestLimit = 10;
inline constexpr std::uint8_t kFormat = 1;

struct Checkpoint {
  std::string input_id;  // the input id of the message that opened the interrupted turn
  std::string partial_response;
  brenvik_protocol::execution::Authority authority;
  std::uint32_t request_limit = kDefaultRequestLimit;
  std::uint32_t requests_used = 0;  // never above request_limit
  bool restore_blocked = false;
  bool priority_requested = false;
  bool priority_active = false;
  bool ultrafast_requested = false;
  bool ultrafast_active = false;
  bool request_pending = false;  // admitted, not yet counted in requests_used
  std::uint8_t tool_phase = 0;   // ToolPhase
  std::uint8_t action = 0;       // Action
  std::uint8_t reason = 1;       // Reason
  std::uint8_t format = kFormat;

  // Valid when the format is known, the budget is sound, the input id,
  // provider and model are set, and the conversation's last turn-opening
  // message carries a provenance whose input id is `input_id`. Else
  // `kInvalid`.
  tl::expected<void, std::string> validate(std::span<const brenvik_message::conversation::Message> messages) const;

  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

const platform::json::Record<Checkpoint>& describe(platform::json::Tag<Checkpoint>);

}  // namespace checkpoint
}  // namespace brenvik_agent_loop::recovery
