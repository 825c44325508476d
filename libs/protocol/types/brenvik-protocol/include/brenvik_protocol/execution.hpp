#pragma once
// Who serves a model request (`Authority`), what is known of whether a tool
// call took effect (`ToolEvidence`), and the rule by which a stored tool record's
// state, evidence and lifecycle must agree. Plain values; any thread.
//
// JSON, through the JSON layer's codec (`platform::json::write_text`,
// `write_value`, `read_text<Authority>`, `read_value<Authority>`):
//   {"provider":"p","model":"m","route":"r","credential_source":null,"credential_identity":null}
// "route" is left out when absent; the two credential members are null when
// absent. On reading "provider" and "model" are required and the other three
// may be missing or null. Evidence is the string of its text.

#include <optional>
#include <string>
#include <string_view>

#include <platform/json/codec.hpp>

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

const platform::json::Record<Authority>& describe(platform::json::Tag<Authority>);

enum class ToolEvidence { None, ProvenUnexecuted, Confirmed, Uncertain };

const platform::json::Enum<ToolEvidence>& describe(platform::json::Tag<ToolEvidence>);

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
