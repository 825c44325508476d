#pragma once
// One tool call of an assistant message: the tool part, its state (tagged
// "status") with its times, and the snapshot of the call's lifecycle.
// Plain values: copies are deep, nothing is shared or locked.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <brenvik_protocol/update.hpp>
#include <platform/json/value.hpp>

#include "brenvik_message/session_record/file_part.hpp"
#include "brenvik_message/session_record/values.hpp"

namespace brenvik_message::session_record {

struct ToolTime {
  std::int64_t start = 0;
  std::optional<std::int64_t> end;
  std::optional<std::int64_t> compacted;  // carried as read; nothing sets it

  // Started now, with no end and no compacted moment.
  static ToolTime started();

  friend bool operator==(const ToolTime&, const ToolTime&) = default;
};

// Where a tool call stands, tagged "status": "pending", "running", "completed",
// "error" (in this order). Every state carries the call's input.
class ToolState {
 public:
  struct Pending {
    platform::json::Value input;
    std::string raw;  // the input as compact JSON text
    friend bool operator==(const Pending&, const Pending&) = default;
  };
  struct Running {
    platform::json::Value input;
    std::optional<std::string> title;
    OptionalJson metadata;
    ToolTime time;
    friend bool operator==(const Running&, const Running&) = default;
  };
  struct Completed {
    platform::json::Value input;
    std::string output;
    std::string title;
    platform::json::Value metadata;  // always present; null when none came
    ToolTime time;
    std::optional<std::vector<FilePart>> attachments;
    friend bool operator==(const Completed&, const Completed&) = default;
  };
  struct Error {
    platform::json::Value input;
    std::string error;
    OptionalJson metadata;
    ToolTime time;
    friend bool operator==(const Error&, const Error&) = default;
  };
  using Kind = std::variant<Pending, Running, Completed, Error>;

  ToolState() = default;
  template <class K>
    requires(!std::is_same_v<std::remove_cvref_t<K>, ToolState> && std::is_constructible_v<Kind, K &&>)
  ToolState(K&& kind) : kind(std::forward<K>(kind)) {}  // NOLINT(google-explicit-constructor)

  // The call's input, whatever the status.
  const platform::json::Value& input() const;

  Kind kind;

  friend bool operator==(const ToolState&, const ToolState&) = default;
};

// Where a tool call stands in its lifecycle, as last seen.
struct ToolLifecycleSnapshot {
  brenvik_protocol::update::ToolLifecyclePhase phase{};
  std::optional<std::string> tool_name;
  std::optional<std::string> description;
  std::optional<std::string> input;
  std::uint64_t input_bytes_received = 0;
  bool input_complete = false;
  std::optional<std::string> output;
  std::uint64_t output_bytes_received = 0;
  std::optional<brenvik_protocol::update::ToolTerminalStatus> terminal_status;
  OptionalJson metadata;

  friend bool operator==(const ToolLifecycleSnapshot&, const ToolLifecycleSnapshot&) = default;
};

// How a tool call's result came back.
enum class ToolOutcome { kSuccess, kError };

struct ToolPart {
  std::string id;
  std::string session_id;
  std::string message_id;
  std::string call_id;
  std::string tool;
  ToolState state;
  std::optional<ToolLifecycleSnapshot> lifecycle;
  OptionalJson metadata;
  std::optional<std::uint32_t> order;

  // A newly recorded call: a new part identifier, state pending with `input`
  // and `raw`, no lifecycle, metadata or order.
  static ToolPart create(std::string session_id, std::string message_id, std::string call_id,
                         std::string tool, platform::json::Value input, std::string raw);

  friend bool operator==(const ToolPart&, const ToolPart&) = default;
};

// Updates the part's lifecycle snapshot for a result that arrived: makes one
// (with the part's tool name) when the part has none; the phase becomes
// "completed" or "failed", the output and its byte length are recorded, the
// input is complete, the terminal status is "success" or "error", and
// `metadata`, when given, replaces the earlier metadata. The tool name,
// description, input and input byte count of an existing snapshot stay.
void record_result_in_lifecycle(ToolPart& part, std::string_view output, ToolOutcome outcome,
                                const OptionalJson& metadata);

// Applies a tool result to the part as the conversion of provider messages
// does: the state becomes completed (title the part's tool, metadata the given
// one or null) or error (metadata the given one or none), keeping the input,
// with start and end both now; then the lifecycle as above.
void apply_tool_result(ToolPart& part, std::string output, ToolOutcome outcome, OptionalJson metadata);

const platform::json::Record<ToolTime>& describe(platform::json::Tag<ToolTime>);
const platform::json::Record<ToolState::Pending>& describe(platform::json::Tag<ToolState::Pending>);
const platform::json::Record<ToolState::Running>& describe(platform::json::Tag<ToolState::Running>);
const platform::json::Record<ToolState::Completed>& describe(platform::json::Tag<ToolState::Completed>);
const platform::json::Record<ToolState::Error>& describe(platform::json::Tag<ToolState::Error>);
const platform::json::Union<ToolState::Kind>& describe(platform::json::Tag<ToolState::Kind>);
const platform::json::Record<ToolLifecycleSnapshot>& describe(platform::json::Tag<ToolLifecycleSnapshot>);
// A tool part on its own has no "type" key; as a message part it has one.
const platform::json::Record<ToolPart>& describe(platform::json::Tag<ToolPart>);

}  // namespace brenvik_message::session_record

template <>
struct platform::json::Codec<brenvik_message::session_record::ToolState>
    : platform::json::MemberCodec<&brenvik_message::session_record::ToolState::kind> {};
