#pragma once
// One item of a model's streamed answer, and why a reply ended. Plain values;
// any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <platform/json/codec_fwd.hpp>

namespace brenvik_message::stream {

enum class FinishReason { EndTurn, Stop, MaxTokens, ToolUse, ContentFilter, Other };

// "end_turn", "stop", "max_tokens", "tool_use", "content_filter", "other";
// written as that JSON string, and read from exactly those texts.
std::string_view text(FinishReason reason);

const platform::json::Enum<FinishReason>& describe(platform::json::Tag<FinishReason>);

// Maps a chat-completions `finish_reason` text (exact, case-sensitive):
// "stop" → EndTurn, "length" → MaxTokens, "tool_calls" and "function_call" →
// ToolUse, "content_filter" → ContentFilter, anything else → Other.
FinishReason from_openai(std::string_view finish_reason);

struct TokenUsage {
  std::uint32_t input = 0;
  std::uint32_t output = 0;
  std::uint32_t cache_read = 0;
  std::uint32_t cache_write = 0;
  std::uint32_t reasoning = 0;
  bool input_reported = false;
  bool output_reported = false;
  friend bool operator==(const TokenUsage&, const TokenUsage&) = default;
};

struct StreamChunk {
  // The upstream provider that actually served the request.
  struct ResolvedProvider {
    std::string name;
    friend bool operator==(const ResolvedProvider&, const ResolvedProvider&) = default;
  };
  struct TextStart {
    friend bool operator==(const TextStart&, const TextStart&) = default;
  };
  struct TextDelta {
    std::string text;
    friend bool operator==(const TextDelta&, const TextDelta&) = default;
  };
  struct TextEnd {
    friend bool operator==(const TextEnd&, const TextEnd&) = default;
  };
  struct ReasoningStart {
    friend bool operator==(const ReasoningStart&, const ReasoningStart&) = default;
  };
  struct ReasoningDelta {
    std::string text;
    friend bool operator==(const ReasoningDelta&, const ReasoningDelta&) = default;
  };
  struct ReasoningEnd {
    friend bool operator==(const ReasoningEnd&, const ReasoningEnd&) = default;
  };
  struct ToolCallStart {
    std::string id;
    std::string name;
    friend bool operator==(const ToolCallStart&, const ToolCallStart&) = default;
  };
  // The next piece of a started call's input.
  struct ToolInputDelta {
    std::string id;
    std::string text;
    friend bool operator==(const ToolInputDelta&, const ToolInputDelta&) = default;
  };
  struct ToolCall {
    std::string id;
    std::string name;
    std::string input;  // JSON text
    friend bool operator==(const ToolCall&, const ToolCall&) = default;
  };
  // A tool call the provider executed itself.
  struct ToolObserved {
    std::string id;
    std::string name;
    std::string input;  // JSON text
    friend bool operator==(const ToolObserved&, const ToolObserved&) = default;
  };
  struct ToolResultObserved {
    std::string id;
    std::string result;
    bool success = false;
    friend bool operator==(const ToolResultObserved&, const ToolResultObserved&) = default;
  };
  // A provider's running totals over the whole conversation, when it keeps
  // them; what the last three figures count is the provider's.
  struct RunningTotals {
    std::uint64_t input = 0;
    std::uint64_t output = 0;
    double cost = 0;
    std::uint64_t cache_read = 0;
    std::uint64_t cache_write = 0;
    std::uint64_t reasoning = 0;
    friend bool operator==(const RunningTotals&, const RunningTotals&) = default;
  };
  struct FinishStep {
    FinishReason reason = FinishReason::Other;
    TokenUsage usage;
    std::optional<RunningTotals> totals;
    friend bool operator==(const FinishStep&, const FinishStep&) = default;
  };
  struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
  };

  std::variant<ResolvedProvider, TextStart, TextDelta, TextEnd, ReasoningStart, ReasoningDelta, ReasoningEnd,
               ToolCallStart, ToolInputDelta, ToolCall, ToolObserved, ToolResultObserved, FinishStep, Error>
      kind;

  friend bool operator==(const StreamChunk&, const StreamChunk&) = default;
};

}  // namespace brenvik_message::stream
