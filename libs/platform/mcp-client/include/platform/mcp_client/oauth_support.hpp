#pragma once
// OAuth support of the MCP client: the stored credentials and their JSON form,
// the credential store and HTTP executor the system supplies, the refresh
// grant, and the manager that hands out access tokens and refreshes them.
//
// - The manager keeps the credentials in memory after `initialise` and does
//   not reread the store per request; only a refresh goes back to it.
// - A refresh takes the store's refresh guard, reloads the stored
//   credentials, and adopts a token that another process already put there
//   instead of spending a refresh token that may already be rotated. Within
//   the process, the refresh generation does the same: a request refused with
//   a token that an earlier refresh already replaced takes the new token.
// - Token requests go out with the no-redirect flag: a 3xx is an answer, so
//   the refresh token and the client secret never travel to another host.
// - No token or secret is ever logged or put in an error text.
//
// Thread-safe: one manager may be used from any number of threads.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/error/error.hpp>
#include <platform/json/value.hpp>
#include <platform/mcp_client/oauth.hpp>
#include <platform/mcp_client/streamable_http.hpp>

namespace platform::mcp_client::oauth {

// The support's stored credentials. `token_response` is the RFC 6749 §5.1
// object as the server sent it (access_token and token_type present).
struct StoredCredentials {
  std::string client_id;
  std::optional<platform::json::Value> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;
  std::optional<std::string> issuer;
};

// The JSON form: the five members in order, nulls written.
platform::json::Value credentials_to_json(const StoredCredentials& credentials);
// Reads that form: `client_id` required, a missing `granted_scopes` is empty,
// a token response needs string `access_token` and `token_type`.
tl::expected<StoredCredentials, platform::Error> credentials_from_json(const platform::json::Value& value);
// A token response object checked as above.
tl::expected<platform::json::Value, platform::Error> checked_token_response(platform::json::Value value);

// Held while a refresh runs; dropping it lets the next refresher in.
class RefreshGuard {
 public:
  virtual ~RefreshGuard() = default;
};

// Where the credentials live. The operations in this order: load, save,
// clear, rejected refresh token, refresh lock. Thread-safe.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual tl::expected<std::optional<StoredCredentials>, platform::Error> load_credentials(
      const platform::async::CancellationToken& cancel) = 0;
  virtual tl::expected<void, platform::Error> save_credentials(StoredCredentials credentials,
                                                               const platform::async::CancellationToken& cancel) = 0;
  virtual tl::expected<void, platform::Error> clear_credentials(const platform::async::CancellationToken& cancel) = 0;
  virtual tl::expected<void, platform::Error> drop_rejected_tokens(const StoredCredentials& rejected,
                                                                   const platform::async::CancellationToken& cancel) = 0;
  virtual tl::expected<std::unique_ptr<RefreshGuard>, platform::Error> lock_refresh(
      const platform::async::CancellationToken& cancel) = 0;
};

using OAuthHeaders = std::vector<std::pair<std::string, std::string>>;

struct OAuthHttpRequest {
  std::string method = "GET";
  std::string url;
  OAuthHeaders headers;
  std::string body;
  std::optional<std::chrono::milliseconds> timeout;
  bool no_redirect = false;
};

struct OAuthHttpAnswer {
  std::uint16_t status = 0;
  std::string version;  // "HTTP/1.1", "HTTP/2", ...
  OAuthHeaders headers;
  std::string body;
};

// Sends one request and gives the whole answer; the status is not judged.
class HttpExecutor {
 public:
  virtual ~HttpExecutor() = default;
  virtual tl::expected<OAuthHttpAnswer, platform::Error> perform(const OAuthHttpRequest& request,
                                                                 const platform::async::CancellationToken& cancel) = 0;
};

// application/x-www-form-urlencoded encoding of one value.
std::string form_encode(std::string_view text);

// The refresh_token grant: the checked token response, or an OAuthError
// (kRefreshTokenRejected for "invalid_grant", kRefreshFailed otherwise) with
// the executor's failure as cause.
tl::expected<platform::json::Value, platform::Error> refresh_grant(
    HttpExecutor& http, const std::string& token_endpoint, const std::string& client_id,
    const std::optional<std::string>& client_secret, const std::string& refresh_token,
    const platform::async::CancellationToken& cancel);

// Whether the credentials' access token has run out at `now` (seconds since
// the epoch): received_at + expires_in, with a margin of `leeway` seconds.
// Credentials without expires_in never run out by time.
bool token_expired(const StoredCredentials& credentials, std::uint64_t now, std::uint64_t leeway = 30);

// Where the OAuth requests of one server go. `issuer` is absent only for the
// endpoints derived from the server URL when no metadata was found.
struct AuthorizationMetadata {
  std::optional<std::string> issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
};

// Whether `url` may carry OAuth traffic: https, or http to the exact
// loopback hosts "localhost", "127.0.0.1" and "[::1]".
bool secure_endpoint(std::string_view url);

// The RFC 8414 and OpenID Connect metadata locations for `url`, in the order
// they are tried, each without query or fragment; empty when `url` does not
// parse.
std::vector<std::string> metadata_candidates(std::string_view url);

