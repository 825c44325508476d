#pragma once
// The OpenAI API's built-in models. Each function builds a new, independent
// descriptor; any thread.

#include <cstdint>
#include <string_view>

#include "brenvik_message/model.hpp"

namespace brenvik_provider_catalog::openai {

using brenvik_message::model::ModelInfo;

enum class Tools { kOffered, kNone };

// The shared shape of the newer reasoning rows: provider "openai", the
// "o200k_base" tokenizer at 4.0 characters per token, cache writes at 1.25
// times the input price, 128000 tokens of output, capability set A with tool
// calls unless `tools` is kNone, active. Prices in the order input, cache
// read, output.
ModelInfo gpt_reasoning(std::string_view id, std::string_view name, std::string_view family, double input,
                        double cache_read, double output, std::uint32_t context, Tools tools);

ModelInfo gpt_5_6();
ModelInfo gpt_6_astra();
ModelInfo gpt_6_1_sol();
ModelInfo gpt_6_sol();
ModelInfo gpt_6_luna();
ModelInfo gpt_5_6_terra();
ModelInfo gpt_5_6_luna();
ModelInfo gpt_5_4_mini();
ModelInfo gpt_5_4_nano();
ModelInfo gpt_5_2();
ModelInfo gpt_5_1();
ModelInfo gpt_5();
ModelInfo gpt_5_mini();
ModelInfo gpt_5_nano();
ModelInfo gpt_4_1();
ModelInfo gpt_4_1_mini();
ModelInfo gpt_4_1_nano();
ModelInfo gpt_4o();
ModelInfo gpt_4o_mini();
ModelInfo o1();
ModelInfo o3();
ModelInfo o3_mini();
ModelInfo o4_mini();

}  // namespace brenvik_provider_catalog::openai
