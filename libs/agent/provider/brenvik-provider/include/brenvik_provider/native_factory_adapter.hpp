#pragma once
// Turns a saved model connection into a native language model.

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "brenvik_provider/language_model.hpp"

namespace brenvik_provider::native_factory_adapter {

// A native provider chosen by `provider_id`: "maltrec" and "ostrel" build the
// hosted-service provider ("/v1" and trailing "/" cleaned off `base_url`, an
// empty one meaning the service's own base); "custom", "ollama", "xai",
// "openrouter" and "openai-compatible" build the OpenAI-compatible one on the
// custom endpoint rule. Any other id, and any failure to build, is `Internal`
// "invalid provider configuration". Never waits.
tl::expected<LanguageModelHandle, error::ProviderError> resolve_native(std::string_view provider_id,
                                                                       std::string_view base_url,
                                                                       std::optional<std::string> api_key,
                                                                       brenvik_message::model::ModelInfo model);

}  // namespace brenvik_provider::native_factory_adapter