// Finds the authorization server of `server_url`: protected-resource metadata
// (RFC 9728) naming an authorization server whose metadata is then fetched,
// else authorization-server metadata at the server URL's candidates, else the
// endpoints "/authorize", "/token" and "/register" on the server's origin.
// Documents are checked: a protected resource must name `server_url` as its
// resource, metadata must name the issuer it was fetched for, and every
// endpoint must pass `secure_endpoint`. A 2xx answer that fails a check, or a
// request that fails, is the discovery's failure; any other status moves on
// to the next location. Requests follow no redirect.
tl::expected<AuthorizationMetadata, platform::Error> discover_metadata(
    HttpExecutor& http, std::string_view server_url, const platform::async::CancellationToken& cancel);

// The client as the authorization server knows it.
struct ClientConfig {
  std::string client_id;
  std::string redirect_uri;
  std::optional<std::string> client_secret;
  std::vector<std::string> scopes;
};

// Known metadata and client secret, for a manager that needs no discovery.
struct ManagerConfig {
  std::string token_endpoint;
  std::optional<std::string> client_secret;
};

// The OAuth client the transports use: the current token, and a refresh
// after the server refused it.
//
// A refresh runs in a task of its own on the runtime, under the manager's
// refresh lock and the store's refresh guard, to its end, and saves what it
// got; it is never stopped by a caller. Callers only wait for it, and each
// wait ends with its own token. The manager's state lock is held only to read
// or write the state, never across a wait or a request.
class OAuthManager final : public OAuthClient, public std::enable_shared_from_this<OAuthManager> {
 public:
  // A manager for `base_url` (the MCP server URL) with an in-memory
  // credential store and no metadata yet. Refused (kUrl) when the URL does not
  // parse or is not `secure_endpoint`.
  static tl::expected<std::shared_ptr<OAuthManager>, platform::Error> create(std::string base_url,
                                                                             std::shared_ptr<HttpExecutor> http,
                                                                             platform::async::RuntimeHandle runtime);
  // A manager whose token endpoint and client secret are already known.
  // Hold it in a shared_ptr: a refresh keeps the manager alive while it runs.
  OAuthManager(std::shared_ptr<CredentialStore> store, std::shared_ptr<HttpExecutor> http,
               platform::async::RuntimeHandle runtime, ManagerConfig config);

  void set_credential_store(std::shared_ptr<CredentialStore> store);

  // Loads the stored credentials into memory, nothing more.
  tl::expected<void, platform::Error> initialise(const platform::async::CancellationToken& cancel);

  // Loads the stored credentials; false without a token response (no request
  // made). Otherwise discovers the metadata when it is not known yet and
  // compares the stored issuer with the metadata's: when both are present
  // and differ, the tokens are dropped (a portable client ID metadata
  // document URL is kept with the new issuer, any other client ID cleared
  // with everything else) and the answer is false; else the stored client ID
  // is configured and the answer is true.
  tl::expected<bool, platform::Error> initialise_from_store(const platform::async::CancellationToken& cancel);

  tl::expected<void, platform::Error> configure_client(ClientConfig config);

  // The token in memory; an expired one is refreshed first.
  tl::expected<TokenSnapshot, platform::Error> token(const platform::async::CancellationToken& cancel) override;
  tl::expected<TokenSnapshot, platform::Error> refresh(std::uint64_t refused_generation,
                                                       const platform::async::CancellationToken& cancel) override;

  std::optional<StoredCredentials> credentials() const;
  std::optional<AuthorizationMetadata> metadata() const;
  std::optional<ClientConfig> client() const;
  // The refresh generation of the token in memory.
  std::uint64_t generation() const;
  const std::string& base_url() const { return base_url_; }

 private:
  struct Run;
  OAuthManager(std::string base_url, std::shared_ptr<CredentialStore> store, std::shared_ptr<HttpExecutor> http,
               platform::async::RuntimeHandle runtime);
  // The refresh in flight, or a new one; called with mutex_ held. For a new
  // one `start` is set (to the token it replaces) and the caller, with the
  // lock released, starts it with `start_refresh`.
  std::shared_ptr<Run> refreshing_locked(std::optional<std::optional<std::string>>& start);
  void start_refresh(const std::shared_ptr<Run>& run, std::optional<std::string> refused);
  tl::expected<TokenSnapshot, platform::Error> run_refresh(const std::optional<std::string>& refused,
                                                           const platform::async::CancellationToken& task);
  void settle(const std::shared_ptr<Run>& run, tl::expected<TokenSnapshot, platform::Error> outcome);
  static tl::expected<TokenSnapshot, platform::Error> wait_for(const std::shared_ptr<Run>& run,
                                                               const platform::async::CancellationToken& cancel);
  std::uint64_t now() const;

  std::string base_url_;
  std::shared_ptr<HttpExecutor> http_;
  platform::async::RuntimeHandle runtime_;
  // Held by the refresh task for its whole run.
  std::mutex refresh_mutex_;
  // Guards everything below; held only for reads and writes of the state.
  mutable std::mutex mutex_;
  std::shared_ptr<CredentialStore> store_;
  std::optional<AuthorizationMetadata> metadata_;
  std::optional<ClientConfig> client_;
  std::optional<StoredCredentials> credentials_;
  std::uint64_t generation_ = 0;
  std::shared_ptr<Run> running_;
};

// The streamable-HTTP operations of `inner` with the OAuth client's bearer
// token in an "authorization" header. A 401 or 403 to a request that carried
// a token brings one refresh and one repeat; a second refusal is final.
// Without a token the request goes out bare and the server's refusal is the
// answer.
std::shared_ptr<StreamableHttpClient> with_bearer(std::shared_ptr<StreamableHttpClient> inner,
                                                  std::shared_ptr<OAuthClient> oauth);

}  // namespace platform::mcp_client::oauth
