#pragma once
// `AccessProfile`: one profile's model access. Its documents live in the
// private store <profile>/access ("connections/<id>", "active_connection",
// "account_email", "device_key"); its keys live in the credential store on
// <profile>/coordination/credentials (the Secret Service, or the file vault
// of OSTREL_VOVI_DEV_VAULT). Nothing is cached: every call reads the
// documents and the credential records again, so a change made by one holder
// is seen by every other at its next call.
//
// Every operation that touches files, the keyring or the network blocks the
// calling thread (its file work runs on the runtime's blocking pool) and takes
// a cancellation token: call it from a task, never the interface thread.
// Failures are one sentence for the user. Keys never reach a log.
//
// Immutable after opening; shared by reference counting; any thread.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include <brenvik_message/attempt_record.hpp>
#include <brenvik_message/model.hpp>
#include <models_api/openai_compat.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <platform/json/codec_fwd.hpp>

namespace brenvik_auth::storage {
class AuthStorage;
}
namespace brenvik_auth::secret_backend {
class SecretBackend;
}
namespace brenvik_provider {
class LanguageModel;
}
namespace brenvik_storage::json {
class JsonStorage;
}

namespace ostrel_vovi::native_access {

namespace bound_model {
class AccessModel;
}
namespace profile {
struct ProfileConnector;
}

// The account service and model endpoints the profile talks to, as one
// record. `hosted()` gives the process's values (the build's settings, or a
// test build's override file); tests point every address at 127.0.0.1.
struct ServiceSettings {
  // The hosted model endpoint: a connection of kind "ostrel" must equal it,
  // and memory sync talks to it.
  std::string hosted_endpoint;
  // The sign-in client's base URL (the hosted endpoint by default).
  std::string signin_base;
  // The account service's domain as users know it (the texts' D).
  std::string display_domain;
  // The hosted service's API host as users see it (the settings' H).
  std::string api_host;
  // Two lower-case letters and "_"; the crash reports redact the same prefix.
  std::string key_prefix;
  // Scaleway's generative API root: https, ending in "/".
  std::string scaleway_root;
  // The account's web page (credits), opened in the browser.
  std::string account_web;
  std::string email_placeholder = "you@example.com";
  std::string code_placeholder = "A1B2C3";
  // Web search's origin; empty: search is not configured.
  std::string search_origin;
  // The model hub the local embedding models come from; empty: nothing is downloaded.
  std::string model_hub;
  // Where SourceBooks fetch the video site's pages and captions.
  std::string video_origin;

  // The process's values (the key prefix included).
  static ServiceSettings hosted();
};

// The key prefix of the hosted service's access keys.
std::string_view default_key_prefix();

inline constexpr std::string_view kKindOstrel = "ostrel";
inline constexpr std::string_view kKindScaleway = "scaleway";

// One saved model connection: an OpenAI-compatible endpoint and the models it
// listed when it was saved. Written with two-space indentation in this key order.
struct Connection {
  std::string id;  // "connection_" + a project identifier
  std::string kind;
  std::string endpoint;
  std::vector<models_api::openai_compat::OpenAIModel> models;
  std::uint32_t schema = 1;

