/*
 * Serves one chosen model of one connection as a language model, resolving the real provider anew
 * for each generate call instead of holding it. select checks that the connection lists the model
 * and fixes connection, model info and profile in a const AccessModel. generate then asks the
 * profile for the provider and goes on only if it still matches that selection. Discovery and
 * switching models work from the connection as it was when selected.
 */
#include "ostrel_vovi/native_access/bound_model.hpp"

#include <algorithm>
#include <utility>

#include <brenvik_provider/native_endpoint.hpp>
#include <platform/log/log.hpp>

namespace ostrel_vovi::native_access::bound_model {

namespace {
const platform::log::Logger kBoundLog{"ostrel_vovi::native_access::bound_model"};

// The pointer refers into connection.models, so it is valid only while that connection lives and
// its list is unchanged. Null means the id is not listed.
const models_api::openai_compat::OpenAIModel* find_model(const Connection& connection, std::string_view id) {
  auto found = std::find_if(connection.models.begin(), connection.models.end(),
                            [&](const models_api::openai_compat::OpenAIModel& m) { return m.id == id; });
  return found == connection.models.end() ? nullptr : &*found;
}
}  // namespace

AccessModel::AccessModel(Connection connection, brenvik_message::model::ModelInfo model,
                         std::shared_ptr<const AccessProfile> profile)
    : connection_(std::move(connection)), model_(std::move(model)), profile_(std::move(profile)) {}

tl::expected<std::shared_ptr<const AccessModel>, std::string> AccessModel::select(
    std::shared_ptr<const AccessProfile> profile, Connection connection, std::string_view model_id) {
  const auto* model = find_model(connection, model_id);
  if (model == nullptr) return tl::unexpected(std::string(text::kChooseModel));
  // model points into connection, so the info has to be made before the connection is moved on the
  // next line.
  auto info = native_access::model_info(*model);
  return std::make_shared<const AccessModel>(std::move(connection), std::move(info), std::move(profile));
}

std::optional<std::string> AccessModel::native_route_identity() const {
  // Derived from the endpoint alone. generate compares it with the resolved provider's identity,
  // so a connection that keeps its id but points to another endpoint is noticed.
  return brenvik_provider::registry::native_endpoint::native_endpoint_identity(connection_.endpoint);
}

brenvik_provider::GenerateResult AccessModel::generate(std::vector<brenvik_message::conversation::Message> messages,
                                                       brenvik_message::inference::GenerateOptions options,
                                                       const platform::async::CancellationToken& token) const {
  const bool tools = !options.tools.empty();
  auto provider = profile_->provider_with_tools(connection_.id, model_.id, tools, token);
  if (!provider) {
    kBoundLog.warn("could not resolve the connection's model", {{"model", model_.id}, {"error", provider.error()}});
    return tl::unexpected(brenvik_provider::error::ProviderError::internal(provider.error()));
  }
  // Borrowed from provider, which has to stay in scope until generate returns.
  const brenvik_provider::LanguageModel& resolved = **provider;
  // The profile is asked by connection id, and what that id stands for may have changed since
  // select. Kind of provider, model id, endpoint identity and credential admission must all hold;
  // the same model id at another endpoint is not enough.
  const bool matches = resolved.provider_id() == "openai-compatible" && resolved.model_info().id == model_.id &&
                       resolved.native_route_identity() == native_route_identity() &&
                       resolved.supports_credential_admission();
  if (!matches) {
    kBoundLog.warn("resolved connection no longer matches the selected authority",
                   {{"model", model_.id},
                    {"resolved_provider", std::string(resolved.provider_id())},
                    {"resolved_model", resolved.model_info().id}});
    // Returning before the messages are handed over keeps the conversation from going to an
    // endpoint other than the selected one.
    return tl::unexpected(brenvik_provider::error::ProviderError::internal(std::string(kNoLongerMatches)));
  }
  return resolved.generate(std::move(messages), std::move(options), token);
}

brenvik_provider::DiscoverResult AccessModel::discover_models(const platform::async::CancellationToken&) const {
  // Answers from the stored list without a request, so there is nothing to cancel. The optional
  // has a value even when the list is empty.
  return std::optional<std::vector<models_api::openai_compat::OpenAIModel>>(connection_.models);
}

brenvik_provider::WithModelResult AccessModel::with_model(std::string_view model_id) const {
  // An unlisted model is no error here: the caller gets an empty optional, whereas select would
  // report it as a failure.
  if (find_model(connection_, model_id) == nullptr) return std::optional<brenvik_provider::LanguageModelHandle>();
  // select receives copies of the profile pointer and the connection, so this model stays as it is
  // and the new one stands on its own.
  auto other = select(profile_, connection_, model_id);
  if (!other) return tl::unexpected(brenvik_provider::error::ProviderError::internal(std::move(other.error())));
  return std::optional<brenvik_provider::LanguageModelHandle>(std::move(*other));
}

}  // namespace ostrel_vovi::native_access::bound_model
