#pragma once
// The pieces of the turn's observational memory that the turn and the
// benchmarks use directly: the history's token total and the prompt block.

#include <cstdint>
#include <optional>
#include <span>

#include <brenvik_message/conversation.hpp>

#include "brenvik_agent_loop/standard.hpp"

namespace brenvik_observational_memory {
struct TokenCounter;
}

namespace brenvik_agent_loop::standard::memory {

// The tokens of every part of `messages` with `count_str`: a text by its
// text, a tool use by its input as compact JSON, a tool result by its
// content; images and thinking count 0. The sum saturates at the largest u32.
std::uint32_t message_token_total(std::span<const brenvik_message::conversation::Message> messages,
                                  const brenvik_observational_memory::TokenCounter& counter);

// The memory state's block for the system prompt, with its note count and
// active tokens; none without a memory state.
std::optional<MemoryHook::PromptBlock> prompt_block(const context::LoopContext& context);

}  // namespace brenvik_agent_loop::standard::memory
