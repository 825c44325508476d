#pragma once
// Who serves a model request (`Authority`), what is known of whether a tool
// call took effect (`ToolEvidence`), and the rule by which a stored tool record's
// state, evidence and lifecycle must agree. Plain values; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "brenvik_protocol/update.hpp"

namespace brenvik_protocol::execution {

struct Authority {
  std::string provider;
  std::string model;
  std::optional<std::string> route;
  std::optional<std::string> credential_source;
  std::optional<std::string> credential_identity;

  // Every field, byte for byte; absent equals only absent.
  friend bool operator==(const Authority&, const Authority&) = default;
};

enum class ToolEvidence { None, ProvenUnexecuted, Confirmed, Uncertain };

// "none", "proven_unexecuted", "confirmed", "uncertain".
std::string_view text(ToolEvidence evidence);
// "None", "ProvenUnexecuted", "Confirmed", "Uncertain": for people, not storage.
std::string_view display_name(ToolEvidence evidence);

// The state of a stored tool part: "pending", "running", "completed", "error".
enum class ToolStateKind { Pending, Running, Completed, Error };

// The phase and terminal status of a tool part's lifecycle snapshot.
struct ToolLifecycleValues {
  update::ToolLifecyclePhase phase;
  std::optional<update::ToolTerminalStatus> terminal_status;
};

// Whether a tool record's state, evidence and (when it has a snapshot) lifecycle
// agree:
//   pending   | proven_unexecuted              | ready_to_execute              | none
//   running   | uncertain                      | executing, streaming_output   | none
//   completed | confirmed                      | completed                     | success
//   error     | proven_unexecuted, confirmed,  | failed, interrupted,          | error, interrupted,
//             | uncertain                      | cancelled                     | cancelled (paired)
// Without a snapshot only the state and the evidence are checked.
bool tool_record_agrees(ToolStateKind state, ToolEvidence evidence,
                        const std::optional<ToolLifecycleValues>& lifecycle);

}  // namespace brenvik_protocol::execution
