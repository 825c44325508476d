#pragma once
// The recovery line shown to the user after a failed request, and after a
// recovered one, and the projection that turns tool calls of unknown outcome
// into plain evidence text for the model. Plain values; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <brenvik_message/conversation.hpp>

#include "brenvik_agent_loop/recovery/checkpoint.hpp"
#include "brenvik_agent_loop/recovery/decide.hpp"

namespace brenvik_agent_loop::recovery::status {

struct Status {
  std::string message;
  std::string state;     // "active", "failed", "paused", "recovered"
  std::string strategy;  // "auto_retry", "terminal_provider_error", "content_filter", "auto_recovered"
  std::optional<std::string> reason_code;
  std::optional<std::string> action_code;
  std::uint64_t delay_seconds = 0;
  std::uint32_t attempt = 0;
  std::uint32_t attempt_limit = 0;
  bool resumable = false;  // the loop has a progress sink
  std::uint8_t stop_detail = 5;

  // The line after a failure, from the checkpoint and the decision taken.
  static Status failed(const checkpoint::Checkpoint& checkpoint, const Decision& decision, bool resumable);
  // "✓ recovered · succeeded on attempt N": N is the requests used, plus the
  // pending one, at most the limit.
  static Status recovered(const checkpoint::Checkpoint& checkpoint, bool resumable);

  friend bool operator==(const Status&, const Status&) = default;
};

}  // namespace brenvik_agent_loop::recovery::status

namespace brenvik_agent_loop::recovery {

inline constexpr std::string_view kUnconfirmedEvidence =
    "Unconfirmed tool evidence (execution is unknown; this is not a tool result): ";

// Every tool call without a result anywhere in `messages` becomes a text part
// of the evidence prefix and {"id","name","input"}.
void project_uncertain_calls(std::vector<brenvik_message::conversation::Message>& messages);

}  // namespace brenvik_agent_loop::recovery
