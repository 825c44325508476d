#pragma once
// The provider of any OpenAI-compatible chat-completions endpoint.
//
// A native provider serves the application's own model connections: its
// requests pass request admission, its wait for the headers and its body are
// watched for a system sleep (and the body for a stall), a refused status is
// never read, a failed send may count as certainly unsent, it discovers the
// endpoint's models, and its endpoint has an identity. A custom provider is a
// plain client of an endpoint the user configured. Neither follows redirects.
//
// A native provider that carries a key accepts only an endpoint that passes
// the native endpoint rules (https, or http to an exact loopback host), so
// the key never goes out in clear text to another machine.
//
// Immutable after construction; held through shared handles; any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "brenvik_provider/language_model.hpp"
#include "brenvik_provider/native_catalog.hpp"
#include "ostrel_http/client.hpp"
#include "ostrel_http/native_watch.hpp"
#include "ostrel_request_phases/admission.hpp"

namespace brenvik_provider::openai_compatible {

struct OpenAICompatibleConfig {
  std::string base_url;  // "/chat/completions" and "/models" are appended
  brenvik_message::model::ModelInfo model;
  std::optional<std::string> api_key;  // sent as a bearer credential
  // Sent with every request; a later entry of the same name replaces an earlier one.
  std::vector<std::pair<std::string, std::string>> extra_headers;
};

// How a native route watches and bounds its waits; tests shorten them.
struct RouteSettings {
  ostrel_http::native_watch::WatchOptions watch;
  std::chrono::milliseconds catalog_time_limit = native_catalog::kTimeLimit;
};

class OpenAICompatibleProvider;
using ProviderResult = tl::expected<std::shared_ptr<const OpenAICompatibleProvider>, error::ProviderError>;

class OpenAICompatibleProvider final : public LanguageModel {
 public:
  // The provider for `config`: "content-type: application/json", the bearer
  // key when given, the extra headers; a credential authority when native
  // with a key. Fails with `InvalidApiKey` for a key with a control byte, or
  // `Internal` for a bad extra header, a native keyed endpoint that fails the
  // native endpoint rules, or a client that cannot be built.
  static ProviderResult build(OpenAICompatibleConfig config, bool native, RouteSettings settings = {});

  // `custom_policy` with native false / true.
  static ProviderResult custom(std::optional<std::string_view> base_url, std::optional<std::string> api_key,
                               brenvik_message::model::ModelInfo model);
  static ProviderResult native(std::optional<std::string_view> base_url, std::optional<std::string> api_key,
                               brenvik_message::model::ModelInfo model);
  // The base URL resolved for the profile "custom" (given, else the
  // environment's OSTREL_CUSTOM_BASE_URL, else the profile's default); it must
  // start with "http://" or "https://". A key of only white space counts as
  // none; another key is used as given.
  static ProviderResult custom_policy(std::optional<std::string_view> base_url, std::optional<std::string> api_key,
                                      brenvik_message::model::ModelInfo model, bool native);

  GenerateResult generate(std::vector<brenvik_message::conversation::Message> messages,
                          brenvik_message::inference::GenerateOptions options,
                          const platform::async::CancellationToken& token =
                              platform::async::CancellationToken::none()) const override;
  const brenvik_message::model::ModelInfo& model_info() const override { return model_; }
  std::string_view provider_id() const override { return "openai-compatible"; }
  bool supports_credential_admission() const override { return authority_.has_value(); }
  std::optional<std::string> native_route_identity() const override;
  DiscoverResult discover_models(const platform::async::CancellationToken& token =
                                     platform::async::CancellationToken::none()) const override;

  // The configured base without trailing "/".
  const std::string& base_url() const { return base_url_; }
  bool is_native() const { return native_; }
  const std::optional<ostrel_request_phases::admission::CredentialAuthority>& credential_authority() const {
    return authority_;
  }
  const ostrel_http::Client& client() const { return client_; }

  // What `build` assembles; use `build`.
  struct Parts {
    std::string base_url;
    brenvik_message::model::ModelInfo model;
    std::optional<ostrel_request_phases::admission::CredentialAuthority> authority;
    ostrel_http::Client client;
    bool native = false;
    RouteSettings settings;
  };
  explicit OpenAICompatibleProvider(Parts parts);

 private:
  // Constant after construction.
  std::string base_url_;
  brenvik_message::model::ModelInfo model_;
  std::optional<ostrel_request_phases::admission::CredentialAuthority> authority_;
  ostrel_http::Client client_;
  bool native_;
  RouteSettings settings_;
};

}  // namespace brenvik_provider::openai_compatible
