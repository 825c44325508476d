#pragma once
// Where one tool call stands, from the model naming the tool to the end of its
// execution, and how a finished call ended. Plain values; any thread.
//
// JSON: each value is the string of its text. Reading accepts exactly those
// texts (case-sensitive) and also a one-member object {"<text>": null};
// anything else fails ("unknown variant `x`, expected one of ...", "invalid
// value: map, expected map with a single key", "invalid type: integer `5`,
// expected string or map"). Read and write with the JSON layer's codec:
//
//   platform::json::write_text(ToolLifecyclePhase::Executing)      "executing"
//   platform::json::read_text<ToolTerminalStatus>("\"success\"")

#include <optional>
#include <string_view>

#include <platform/json/codec.hpp>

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

const platform::json::Enum<ToolLifecyclePhase>& describe(platform::json::Tag<ToolLifecyclePhase>);
const platform::json::Enum<ToolTerminalStatus>& describe(platform::json::Tag<ToolTerminalStatus>);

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