  friend bool operator==(const Connection&, const Connection&) = default;
};
const platform::json::Record<Connection>& describe(platform::json::Tag<Connection>);

// Read bounds and limits of the profile's documents.
inline constexpr std::size_t kSmallDocumentBytes = 4096;
inline constexpr std::size_t kConnectionBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxModels = 1024;
inline constexpr std::size_t kMaxKeyBytes = 8192;

// id ":" kind ":" endpoint: the name of the connection's key record.
std::string credential_ref(const Connection& connection);
// The model information a model of a connection is used with.
brenvik_message::model::ModelInfo model_info(const models_api::openai_compat::OpenAIModel& model);
// Whether the endpoint fits the kind ("ostrel": the hosted endpoint exactly;
// "scaleway": the root + "v1", or the root + a UUID + "/v1").
bool endpoint_fits(const ServiceSettings& settings, std::string_view kind, std::string_view endpoint);

// The fixed texts of this profile's failures.
namespace text {
inline constexpr std::string_view kIsolatedAuthority = "An isolated native credential authority is required";
inline constexpr std::string_view kRelativeVault = "Choose an absolute Vovi profile";
inline constexpr std::string_view kMetadataUnavailable = "Connection metadata is unavailable";
inline constexpr std::string_view kMissing = "Connection is missing";
inline constexpr std::string_view kMetadataInvalid = "Connection metadata is invalid";
inline constexpr std::string_view kEndpointMismatch = "Connection endpoint does not match its provider";
inline constexpr std::string_view kCannotList = "Could not list connections";
inline constexpr std::string_view kReferenceInvalid = "Connection reference is invalid";
inline constexpr std::string_view kActiveUnavailable = "Active connection is unavailable";
inline constexpr std::string_view kChooseOnce = "Choose the model connection in Settings once before starting new chats";
inline constexpr std::string_view kEmailUnsaved = "Could not save the account email";
inline constexpr std::string_view kNoActive = "No active connection";
inline constexpr std::string_view kStoreUnavailable = "Native credential store is unavailable";
inline constexpr std::string_view kNeedsKey = "This connection needs its saved key";
inline constexpr std::string_view kInterrupted = "Connection setup was interrupted";
inline constexpr std::string_view kInvalidKey = "Enter a valid access key";
inline constexpr std::string_view kCannotConfigureAccess = "Could not configure model access";
inline constexpr std::string_view kCatalogFailed = "Model catalog access failed. Check the key and connection.";
inline constexpr std::string_view kCatalogUnavailable = "Model catalog is unavailable";
inline constexpr std::string_view kNoModels = "No models are available for this connection";
inline constexpr std::string_view kKeyUnsaved = "Could not save the key in the native credential store";
inline constexpr std::string_view kConnectionUnsaved = "Could not save the connection";
inline constexpr std::string_view kNotSelected = "Could not select the model connection";
inline constexpr std::string_view kChooseModel = "Choose a model from this connection";
inline constexpr std::string_view kNoTools = "This model does not support tools. Choose another model or turn tools off.";
inline constexpr std::string_view kCannotConfigure = "Could not configure this connection";
}  // namespace text

// A connection document that could not be read: `connections` leaves it out
// (and untouched on disk) so that one bad file does not lock the user out.
struct SkippedConnection {
  std::string name;   // the document's name (the connection id it claims)
  std::string error;  // the reader's text
  bool operator==(const SkippedConnection&) const = default;
};

struct ConnectionListing {
  std::vector<Connection> connections;  // by id bytes
  std::vector<SkippedConnection> skipped;
};

class AccessProfile : public std::enable_shared_from_this<AccessProfile> {
 public:
  using Token = platform::async::CancellationToken;
  template <class T>
  using Result = tl::expected<T, std::string>;

  // Opening. The credential store must be on <folder>/coordination/credentials
  // and have a secret backend, and the folder must be absolute.
  static Result<std::shared_ptr<AccessProfile>> with_vault(const std::filesystem::path& folder,
                                                           brenvik_auth::storage::AuthStorage credentials,
                                                           platform::async::RuntimeHandle runtime,
                                                           ServiceSettings settings = ServiceSettings::hosted());
  static Result<std::shared_ptr<AccessProfile>> with_native_backend(
      const std::filesystem::path& folder, std::shared_ptr<brenvik_auth::secret_backend::SecretBackend> backend,
      platform::async::RuntimeHandle runtime, ServiceSettings settings = ServiceSettings::hosted());
  // The file vault <folder>/coordination/vault.key as the backend.
  static Result<std::shared_ptr<AccessProfile>> open_with_file_vault(
      const std::filesystem::path& folder, platform::async::RuntimeHandle runtime,
      ServiceSettings settings = ServiceSettings::hosted());

  const std::filesystem::path& folder() const;
  const ServiceSettings& settings() const;
  const brenvik_storage::json::JsonStorage& documents() const;
  const brenvik_auth::storage::AuthStorage& credentials() const;
  const platform::async::RuntimeHandle& runtime() const;

  // Reading.
  Result<Connection> connection(std::string_view id, const Token& token) const;
  // Every readable connection by id bytes; unreadable documents are skipped
  // (logged with their name and the reader's text) and listed.
  Result<ConnectionListing> listed_connections(const Token& token) const;
  Result<std::vector<Connection>> connections(const Token& token) const;
  // None when nothing is saved; the only connection when no choice is saved.
  Result<std::optional<Connection>> active_connection(const Token& token) const;
  // As `active_connection`; a connection of another kind than "ostrel" is none.
  Result<std::optional<Connection>> active_ostrel_connection(const Token& token) const;
  // `active_ostrel_connection` on the calling thread, for a caller that would
  // only wait for its job (a task's own thread). Blocks.
  Result<std::optional<Connection>> active_ostrel_connection_blocking(const Token& token) const;
  // None on any failure.
  std::optional<std::string> account_email(const Token& token) const;
  Result<void> set_account_email(std::string_view email, const Token& token) const;

