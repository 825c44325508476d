#pragma once
// The provider of the account's hosted model service. Its requests go to the
// base URL followed by "/v1/chat/completions"; the body carries the tool
// choice; there is no admission and no watched wait. The native flag (the
// instance the application uses for its own requests) only changes how a
// failed send and a refused status are reported. The client follows no
// redirects, and the key goes only to an https endpoint or to an exact
// loopback host.
//
// Immutable after construction; held through shared handles; any thread.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <ostrel_services/defaults.hpp>

#include "brenvik_provider/language_model.hpp"
#include "ostrel_http/client.hpp"

namespace brenvik_provider::maltrec {

// The hosted service's API base URL (a setting of the application).
inline constexpr std::string_view kApiBaseUrl = ostrel_services::defaults::kHostedApiBase;

class MaltrecProvider;
using ProviderResult = tl::expected<std::shared_ptr<const MaltrecProvider>, error::ProviderError>;

class MaltrecProvider final : public LanguageModel {
 public:
  // Fails with `InvalidApiKey` ("maltrec") for an empty key or one with a
  // control byte, and with `Internal` for an endpoint that fails the native
  // endpoint rules or a client that cannot be built.
  static ProviderResult build(std::string_view api_key, brenvik_message::model::ModelInfo model,
                              std::string_view base_url, bool native);
  // On the hosted service's API base URL, not native.
  static ProviderResult create(std::string_view api_key, brenvik_message::model::ModelInfo model);
  // On `base_url` (kept as given, a trailing "/v1" included), not native.
  static ProviderResult with_base_url(std::string_view api_key, brenvik_message::model::ModelInfo model,
                                      std::string_view base_url);
  // On `base_url`, or the hosted service's API base URL, native.
  static ProviderResult native(std::string_view api_key, brenvik_message::model::ModelInfo model,
                               std::optional<std::string_view> base_url);

  GenerateResult generate(std::vector<brenvik_message::conversation::Message> messages,
                          brenvik_message::inference::GenerateOptions options,
                          const platform::async::CancellationToken& token =
                              platform::async::CancellationToken::none()) const override;
  const brenvik_message::model::ModelInfo& model_info() const override { return model_; }
  std::string_view provider_id() const override { return "maltrec"; }
  // A sibling for "ostrel/tarvane" or "ostrel/pennox" (exactly) that shares
  // this provider's client; none for any other id.
  WithModelResult with_model(std::string_view model_id) const override;

  const std::string& base_url() const { return base_url_; }
  bool is_native() const { return native_; }
  const ostrel_http::Client& client() const { return client_; }

  MaltrecProvider(std::string base_url, brenvik_message::model::ModelInfo model, ostrel_http::Client client,
                  bool native);

 private:
  // Constant after construction.
  std::string base_url_;
  brenvik_message::model::ModelInfo model_;
  ostrel_http::Client client_;
  bool native_;
};

}  // namespace brenvik_provider::maltrec
