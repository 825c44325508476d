/*
 * Builds the StreamChunk values that StreamDecoder puts into its output, so the decoder need not
 * spell out the nested types. Start, delta and end items carry no link to one another; the
 * decoder's open flags keep them paired and in order. The last two functions do more: one turns
 * the usage record into the finish step, the other has the assembled tool calls checked before
 * `end` emits them.
 */
#pragma once
// The stream items the decoder makes, in one place.

#include <optional>
#include <string>
#include <vector>

#include "brenvik_message/completion_admission.hpp"
#include "brenvik_message/stream.hpp"
#include "brenvik_provider/chat_completion_wire.hpp"
#include "brenvik_provider/stream.hpp"

namespace brenvik_provider::chat_completion_wire::detail::items {

using brenvik_message::stream::FinishReason;
using brenvik_message::stream::StreamChunk;

inline StreamChunk text_start() { return {StreamChunk::TextStart{}}; }
inline StreamChunk text_delta(std::string text) { return {StreamChunk::TextDelta{std::move(text)}}; }
inline StreamChunk text_end() { return {StreamChunk::TextEnd{}}; }
inline StreamChunk reasoning_start() { return {StreamChunk::ReasoningStart{}}; }
inline StreamChunk reasoning_delta(std::string text) { return {StreamChunk::ReasoningDelta{std::move(text)}}; }
inline StreamChunk reasoning_end() { return {StreamChunk::ReasoningEnd{}}; }
// Sent as soon as a fragment brings the name, with the id known by then, which can still be empty;
// the arguments follow only in `tool_call`, whole.
inline StreamChunk tool_call_start(std::string id, std::string name) {
  return {StreamChunk::ToolCallStart{std::move(id), std::move(name)}};
}
inline StreamChunk tool_call(std::string id, std::string name, std::string arguments) {
  return {StreamChunk::ToolCall{std::move(id), std::move(name), std::move(arguments)}};
}
inline StreamChunk served_by(std::string name) { return {StreamChunk::ResolvedProvider{std::move(name)}}; }

inline FinishReason finish_from_openai(std::string_view text) { return brenvik_message::stream::from_openai(text); }
// Outside strict mode the decoder replaces such a reason with `end_turn`; strict mode passes it
// on.
inline bool is_other(FinishReason reason) { return reason == FinishReason::Other; }
inline FinishReason end_turn() { return FinishReason::EndTurn; }

// The final step: the usage counts of the last usage report, 0 when not
// reported; no cache-write count on this wire.
inline StreamChunk finish_step(FinishReason reason, const std::optional<stream::OpenAiUsage>& usage) {
  StreamChunk::FinishStep step;
  step.reason = reason;
  if (usage) {
    step.usage.input = usage->prompt_tokens.value_or(0);
    step.usage.output = usage->completion_tokens.value_or(0);
    if (usage->prompt_tokens_details) step.usage.cache_read = usage->prompt_tokens_details->cached_tokens.value_or(0);
    if (usage->completion_tokens_details) {
      step.usage.reasoning = usage->completion_tokens_details->reasoning_tokens.value_or(0);
    }
    // Tells a reported 0 from a missing count: prompt_tokens 12 without completion_tokens gives
    // input 12 and output 0, with only `input_reported` true.
    step.usage.input_reported = usage->prompt_tokens.has_value();
    step.usage.output_reported = usage->completion_tokens.has_value();
  }
  return {std::move(step)};
}

// The fault of the assembled calls' identities, for strict mode; gaps take part.
inline std::optional<std::string> check_tool_identities(const std::vector<StreamDecoder::ToolCallAccumulator>& calls) {
  std::vector<brenvik_message::completion_admission::FinalToolCall> finals;
  finals.reserve(calls.size());
  // Copies, because `end` still moves the ids, names and arguments out of the same calls
  // afterwards. Fragments for indexes 0 and 2 alone leave an empty entry at 1, which is passed on
  // too.
  for (const auto& call : calls) finals.push_back({call.id, call.name, call.arguments});
  auto checked = brenvik_message::completion_admission::validate_tool_identities(finals);
  if (!checked) return checked.error().message();
  return std::nullopt;
}

}  // namespace brenvik_provider::chat_completion_wire::detail::items
