#pragma once
// The records of one chat-completions stream chunk. Members not listed are
// ignored; null reads as absent, except for "choices" and "delta", where null
// makes the chunk unreadable (they are defaulted, not optional).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "brenvik_provider/stream.hpp"
#include "platform/json/codec.hpp"

namespace brenvik_provider::chat_completion_wire::records {

struct FunctionDelta {
  std::optional<std::string> name;
  std::optional<std::string> arguments;
};

struct ToolCallDelta {
  // Some servers send each call whole, with an id and no index; the decoder
  // gives such a fragment its index.
  std::optional<std::uint64_t> index;
  std::optional<std::string> id;
  std::optional<FunctionDelta> function;
};

struct ChunkDelta {
  std::optional<std::string> content;
  std::optional<std::string> reasoning_content;
  std::optional<std::string> reasoning;
  std::optional<std::string> refusal;
  std::optional<std::vector<ToolCallDelta>> tool_calls;
};

struct ChunkChoice {
  ChunkDelta delta;
  std::optional<std::string> finish_reason;
};

struct ChatChunk {
  std::vector<ChunkChoice> choices;
  std::optional<stream::OpenAiUsage> usage;
  std::optional<platform::json::Value> provider_metadata;  // "providerMetadata"
  std::optional<platform::json::Value> error;              // an error sent inside the stream
};

const platform::json::Record<FunctionDelta>& describe(platform::json::Tag<FunctionDelta>);
const platform::json::Record<ToolCallDelta>& describe(platform::json::Tag<ToolCallDelta>);
const platform::json::Record<ChunkDelta>& describe(platform::json::Tag<ChunkDelta>);
const platform::json::Record<ChunkChoice>& describe(platform::json::Tag<ChunkChoice>);
const platform::json::Record<ChatChunk>& describe(platform::json::Tag<ChatChunk>);

}  // namespace brenvik_provider::chat_completion_wire::records
