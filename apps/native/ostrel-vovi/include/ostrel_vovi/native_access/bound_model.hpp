#pragma once
// `AccessModel`: a language model bound to one saved connection (by id, not
// the active one) and one of its models. It keeps no provider and no key:
// every `generate` reads the connection and its key again, builds a fresh
// provider, checks that it still serves the same model at the same endpoint
// with a credential authority, and only then forwards the request. A changed
// connection is refused at the next call and served again once repaired.
//
// Immutable; shared; any thread, several calls at once. `generate` blocks.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_provider/language_model.hpp>

#include "ostrel_vovi/native_access/access_profile.hpp"

namespace ostrel_vovi::native_access::bound_model {

inline constexpr std::string_view kNoLongerMatches = "Resolved connection no longer matches the selected authority";

class AccessModel final : public brenvik_provider::LanguageModel {
 public:
  // The first model object whose id is `model_id`, else "Choose a model from
  // this connection".
  static tl::expected<std::shared_ptr<const AccessModel>, std::string> select(
      std::shared_ptr<const AccessProfile> profile, Connection connection, std::string_view model_id);

  brenvik_provider::GenerateResult generate(std::vector<brenvik_message::conversation::Message> messages,
                                            brenvik_message::inference::GenerateOptions options,
                                            const platform::async::CancellationToken& token =
                                                platform::async::CancellationToken::none()) const override;
  const brenvik_message::model::ModelInfo& model_info() const override { return model_; }
  std::string_view provider_id() const override { return "openai-compatible"; }
  bool supports_credential_admission() const override { return true; }
  std::optional<std::string> native_route_identity() const override;
  // The saved models, without a request.
  brenvik_provider::DiscoverResult discover_models(const platform::async::CancellationToken& token =
                                                       platform::async::CancellationToken::none()) const override;
  // Another model of the same connection; none when it is not saved there.
  brenvik_provider::WithModelResult with_model(std::string_view model_id) const override;

  const Connection& connection() const { return connection_; }
  const std::shared_ptr<const AccessProfile>& profile() const { return profile_; }

  AccessModel(Connection connection, brenvik_message::model::ModelInfo model,
              std::shared_ptr<const AccessProfile> profile);

 private:
  const Connection connection_;
  const brenvik_message::model::ModelInfo model_;
  const std::shared_ptr<const AccessProfile> profile_;
};

}  // namespace ostrel_vovi::native_access::bound_model