  // The signed-in account as the profile's memories know it
  // (account_binding.hpp). `set_account` records the account a sign-in
  // saved `connection_id` for; sign-out forgets it, never the claims.
  Result<void> set_account(std::string_view account_id, std::string_view connection_id, const Token& token) const;
  // The binding a memory without one takes: none while no hosted account is
  // signed in.
  Result<std::optional<brenvik_message::attempt_record::Binding>> account_binding(const Token& token) const;
  // The binding of a memory's next answer, given the one the memory holds:
  // that one when the memory is the signed-in account's (an old connection id
  // nobody claimed is claimed here), the account's own for a memory without
  // one, and a refusal for another account's memory or without an account.
  Result<brenvik_message::attempt_record::Binding> binding_for(
      const std::optional<brenvik_message::attempt_record::Binding>& held, const Token& token) const;
  // The signed-in account's connection that serves a memory holding
  // `held` (none: the memory has no binding yet), with the same refusals;
  // none while no hosted account is signed in.
  Result<std::optional<Connection>> account_connection(
      const std::optional<brenvik_message::attempt_record::Binding>& held, const Token& token) const;

  // Keys.
  Result<std::string> active_key(const Token& token) const;
  // Removes the active connection's key record first (its failure stops
  // sign-out with nothing removed), then every other "ostrel" connection with
  // its key, the active connection's document, "active_connection" and
  // "account_email". Connections of other kinds stay.
  Result<void> sign_out(const Token& token) const;

  // Connecting: tries the key against the endpoint's model list, saves the
  // key, the connection and the choice. `connect` runs the work as a task of
  // the runtime and waits for it.
  Result<Connection> connect_ostrel(std::string_view key, const Token& token) const;
  Result<Connection> connect(std::string_view key, std::string_view endpoint, std::string_view kind,
                             const Token& token) const;
  Result<Connection> connect_inner(std::string_view key, std::string_view endpoint, std::string_view kind,
                                   const Token& token) const;
  Result<void> activate(std::string_view id, const Token& token) const;

  // A ready provider for one model of a saved connection, read fresh.
  Result<std::shared_ptr<const brenvik_provider::LanguageModel>> provider_with_tools(std::string_view connection_id,
                                                                                  std::string_view model_id,
                                                                                  bool tools,
                                                                                  const Token& token) const;
  // The bound model of a saved connection's model.
  Result<std::shared_ptr<const bound_model::AccessModel>> bound_model(std::string_view connection_id,
                                                                     std::string_view model_id,
                                                                     const Token& token) const;

  // The key of `connection` in the credential store.
  Result<std::string> key_of(const Connection& connection, const Token& token) const;
  // `key_of` on the calling thread, for a caller that would only wait for its
  // job (a task's own thread). Blocks.
  Result<std::string> key_of_blocking(const Connection& connection) const;
  // The credential records being read on the blocking pool, for a `key_of`
  // whose connection is read beside them.
  class StartedKeys {
   public:
    StartedKeys(StartedKeys&&) noexcept;
    StartedKeys& operator=(StartedKeys&&) noexcept;
    ~StartedKeys();

   private:
    friend class AccessProfile;
    struct Read;
    explicit StartedKeys(std::unique_ptr<Read> read);
    std::unique_ptr<Read> read_;
  };
  // `key_of` in two steps: the records are read from the start on (afresh,
  // as `key_of` reads them), and the key of `connection` is taken from them;
  // records without it are read once more, as `key_of` reads them.
  StartedKeys start_keys() const;
  Result<std::string> key_of(const Connection& connection, StartedKeys started, const Token& token) const;

  struct State;
  explicit AccessProfile(std::shared_ptr<const State> state);

 private:
  std::shared_ptr<const State> state_;
};

// Fills the connector's two access-profile openers (the file vault, and the
// native backend the opening selected) with `open_with_file_vault` and
// `with_native_backend` on `runtime` and `settings`.
void connect_openers(profile::ProfileConnector& connector, platform::async::RuntimeHandle runtime,
                     ServiceSettings settings = ServiceSettings::hosted());

}  // namespace ostrel_vovi::native_access
