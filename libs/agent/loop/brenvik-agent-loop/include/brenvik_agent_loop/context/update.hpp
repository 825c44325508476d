#pragma once
// `LoopUpdate`: the one event type by which a running turn tells the
// conversation session what happens (streamed text, tool activity, usage,
// notices, recovery status, memory, transcript details, step summaries).
// Updates travel over the context's unbounded channel; the loop never waits
// for them and never reads them back.
//
// Which text goes where: "[context] " texts of skills and tools and
// context-limit errors are `Notice`; waits, repeated-call answers and skill
// loading are `StatusText`; stream and provider errors are `ErrorNotice`.
//
// Plain values owned by whoever holds them; any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <brenvik_message/conversation.hpp>
#include <brenvik_message/session_record/tool.hpp>
#include <platform/json/value.hpp>

namespace brenvik_agent_loop::recovery::status {
struct Status;
}
namespace brenvik_agent_loop::context {
struct ObservationalMemoryStateSnapshot;
}

namespace brenvik_agent_loop::context::update {

using platform::json::Value;

// The lifecycle of one tool call as the session's view shows it.
struct ToolLifecycleUpdate {
  std::string call_id;
  brenvik_message::session_record::ToolLifecycleSnapshot snapshot;
  std::uint32_t sequence = 0;  // always 0 from the loop
  friend bool operator==(const ToolLifecycleUpdate&, const ToolLifecycleUpdate&) = default;
};

struct ServedBy { std::string provider; };
// A recovery status record (built by the recovery state).
struct RecoveryStatus { std::shared_ptr<const recovery::status::Status> status; };
struct RecoveryStatusChanged {};
struct GuidanceApplied { std::string input_id; std::string text; };
struct TextDelta { std::string text; };
struct ReasoningDelta { std::string text; };
struct ToolCallStarted { std::string call_id; std::string tool_name; std::string input; };
struct ToolResult {
  std::string call_id;
  std::string tool_name;
  std::string output;
  std::optional<Value> metadata;
  bool success = false;
};
struct ToolLifecycle { ToolLifecycleUpdate lifecycle; };
struct FinalResponse { std::string text; };
struct TokenUsage {
  // All six present when the report carried usage, all absent otherwise.
  std::optional<std::uint64_t> input_tokens;
  std::optional<std::uint64_t> output_tokens;
  std::optional<double> cost;
  std::optional<std::uint64_t> cache_read_tokens;
  std::optional<std::uint64_t> cache_write_tokens;
  std::optional<std::uint64_t> reasoning_tokens;
  double step_cost = 0;  // input/1e6 × input price + output/1e6 × output price
  std::uint32_t step_input_tokens = 0;
  std::uint32_t step_output_tokens = 0;
  std::uint32_t context_window = 0;
};
struct Notice { std::string text; };
struct StatusText { std::string text; };
struct ErrorNotice { std::string text; };
struct ObservationalMemory {
  std::shared_ptr<const ObservationalMemoryStateSnapshot> snapshot;
};
struct PersistMessages { std::vector<brenvik_message::conversation::Message> messages; };
struct TranscriptDetail { std::string key; std::string category; Value detail; };
// One finished model step.
struct StepSummary {
  std::string request_id;  // the step's UUID
  std::string model;       // the model's id
  std::string finish_reason;  // "EndTurn", "Stop", "MaxTokens", "ToolUse", "ContentFilter", "Other"
  Value request;   // the request record
  Value response;  // the response record
  double start_time_ms = 0;  // milliseconds since the Unix epoch
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_tokens = 0;
  double step_cost = 0;
  std::uint64_t time_to_first_token_ms = 0;
  std::uint64_t duration_ms = 0;
};

// The variants in their fixed order.
using LoopUpdate = std::variant<ServedBy, RecoveryStatus, RecoveryStatusChanged, GuidanceApplied, TextDelta,
                                ReasoningDelta, ToolCallStarted, ToolResult, ToolLifecycle, FinalResponse,
                                TokenUsage, Notice, StatusText, ErrorNotice, ObservationalMemory, PersistMessages,
                                TranscriptDetail, StepSummary>;

// "ServedBy", "ToolResult", ...: the variant's name, for logs and tests.
std::string_view name(const LoopUpdate& update);

}  // namespace brenvik_agent_loop::context::update

namespace brenvik_agent_loop::context {
using update::LoopUpdate;
}
