#pragma once
// The Anthropic API's built-in models. Each function builds a new, independent
// descriptor; any thread.

#include <string_view>

#include "brenvik_message/model.hpp"

namespace brenvik_provider_catalog::anthropic {

using brenvik_message::model::ModelInfo;

// The shared shape of the adaptive Claude rows: provider "anthropic", the
// "claude" tokenizer at 3.8 characters per token, cache writes at 1.25 times
// the input price, 1000000 tokens of context and 128000 of output, capability
// set A, active.
ModelInfo claude_adaptive(std::string_view id, std::string_view name, std::string_view family, double input,
                          double output, double cache_read);

ModelInfo claude_opus_5_5();
ModelInfo claude_fable_5_1();
ModelInfo claude_sonnet_5_5();
ModelInfo claude_haiku_5_5();
ModelInfo claude_haiku_4_5();  // "claude-haiku-4-5-20251001"
ModelInfo claude_fable_5();
ModelInfo claude_opus_5();
ModelInfo claude_sonnet_5();
ModelInfo claude_opus_4_8();
ModelInfo claude_opus_4_7();
ModelInfo claude_opus_4_6();
ModelInfo claude_sonnet_4_6();
ModelInfo claude_opus_4_5();    // "claude-opus-4-5-20251101"
ModelInfo claude_sonnet_4_5();  // "claude-sonnet-4-5-20250929"

}  // namespace brenvik_provider_catalog::anthropic
