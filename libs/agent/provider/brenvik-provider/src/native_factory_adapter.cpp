/*
 * Picks a provider implementation by its id and wraps it in a LanguageModelHandle. Ids in
 * kHostedIds go to MaltrecProvider with a trimmed base URL; those in kOpenAiCompatibleIds go to
 * OpenAICompatibleProvider once the registry has resolved their URL. An unknown id and a provider
 * that refuses its settings give the same generic error, so callers can't tell them apart.
 */
#include "brenvik_provider/native_factory_adapter.hpp"

#include <array>

#include "brenvik_provider/maltrec.hpp"
#include "brenvik_provider/openai_compatible.hpp"
#include "brenvik_provider/registry.hpp"

namespace brenvik_provider::native_factory_adapter {
namespace {

using error::ProviderError;

constexpr std::array<std::string_view, 2> kHostedIds{"maltrec", "ostrel"};
constexpr std::array<std::string_view, 5> kOpenAiCompatibleIds{"custom", "ollama", "xai", "openrouter",
                                                               "openai-compatible"};

bool one_of(std::string_view id, std::span<const std::string_view> ids) {
  for (std::string_view candidate : ids) {
    if (candidate == id) return true;
  }
  return false;
}

ProviderError invalid_configuration() { return ProviderError::internal("invalid provider configuration"); }

// Trailing "/" off, then one trailing "/v1".
std::string hosted_base(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Slashes come off first, so "host/v1/" and "host/v1" both give "host".
  if (base_url.ends_with("/v1")) base_url.remove_suffix(3);
  return std::string(base_url);
}

}  // namespace

tl::expected<LanguageModelHandle, ProviderError> resolve_native(std::string_view provider_id, std::string_view base_url,
                                                                std::optional<std::string> api_key,
                                                                brenvik_message::model::ModelInfo model) {
  if (one_of(provider_id, kHostedIds)) {
    std::optional<std::string> base;
    if (!base_url.empty()) base = hosted_base(base_url);
    // The view points into `base`, which outlives this call. An unset URL is passed as nullopt
    // rather than as empty text, while a missing key becomes an empty one.
    auto provider = maltrec::MaltrecProvider::native(
        api_key.value_or(""), std::move(model), base ? std::optional<std::string_view>(*base) : std::nullopt);
    if (!provider) return tl::unexpected(invalid_configuration());
    return LanguageModelHandle(std::move(*provider));
  }
  if (one_of(provider_id, kOpenAiCompatibleIds)) {
    std::optional<std::string_view> configured;
    if (!base_url.empty()) configured = base_url;
    // Resolved here under the caller's own id, because `native` resolves again under "custom" and
    // is never told which id was asked for.
    const std::optional<std::string> resolved = registry::resolve_base_url(provider_id, configured);
    auto provider = openai_compatible::OpenAICompatibleProvider::native(
        resolved ? std::optional<std::string_view>(*resolved) : std::nullopt, std::move(api_key), std::move(model));
    if (!provider) return tl::unexpected(invalid_configuration());
    return LanguageModelHandle(std::move(*provider));
  }
  return tl::unexpected(invalid_configuration());
}

}  // namespace brenvik_provider::native_factory_adapter
