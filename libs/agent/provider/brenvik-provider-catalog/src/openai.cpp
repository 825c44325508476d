/*
 * Builds the OpenAI model descriptors from two helpers, each called by a group of one-line row
 * functions. Rows made by gpt_reasoning share the tokenizer, output limit and capability set, and
 * derive the cache-write price from the input price. Rows made by gpt pass their own tokenizer,
 * limits and capability set and get a cache-write price of 0. No state is shared between calls,
 * since each helper fills a local ModelInfo and returns it by value.
 */
#include "brenvik_provider_catalog/openai.hpp"

#include "brenvik_message/model.hpp"
#include "brenvik_provider_catalog/capability_sets.hpp"

namespace brenvik_provider_catalog::openai {

using namespace capability_sets;  // NOLINT: the set names read as the table's letters

namespace {

using brenvik_message::model::ModelCapabilities;
using brenvik_message::model::ModelStatus;

// The rows that set every value themselves: no cache-write price.
ModelInfo gpt(std::string_view id, std::string_view name, std::string_view family, std::string_view tokenizer,
              double input, double output, double cache_read, std::uint32_t context, std::uint32_t output_limit,
              const ModelCapabilities& capabilities) {
  ModelInfo m;
  m.id = std::string(id);
  m.provider_id = "openai";
  m.name = std::string(name);
  m.family = std::string(family);
  m.tokenizer = {.id = std::string(tokenizer), .chars_per_token = 4.0f};
  m.cost = {.input = input, .output = output, .cache_read = cache_read, .cache_write = 0};
  m.limit = {.context = context, .output = output_limit};
  m.capabilities = capabilities;
  m.status = ModelStatus::Active;
  return m;
}

}  // namespace

// Takes cache_read before output, while gpt takes output before cache_read. All three prices are
// doubles, so a row moved from one helper to the other without reordering its arguments still
// compiles, with the two prices swapped.
ModelInfo gpt_reasoning(std::string_view id, std::string_view name, std::string_view family, double input,
                        double cache_read, double output, std::uint32_t context, Tools tools) {
  ModelInfo m;
  m.id = std::string(id);
  m.provider_id = "openai";
  m.name = std::string(name);
  m.family = std::string(family);
  m.tokenizer = {.id = "o200k_base", .chars_per_token = 4.0f};
  // An input price of 4, as in gpt_5_6, gives a cache-write price of 5; an input price of 10 gives
  // 12.5.
  m.cost = {.input = input, .output = output, .cache_read = cache_read, .cache_write = input * 1.25};
  m.limit = {.context = context, .output = 128000};
  m.capabilities = kA;
  // Must come after the kA assignment, which sets tool_call to true and would undo a kNone choice.
  // Only this descriptor's copy changes; kA itself is constexpr.
  m.capabilities.tool_call = tools == Tools::kOffered;
  m.status = ModelStatus::Active;
  return m;
}

ModelInfo gpt_5_6() { return gpt_reasoning("gpt-5.6", "GPT-5.6", "gpt-5", 4, 0.4, 20, 1050000, Tools::kOffered); }
ModelInfo gpt_6_astra() {
  return gpt_reasoning("gpt-6-astra", "GPT-6 Astra", "gpt-6", 10, 1, 50, 1050000, Tools::kNone);
}
// Cache reads cost a twentieth of the input price here (0.1 against 2); in the other gpt_reasoning
// rows they cost a tenth.
ModelInfo gpt_6_1_sol() {
  return gpt_reasoning("gpt-6.1-sol", "GPT-6.1 Sol", "gpt-6", 2, 0.1, 10, 1050000, Tools::kNone);
}
ModelInfo gpt_6_sol() { return gpt_reasoning("gpt-6-sol", "GPT-6 Sol", "gpt-6", 2, 0.2, 10, 1050000, Tools::kOffered); }
ModelInfo gpt_6_luna() {
  return gpt_reasoning("gpt-6-luna", "GPT-6 Luna", "gpt-6", 0.1, 0.01, 0.5, 1050000, Tools::kOffered);
}
ModelInfo gpt_5_6_terra() {
  return gpt_reasoning("gpt-5.6-terra", "GPT-5.6 Terra", "gpt-5", 2, 0.2, 12, 1050000, Tools::kOffered);
}
ModelInfo gpt_5_6_luna() {
  return gpt_reasoning("gpt-5.6-luna", "GPT-5.6 Luna", "gpt-5", 0.2, 0.02, 1.2, 1050000, Tools::kOffered);
}
ModelInfo gpt_5_4_mini() {
  return gpt_reasoning("gpt-5.4-mini", "GPT-5.4 mini", "gpt-5", 0.75, 0.075, 4.5, 400000, Tools::kOffered);
}
ModelInfo gpt_5_4_nano() {
  return gpt_reasoning("gpt-5.4-nano", "GPT-5.4 nano", "gpt-5", 0.2, 0.02, 1.25, 400000, Tools::kOffered);
}

// Arguments run input, output, cache read, context, output limit: 2.5, 10, 1.25, 256000, 32768. In
// each row built by gpt the cache-read price is half the input price.
ModelInfo gpt_5_2() { return gpt("gpt-5.2", "GPT-5.2", "gpt-5", "cl100k_base", 2.5, 10, 1.25, 256000, 32768, kC); }
ModelInfo gpt_5_1() { return gpt("gpt-5.1", "GPT-5.1", "gpt-5", "cl100k_base", 2.5, 10, 1.25, 256000, 32768, kC); }
ModelInfo gpt_5() { return gpt("gpt-5", "GPT-5", "gpt-5", "cl100k_base", 2.5, 10, 1.25, 256000, 32768, kC); }
ModelInfo gpt_5_mini() {
  return gpt("gpt-5-mini", "GPT-5 mini", "gpt-5", "cl100k_base", 0.4, 1.6, 0.2, 128000, 16384, kD);
}
// Uses kE, so unlike gpt_5_mini with kD this row reports no reasoning.
ModelInfo gpt_5_nano() {
  return gpt("gpt-5-nano", "GPT-5 nano", "gpt-5", "cl100k_base", 0.1, 0.4, 0.05, 128000, 16384, kE);
}
ModelInfo gpt_4_1() { return gpt("gpt-4.1", "GPT-4.1", "gpt-4", "cl100k_base", 2, 8, 1, 1000000, 32768, kF); }
ModelInfo gpt_4_1_mini() {
  return gpt("gpt-4.1-mini", "GPT-4.1 mini", "gpt-4", "cl100k_base", 0.4, 1.6, 0.2, 1000000, 32768, kE);
}
ModelInfo gpt_4_1_nano() {
  return gpt("gpt-4.1-nano", "GPT-4.1 nano", "gpt-4", "cl100k_base", 0.1, 0.4, 0.05, 1000000, 32768, kE);
}
ModelInfo gpt_4o() { return gpt("gpt-4o", "GPT-4o", "gpt-4", "o200k_base", 2.5, 10, 1.25, 128000, 16384, kG); }
ModelInfo gpt_4o_mini() {
  return gpt("gpt-4o-mini", "GPT-4o mini", "gpt-4", "o200k_base", 0.15, 0.6, 0.075, 128000, 16384, kE);
}
// The o rows use kO, which reports reasoning but no temperature setting.
ModelInfo o1() { return gpt("o1", "o1", "o1", "o200k_base", 15, 60, 7.5, 200000, 100000, kO); }
ModelInfo o3() { return gpt("o3", "o3", "o3", "o200k_base", 10, 40, 5, 200000, 100000, kO); }
ModelInfo o3_mini() { return gpt("o3-mini", "o3-mini", "o3", "o200k_base", 1.1, 4.4, 0.55, 200000, 100000, kO); }
ModelInfo o4_mini() { return gpt("o4-mini", "o4-mini", "o4", "o200k_base", 1.1, 4.4, 0.55, 200000, 100000, kO); }

}  // namespace brenvik_provider_catalog::openai
