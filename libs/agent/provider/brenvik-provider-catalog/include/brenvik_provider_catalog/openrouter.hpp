#pragma once
// OpenRouter's built-in models: OpenAI rows served through OpenRouter. Each
// function builds a new, independent descriptor; any thread.

#include <string_view>

#include "brenvik_message/model.hpp"

namespace brenvik_provider_catalog::openrouter {

using brenvik_message::model::ModelInfo;

// `model` under OpenRouter: its id and display name replaced, provider
// "openrouter", everything else kept.
ModelInfo openrouter_model(ModelInfo model, std::string_view id, std::string_view name);

ModelInfo openai_gpt_5_2();
ModelInfo openai_gpt_5_1();
ModelInfo openai_gpt_4o();
ModelInfo openai_gpt_4o_mini();

}  // namespace brenvik_provider_catalog::openrouter
