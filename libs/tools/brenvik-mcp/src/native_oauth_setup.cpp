/*
 * Builds the HTTP client that carries OAuth bearer tokens for one MCP server URL, and reports the
 * login revision stored for that URL. authorized_client ties the credential store, the OAuth HTTP
 * adapter and the OAuth manager together, then loads saved credentials into the manager under the
 * store's refresh lock. The resulting AuthorizedClient keeps the manager and hands it to the
 * streamable client, which uses it for the bearer. Store and manager failures pass through auth,
 * which maps them to McpError.
 */
#include <platform/mcp_client/oauth_support.hpp>

#include "brenvik_mcp/native_oauth.hpp"
#include "brenvik_mcp/native_oauth/http_adapter.hpp"
#include "brenvik_mcp/native_oauth/store.hpp"

namespace brenvik_mcp::native_oauth {

namespace mc = platform::mcp_client;
namespace oauth = platform::mcp_client::oauth;
using platform::async::CancellationToken;

// Looks through the causes for an OAuthError and hands it to the overload for that type; anything
// else becomes one general message, so its details are not passed on.
McpError auth(const platform::Error& error) {
  if (const auto* failure = error.find_cause<mc::OAuthError>()) return auth(*failure);
  return McpError::auth_failed("MCP authorization failed");
}

AuthorizedClient::AuthorizedClient(native_http::HttpClient http, std::shared_ptr<oauth::OAuthManager> manager)
    : http_(std::move(http)), manager_(std::move(manager)) {}

std::shared_ptr<mc::OAuthClient> AuthorizedClient::oauth() const { return manager_; }

std::shared_ptr<mc::StreamableHttpClient> AuthorizedClient::client_object(std::uint64_t max_event_bytes) const {
  return oauth::with_bearer(native_http::client_object(http_, max_event_bytes), manager_);
}

tl::expected<AuthorizedClient, McpError> authorized_client(platform::async::RuntimeHandle runtime,
                                                           const std::filesystem::path& oauth_root,
                                                           const std::string& url, const CancellationToken& cancel) {
  // The store takes a copy of runtime because the manager takes the original by move further down;
  // swapping the two would give the store a moved-from handle.
  auto store = std::make_shared<Store>(oauth_root, url, runtime);
  auto record = store->record(cancel);
  if (!record) return tl::unexpected(auth(record.error()));

  auto http = http_adapter::Http::make();
  if (!http) return tl::unexpected(http.error());

  auto manager = oauth::OAuthManager::create(url, *http, std::move(runtime));
  if (!manager) return tl::unexpected(auth(manager.error()));
  (*manager)->set_credential_store(store);

  // Stays false when the store held nothing the manager could start from, and the client
  // configuration below is then skipped.
  bool initialised = false;
  {
    // Keeps token refreshes of this record (in any process) out while the
    // stored credentials are read and judged.
    auto guard = store->lock_refresh(cancel);
    if (!guard) return tl::unexpected(auth(guard.error()));
    auto done = (*manager)->initialise_from_store(cancel);
    if (!done) return tl::unexpected(auth(done.error()));
    initialised = *done;
  }

  const auto& read = *record;
  // Only a record with both a client secret and credentials needs this: the secret sits beside the
  // credentials in the record, so load_credentials does not return it. A missing redirect URI is
  // passed as an empty string.
  if (read && initialised && read->client_secret && read->credentials) {
    auto configured = (*manager)->configure_client(
        oauth::ClientConfig{read->credentials->client_id, read->redirect_uri.value_or(""), read->client_secret, {}});
    if (!configured) return tl::unexpected(auth(configured.error()));
  }

  auto plain = native_http::HttpClient::identity();
  if (!plain) return tl::unexpected(plain.error());
  return AuthorizedClient(std::move(*plain), std::move(*manager));
}

tl::expected<LoginRevision, McpError> login_revision(platform::async::RuntimeHandle runtime,
                                                     const std::filesystem::path& oauth_root, const std::string& url,
                                                     const CancellationToken& cancel) {
  Store store(oauth_root, url, std::move(runtime));
  auto record = store.record(cancel);
  if (!record) return tl::unexpected(auth(record.error()));
  // No record at all is kept distinct from a record whose login_revision is absent.
  if (!*record) return LoginRevision::no_record();
  return LoginRevision::recorded((*record)->login_revision);
}

}  // namespace brenvik_mcp::native_oauth
