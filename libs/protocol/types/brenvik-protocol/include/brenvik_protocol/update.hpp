#pragma once
// Where one tool call stands, from the model naming the tool to the end of its
// execution, and how a finished call ended. Plain values; any thread.

#include <optional>
#include <string_view>

namespace brenvik_protocol::update {

// Declaration order is significant: a phase at or after `ReadyToExecute` has
// its complete input.
enum class ToolLifecyclePhase {
  Detected,
  IdentityKnown,
  ReceivingInput,
  ReadyToExecute,
  Executing,
  StreamingOutput,
  Completed,
  Failed,
  Interrupted,
  Cancelled,
};

enum class ToolTerminalStatus { Success, Error, Interrupted, Cancelled };

// The JSON texts: "identity_known", "success", ...
std::string_view text(ToolLifecyclePhase phase);
std::string_view text(ToolTerminalStatus status);

// "completed", "failed", "interrupted" and "cancelled" end a call.
bool is_terminal(ToolLifecyclePhase phase);

// Whether a call in `phase` whose input text is (or is not) present counts as
// having its complete input.
bool input_complete(ToolLifecyclePhase phase, bool input_present);

// The one terminal phase a status goes with, and the status of a terminal phase.
ToolLifecyclePhase terminal_phase(ToolTerminalStatus status);
std::optional<ToolTerminalStatus> terminal_status(ToolLifecyclePhase phase);

}  // namespace brenvik_protocol::update
