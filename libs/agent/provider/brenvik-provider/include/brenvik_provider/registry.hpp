#pragma once
// The provider registry: one static profile per known provider, the base URL
// a provider should use, and the built-in model descriptors by model id.
//
// Of a profile this system reads only the base-URL setting and the catalogue
// alias; the rest (keys, headers, sign-in, set-up texts, key checks) is
// descriptive data kept as the profile holds it. Of the environment only the
// custom endpoint's base-URL variable is ever read.
//
// Profiles and the catalogue are immutable statics; everything here may run
// on any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "brenvik_message/model.hpp"

namespace brenvik_provider::registry {

enum class SignIn : std::uint8_t {
  kApiKey = 0,
  kVendorCli = 1,           // sign-in through the vendor's CLI
  kChatGptSubscription = 2,
};

struct LocalPreset {
  std::string_view id{};
  std::string_view display_name{};
  std::string_view base_url{};
  std::string_view list_models_command{};
  std::string_view documentation{};
};

struct BaseUrlSetting {
  std::string_view env_var{};
  std::string_view default_url{};
  std::string_view placeholder{};
  std::span<const LocalPreset> local_presets{};
};

struct HeaderField {
  std::string_view name{};
  std::string_view value{};
};

struct KeyCheck {
  std::string_view url{};
  std::string_view method{};
  std::span<const HeaderField> headers{};
  std::optional<std::string_view> body{};
};

struct ProviderProfile {
  std::optional<std::string_view> key_env_var{};
  std::optional<std::string_view> credential_slot{};
  std::optional<std::string_view> key_hint{};
  std::optional<std::string_view> credential_header{};
  std::optional<std::string_view> credential_value_format{};  // "{}" stands for the key
  std::optional<std::string_view> key_prefix{};
  std::uint8_t kind = 0;  // 2 on the profiles without any key field
  std::string_view id{};
  std::string_view display_name{};
  std::string_view display_suffix{};
  std::span<const std::string_view> accepted_key_env_vars{};
  std::string_view default_model{};
  std::span<const SignIn> sign_in{};
  std::string_view setup_text{};
  std::optional<std::string_view> catalogue_alias{};  // the provider id to look models up under
  std::optional<std::string_view> cli_program{};
  std::optional<std::string_view> cli_config_path{};
  std::optional<std::string_view> cli_install_hint{};
  std::optional<std::string_view> cli_login_command{};
  std::optional<BaseUrlSetting> base_url{};
  std::optional<KeyCheck> key_check{};
  std::optional<std::string_view> documentation{};
  bool is_custom = false;  // set only on "custom"
};

// The profile with exactly this id, or none.
const ProviderProfile* get_provider(std::string_view id);

// Every profile, in table order.
std::span<const ProviderProfile* const> profiles();

// The base URL of a provider that has a base-URL setting (only "custom"): the
// configured value when it is not blank (trimmed), else the setting's
// environment variable when set, valid Unicode and not blank (trimmed), else
// the setting's default. None for every other provider, whatever is configured.
std::optional<std::string> resolve_base_url(std::string_view provider_id,
                                            std::optional<std::string_view> configured);

namespace catalogue {

// One built-in model.
struct ModelCatalogEntry {
  std::string_view id;
  std::string_view provider;
  std::string_view display_name;  // the built descriptor's `name`
  std::span<const std::string_view> aliases;  // further ids that find the entry
  brenvik_message::model::ModelInfo (*build)();
};

// The 43 built-in models in their fixed lookup order.
std::span<const ModelCatalogEntry> entries();

// The OpenRouter profile by its own name.
extern const ProviderProfile& OPENROUTER_PROVIDER;

}  // namespace catalogue

// The catalogue entry of a model id: first among the entries of the
// provider (or of its profile's catalogue alias), then among all entries, by
// id or alias, exact.
const catalogue::ModelCatalogEntry* find_model_for(std::string_view model_id, std::string_view provider_id);

// The descriptor of a model: its catalogue entry's (under `provider_id` when
// that is given and differs), or a generic one with limits by provider.
brenvik_message::model::ModelInfo get_model_info(std::string_view model_id, std::string_view provider_id);

}  // namespace brenvik_provider::registry
