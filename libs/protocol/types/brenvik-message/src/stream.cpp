/*
 * Ties each FinishReason to its JSON text in one table and maps the finish reasons of OpenAI-style
 * responses onto the enum. text() looks names up in the table that describe() returns, so a
 * spelling is changed in one place.
 */
#include "brenvik_message/stream.hpp"

#include <platform/json/codec.hpp>

namespace brenvik_message::stream {

namespace json = platform::json;

const json::Enum<FinishReason>& describe(json::Tag<FinishReason>) {
  using F = FinishReason;
  static const json::Enum<F> table{"FinishReason",
                                   {{F::EndTurn, "end_turn"},
                                    {F::Stop, "stop"},
                                    {F::MaxTokens, "max_tokens"},
                                    {F::ToolUse, "tool_use"},
                                    {F::ContentFilter, "content_filter"},
                                    {F::Other, "other"}}};
  return table;
}

std::string_view text(FinishReason reason) { return describe(json::Tag<FinishReason>{}).text(reason); }

// Unlisted input, the empty text included, becomes Other instead of an error. "stop" gives
// EndTurn, so this function never returns Stop.
FinishReason from_openai(std::string_view finish_reason) {
  if (finish_reason == "stop") return FinishReason::EndTurn;
  if (finish_reason == "length") return FinishReason::MaxTokens;
  if (finish_reason == "tool_calls" || finish_reason == "function_call") return FinishReason::ToolUse;
  if (finish_reason == "content_filter") return FinishReason::ContentFilter;
  return FinishReason::Other;
}

}  // namespace brenvik_message::stream
