/*
 * Supplies default answers for language models: discovery and rebinding report nothing available,
 * session ids are neither stored nor returned, and the effort defaults depend only on the
 * reasoning flag in `model_info()`.
 */
#include "brenvik_provider/language_model.hpp"

namespace brenvik_provider {

using brenvik_message::inference::ReasoningEffort;

// An empty optional inside a successful result, so callers can tell it from an error and from an
// empty list.
DiscoverResult LanguageModel::discover_models(const platform::async::CancellationToken&) const {
  return std::optional<std::vector<models_api::openai_compat::OpenAIModel>>();
}

WithModelResult LanguageModel::with_model(std::string_view) const { return std::optional<LanguageModelHandle>(); }

std::optional<std::string_view> LanguageModel::lowest_reasoning_effort_name() const {
  if (model_info().capabilities.reasoning) return "low";
  return std::nullopt;
}

// Keep in step with the text version above.
std::optional<ReasoningEffort> LanguageModel::lowest_reasoning_effort() const {
  if (model_info().capabilities.reasoning) return ReasoningEffort::Low;
  return std::nullopt;
}

void LanguageModel::reset_session(const platform::async::CancellationToken& token) const {
  set_cli_session_id(std::nullopt, token);
}

std::optional<std::string> LanguageModel::get_cli_session_id(const platform::async::CancellationToken&) const {
  return std::nullopt;
}

void LanguageModel::set_cli_session_id(std::optional<std::string>, const platform::async::CancellationToken&) const {}

}  // namespace brenvik_provider
