#pragma once
// What a provider's answer stream is made of: the stream of items itself, and
// the usage report of a chat-completions stream as its last chunk carrying one
// gives it (absent counts were not reported by the endpoint).

#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "brenvik_message/stream.hpp"
#include "brenvik_provider/error.hpp"
#include "platform/async/cancellation.hpp"
#include "platform/async/clock.hpp"
#include "platform/async/wait.hpp"
#include "platform/json/codec.hpp"

namespace brenvik_provider::stream {

// The streamed answer of one request: stream items, or one error after which
// the stream ends. The stream owns everything it reads (the response body, a
// copy of the token `generate` was given); it may be moved to and read on any
// thread, by one reader at a time. Dropping it closes the response.
class ChunkStream {
 public:
  using Item = tl::expected<brenvik_message::stream::StreamChunk, error::ProviderError>;
  using Next = tl::expected<std::optional<Item>, platform::async::WaitError>;

  virtual ~ChunkStream() = default;
  // The next item, waiting for the body as needed; none at the end. `token`
  // counts as the token given to `generate` does (either one cancels the
  // answer, as the provider's stream says). When `deadline` passes before an
  // item is ready the wait ends with kTimedOut and the stream stays readable:
  // nothing is lost, and the provider's own stall watch keeps counting.
  virtual Next next(const platform::async::CancellationToken& token, platform::async::Deadline deadline = {}) = 0;
};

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
