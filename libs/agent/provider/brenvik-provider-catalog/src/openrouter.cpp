/*
 * Derives each OpenRouter row from the matching OpenAI row, so a change to a price, limit or
 * capability there shows up here too.
 */
#include "brenvik_provider_catalog/openrouter.hpp"

#include "brenvik_provider_catalog/openai.hpp"

namespace brenvik_provider_catalog::openrouter {

// The parameter is taken by value, so the edits touch only this function's own descriptor.
ModelInfo openrouter_model(ModelInfo model, std::string_view id, std::string_view name) {
  model.id = std::string(id);
  model.name = std::string(name);
  model.provider_id = "openrouter";
  return model;
}

ModelInfo openai_gpt_5_2() { return openrouter_model(openai::gpt_5_2(), "openai/gpt-5.2", "OpenAI GPT-5.2"); }
ModelInfo openai_gpt_5_1() { return openrouter_model(openai::gpt_5_1(), "openai/gpt-5.1", "OpenAI GPT-5.1"); }
ModelInfo openai_gpt_4o() { return openrouter_model(openai::gpt_4o(), "openai/gpt-4o", "OpenAI GPT-4o"); }
ModelInfo openai_gpt_4o_mini() {
  return openrouter_model(openai::gpt_4o_mini(), "openai/gpt-4o-mini", "OpenAI GPT-4o mini");
}

}  // namespace brenvik_provider_catalog::openrouter
