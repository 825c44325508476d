// Model list entries and prices from arbitrary bytes: reading never crashes,
// and what reads writes back to a text that reads to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "models_api/inference_options.hpp"
#include "models_api/openai_compat.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = platform::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)models_api::inference_options::Decimal::parse(text);
  if (auto model = json::read_text<models_api::openai_compat::OpenAIModel>(text)) {
    auto again = json::read_text<models_api::openai_compat::OpenAIModel>(json::write_text(*model));
    if (!again || !(*again == *model)) std::abort();
  }
  if (auto options = json::read_text<models_api::inference_options::InferenceOptions>(text)) {
    auto again = json::read_text<models_api::inference_options::InferenceOptions>(json::write_text(*options));
    if (!again || !(*again == *options)) std::abort();
  }
  return 0;
}
