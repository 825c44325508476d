/*
 * Ties the JSON member names of one stream chunk to the C++ fields that hold them, from token
 * counts up to the whole chunk. The Tag argument picks the describe overload, and each overload
 * hands out a table it builds once, on its first call. As the tables are function-local statics,
 * the returned references stay valid for the rest of the program and a first call from several
 * threads still builds one table.
 */
#include "wire_records.hpp"

namespace json = platform::json;

namespace brenvik_provider::stream {

const json::Record<PromptTokensDetails>& describe(json::Tag<PromptTokensDetails>) {
  static const json::Record<PromptTokensDetails> r{"PromptTokensDetails", {
      json::field("cached_tokens", &PromptTokensDetails::cached_tokens),
  }};
  return r;
}

const json::Record<CompletionTokensDetails>& describe(json::Tag<CompletionTokensDetails>) {
  static const json::Record<CompletionTokensDetails> r{"CompletionTokensDetails", {
      json::field("reasoning_tokens", &CompletionTokensDetails::reasoning_tokens),
  }};
  return r;
}

const json::Record<OpenAiUsage>& describe(json::Tag<OpenAiUsage>) {
  static const json::Record<OpenAiUsage> r{"OpenAiUsage", {
      json::field("prompt_tokens", &OpenAiUsage::prompt_tokens),
      json::field("completion_tokens", &OpenAiUsage::completion_tokens),
      json::field("prompt_tokens_details", &OpenAiUsage::prompt_tokens_details),
      json::field("completion_tokens_details", &OpenAiUsage::completion_tokens_details),
  }};
  return r;
}

}  // namespace brenvik_provider::stream

namespace brenvik_provider::chat_completion_wire::records {

const json::Record<FunctionDelta>& describe(json::Tag<FunctionDelta>) {
  static const json::Record<FunctionDelta> r{"FunctionDelta", {
      json::field("name", &FunctionDelta::name),
      json::field("arguments", &FunctionDelta::arguments),
  }};
  return r;
}

const json::Record<ToolCallDelta>& describe(json::Tag<ToolCallDelta>) {
  static const json::Record<ToolCallDelta> r{"ToolCallDelta", {
      json::field("index", &ToolCallDelta::index),
      json::field("id", &ToolCallDelta::id),
      json::field("function", &ToolCallDelta::function),
  }};
  return r;
}

const json::Record<ChunkDelta>& describe(json::Tag<ChunkDelta>) {
  // Both reasoning spellings have a field of their own, so a chunk that sends either one, or both,
  // loses nothing here.
  static const json::Record<ChunkDelta> r{"ChunkDelta", {
      json::field("content", &ChunkDelta::content),
      json::field("reasoning_content", &ChunkDelta::reasoning_content),
      json::field("reasoning", &ChunkDelta::reasoning),
      json::field("refusal", &ChunkDelta::refusal),
      json::field("tool_calls", &ChunkDelta::tool_calls),
  }};
  return r;
}

const json::Record<ChunkChoice>& describe(json::Tag<ChunkChoice>) {
  // Defaulted because delta is a plain struct: a closing choice such as {"finish_reason":"stop"}
  // still reads, with a delta in which nothing is set.
  static const json::Record<ChunkChoice> r{"ChunkChoice", {
      json::field("delta", &ChunkChoice::delta, json::defaulted),
      json::field("finish_reason", &ChunkChoice::finish_reason),
  }};
  return r;
}

const json::Record<ChatChunk>& describe(json::Tag<ChatChunk>) {
  // A chunk with only "usage" or only "error" reads with an empty choices list. "providerMetadata"
  // is spelled as on the wire, unlike its field.
  static const json::Record<ChatChunk> r{"ChatChunk", {
      json::field("choices", &ChatChunk::choices, json::defaulted),
      json::field("usage", &ChatChunk::usage),
      json::field("providerMetadata", &ChatChunk::provider_metadata),
      json::field("error", &ChatChunk::error),
  }};
  return r;
}

}  // namespace brenvik_provider::chat_completion_wire::records
