#pragma once
// The usage report of a chat-completions stream, as its last chunk carrying
// one gives it. Absent counts were not reported by the endpoint.

#include <cstdint>
#include <optional>

#include "platform/json/codec.hpp"

namespace brenvik_provider::stream {

struct PromptTokensDetails {
  std::optional<std::uint32_t> cached_tokens;
};

struct CompletionTokensDetails {
  std::optional<std::uint32_t> reasoning_tokens;
};

struct OpenAiUsage {
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
  std::optional<PromptTokensDetails> prompt_tokens_details;
  std::optional<CompletionTokensDetails> completion_tokens_details;
};

const platform::json::Record<PromptTokensDetails>& describe(platform::json::Tag<PromptTokensDetails>);
const platform::json::Record<CompletionTokensDetails>& describe(platform::json::Tag<CompletionTokensDetails>);
const platform::json::Record<OpenAiUsage>& describe(platform::json::Tag<OpenAiUsage>);

}  // namespace brenvik_provider::stream
