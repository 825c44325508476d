#pragma once
// Repeated tool-call detection within one prompt, the lifecycle update of one
// tool call, and the test of whether a finished model step is complete.
//
// `DoomLoopDetector` remembers the recent calls of the current prompt by a
// semantic key (the tool name and the canonical JSON of the arguments, or,
// for "execute_typescript", its normalised code), so that calls differing
// only in member order or code layout count as one; and it remembers the
// output of successful calls, so that an equivalent later call is answered
// from it. The cache holds only answers that no later call can make stale:
// after every executed call the turn calls `record_executed`, which drops the
// whole cache after a tool that needs permission (any such tool may change
// what others read) and caches only the outputs of the other tools.
//
// The detector is not synchronised; the loop keeps it behind a mutex.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <brenvik_message/inference.hpp>
#include <brenvik_message/stream.hpp>
#include <brenvik_protocol/update.hpp>
#include <platform/json/value.hpp>

#include "brenvik_agent_loop/context/update.hpp"

namespace brenvik_tools::registry {
class ToolRegistry;
}

namespace brenvik_agent_loop::standard::tool_history {

// Consecutive equivalent calls that make a repetition; the turn's texts print it.
inline constexpr std::size_t kRepeatThreshold = 2;
inline constexpr std::size_t kMaxHistory = 100;
inline constexpr std::size_t kTrimmedHistory = 50;

struct ToolCallRecord {
  std::string tool;
  std::string key;
  friend bool operator==(const ToolCallRecord&, const ToolCallRecord&) = default;
};

struct RepeatCheck {
  struct Proceed {
    friend bool operator==(const Proceed&, const Proceed&) = default;
  };
  struct CachedSuccess {
    std::string output;
    friend bool operator==(const CachedSuccess&, const CachedSuccess&) = default;
  };
  struct Repeated {
    friend bool operator==(const Repeated&, const Repeated&) = default;
  };
  std::variant<Proceed, CachedSuccess, Repeated> kind;
  friend bool operator==(const RepeatCheck&, const RepeatCheck&) = default;
};

class DoomLoopDetector {
 public:
  void reset();
  // `CachedSuccess` (not recorded) when an equivalent call succeeded; else
  // records the call and answers `Repeated` when it repeats the one before.
  RepeatCheck record_and_check(std::string_view tool_name, const platform::json::Value& arguments);
  // Stores `output` under the call's key, replacing an earlier one.
  void record_success(std::string_view tool_name, const platform::json::Value& arguments, std::string output);
  // Drops every cached output (the recorded calls stay).
  void forget_successes();
  // What the turn does after it ran a call: a tool that needs permission may
  // have changed anything another call reads, so every cached output is
  // dropped and its own is not kept; any other tool's successful output
  // (`output` present) is cached.
  void record_executed(std::string_view tool_name, const platform::json::Value& arguments, bool requires_permission,
                       std::optional<std::string> output);

  const std::vector<ToolCallRecord>& history() const { return history_; }
  std::size_t cached_successes() const { return successes_.size(); }

 private:
  std::vector<ToolCallRecord> history_;  // oldest first, at most kMaxHistory
  std::unordered_map<std::string, std::string> successes_;
};

// `tool_name` ":" body, where the body is "code:" + the normalised code for
// "execute_typescript" with object arguments, else the canonical JSON.
std::string semantic_tool_key(std::string_view tool_name, const platform::json::Value& arguments);
// The words (runs without Unicode white space) joined by single spaces.
std::string collapse_whitespace(std::string_view text);
// Trimmed lines without blanks and "//" comments, split at ";" into trimmed,
// non-empty statements.
std::vector<std::string> normalize_execute_typescript_code(std::string_view code);

context::update::ToolLifecycleUpdate tool_lifecycle_update(
    std::string call_id, brenvik_protocol::update::ToolLifecyclePhase phase, std::string tool_name,
    std::optional<std::string> input, std::optional<std::string> output,
    std::optional<brenvik_protocol::update::ToolTerminalStatus> terminal_status,
    std::optional<platform::json::Value> metadata);

// Whether a finished step is structurally complete: a finish report came;
// every call has a non-blank id of at most 256 bytes, unique in the step, and
// a name of 1 to 256 bytes; and by reason: `end_turn` and `stop` without
// calls, or any step with calls whose reason is `tool_use`, `end_turn` or
// `stop` when definitions were offered and every call names a registered,
// offered tool (several servers finish a tool-calling step with "stop");
// `max_tokens`, `content_filter` and `other` never.
bool completed_step(std::span<const brenvik_message::inference::ToolDefinition> offered,
                    const brenvik_tools::registry::ToolRegistry& registry, bool finish_seen,
                    brenvik_message::stream::FinishReason reason,
                    std::span<const brenvik_message::stream::StreamChunk::ToolCall> tool_calls);

}  // namespace brenvik_agent_loop::standard::tool_history
