/*
 * Keeps OAuth tokens usable for requests to an MCP server: it stores them, finds the authorization
 * server's endpoints, refreshes tokens and adds the bearer header. BearerClient gets a token
 * before sending and asks for a new one when the server refuses it. OAuthManager answers from
 * memory or starts one refresh that concurrent callers share. That refresh consults the store,
 * discovers endpoints if none are known, sends the grant, saves the result and raises the
 * generation. mutex_ guards the manager's state and is released before store or network calls,
 * while refresh_mutex_ is held for a whole refresh.
 */
#include "platform/mcp_client/oauth_support.hpp"

#include <limits>

#include <ostrel_http/url.hpp>
#include <platform/async/select.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <platform/mcp_client/errors.hpp>

namespace platform::mcp_client::oauth {
namespace {

namespace json = platform::json;

platform::Error oauth_failure(OAuthError::Kind kind, std::string detail, platform::Error::Cause cause = nullptr) {
  return platform::Error::from(OAuthError{kind, std::move(detail)}, std::move(cause));
}

// A member of another type counts as absent, so callers have a single failure to handle.
std::optional<std::string> member_string(const json::Value& object, std::string_view name) {
  const json::Value* found = object.find(name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->string();
}

// Call only after has_access_token returned true, because both dereferences rely on it. The
// generation is not set here; callers that hand the snapshot out fill it in while they hold the
// manager's mutex_.
TokenSnapshot snapshot_of(const StoredCredentials& credentials) {
  const json::Value& response = *credentials.token_response;
  return TokenSnapshot{*member_string(response, "access_token"), member_string(response, "token_type")};
}

// Says nothing about expiry, which token_expired decides.
bool has_access_token(const std::optional<StoredCredentials>& credentials) {
  return credentials && credentials->token_response && member_string(*credentials->token_response, "access_token");
}

}  // namespace

// Absent values are written as null, and credentials_from_json reads null as absent, so the two
// round-trip. The token response is kept whole, which preserves members such as expires_in and
// refresh_token that are read later.
json::Value credentials_to_json(const StoredCredentials& credentials) {
  json::Object object;
  object.insert_or_assign("client_id", json::Value(credentials.client_id));
  object.insert_or_assign("token_response", credentials.token_response ? *credentials.token_response : json::Value());
  json::Array scopes;
  for (const auto& scope : credentials.granted_scopes) scopes.push_back(json::Value(scope));
  object.insert_or_assign("granted_scopes", json::Value(std::move(scopes)));
  object.insert_or_assign("token_received_at",
                          credentials.token_received_at ? json::Value(*credentials.token_received_at) : json::Value());
  object.insert_or_assign("issuer", credentials.issuer ? json::Value(*credentials.issuer) : json::Value());
  return json::Value(std::move(object));
}

// Returns the value unchanged once both members are known to be strings. Other members pass
// through unchecked, so the code that reads expires_in or refresh_token tests their types itself.
tl::expected<json::Value, platform::Error> checked_token_response(json::Value value) {
  if (!value.is_object()) return tl::unexpected(oauth_failure(OAuthError::Kind::kInternal, "token response is not an object"));
  for (std::string_view name : {"access_token", "token_type"}) {
    if (!member_string(value, name)) {
      return tl::unexpected(oauth_failure(OAuthError::Kind::kInternal, "token response lacks " + std::string(name)));
    }
  }
  return value;
}

// Only client_id is required. The other members may be missing, but one that is present with the
// wrong type fails the whole load instead of being dropped.
tl::expected<StoredCredentials, platform::Error> credentials_from_json(const json::Value& value) {
  auto invalid = [](std::string what) { return tl::unexpected(oauth_failure(OAuthError::Kind::kInternal, std::move(what))); };
  if (!value.is_object()) return invalid("credentials are not an object");
  StoredCredentials out;
  auto client_id = member_string(value, "client_id");
  if (!client_id) return invalid("credentials lack client_id");
  out.client_id = std::move(*client_id);
  // A stored token response must pass the same check as a fresh one, so snapshot_of can rely on
  // the access token being there.
  if (const json::Value* response = value.find("token_response"); response != nullptr && !response->is_null()) {
    auto checked = checked_token_response(*response);
    if (!checked) return tl::unexpected(checked.error());
    out.token_response = std::move(*checked);
  }
  // Null is not accepted here, unlike for the other optional members; credentials_to_json writes
  // an empty array when there are no scopes.
  if (const json::Value* scopes = value.find("granted_scopes"); scopes != nullptr) {
    if (!scopes->is_array()) return invalid("granted_scopes is not an array");
    for (const auto& scope : scopes->array()) {
      if (!scope.is_string()) return invalid("granted_scopes holds a non-string");
      out.granted_scopes.push_back(scope.string());
    }
  }
  if (const json::Value* at = value.find("token_received_at"); at != nullptr && !at->is_null()) {
    auto seconds = at->as_u64();
    if (!seconds) return invalid("token_received_at is not an integer");
    out.token_received_at = *seconds;
  }
  if (const json::Value* issuer = value.find("issuer"); issuer != nullptr && !issuer->is_null()) {
    if (!issuer->is_string()) return invalid("issuer is not a string");
    out.issuer = issuer->string();
  }
  return out;
}

// Encodes for application/x-www-form-urlencoded: a space becomes "+", and any byte outside
// letters, digits and "-._*" becomes "%" with two hex digits. "a b/c" gives "a+b%2Fc", as "/" is
// 0x2F.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are read as unsigned so that one above 0x7F gives a table index from 0 to 15 rather
  // than a negative one. Multi-byte characters are escaped byte by byte.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

// Sends one refresh_token grant and sorts the outcome. kRefreshTokenRejected is returned only for
// "invalid_grant", since run_refresh drops the stored tokens on that kind; other failures are
// kRefreshFailed and leave them in place.
tl::expected<json::Value, platform::Error> refresh_grant(HttpExecutor& http, const std::string& token_endpoint,
                                                         const std::string& client_id,
                                                         const std::optional<std::string>& client_secret,
                                                         const std::string& refresh_token,
                                                         const platform::async::CancellationToken& cancel) {
  OAuthHttpRequest request;
  request.method = "POST";
  request.url = token_endpoint;
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  // The values are encoded because a "&", "+" or "=" inside a token would otherwise split or
  // change the form.
  request.body = "grant_type=refresh_token&refresh_token=" + form_encode(refresh_token) +
                 "&client_id=" + form_encode(client_id);
  // A client without a secret sends no client_secret member at all.
  if (client_secret) request.body += "&client_secret=" + form_encode(*client_secret);
  // A redirect of a token request would carry the refresh token and the
  // secret to wherever it points: it comes back as an answer instead.
  request.no_redirect = true;

  auto answer = http.perform(request, cancel);
  if (!answer) {
    return tl::unexpected(oauth_failure(OAuthError::Kind::kRefreshFailed, "token request failed",
                                        std::make_shared<platform::Error>(answer.error())));
  }
  // Parsed before the status is looked at, because an error answer may carry JSON too. Whether
  // parsing failed matters by itself only for a 2xx answer, further down.
  auto parsed = json::parse(answer->body);
  if (answer->status / 100 != 2) {
    if (parsed && parsed->is_object()) {
      auto error = member_string(*parsed, "error");
      // This compares an optional with a string, so a missing error member is simply unequal.
      if (error == "invalid_grant") {
        return tl::unexpected(oauth_failure(OAuthError::Kind::kRefreshTokenRejected, "invalid_grant"));
      }
      if (error) {
        return tl::unexpected(oauth_failure(OAuthError::Kind::kRefreshFailed, "token endpoint error " + *error));
      }
    }
    return tl::unexpected(
        oauth_failure(OAuthError::Kind::kRefreshFailed, "token endpoint answered " + std::to_string(answer->status)));
  }
  if (!parsed) return tl::unexpected(oauth_failure(OAuthError::Kind::kRefreshFailed, "token response is not JSON"));
  auto checked = checked_token_response(std::move(*parsed));
  // Replaces the kInternal error of the check with kRefreshFailed, so callers see a failed
  // refresh.
  if (!checked) return tl::unexpected(oauth_failure(OAuthError::Kind::kRefreshFailed, "token response is incomplete"));
  return checked;
}

// True when the token ends within `leeway` seconds of `now`. With receipt at 1000, expires_in 3600
// and a leeway of 30, the end is 4600 and the token counts as expired from 4570 on.
bool token_expired(const StoredCredentials& credentials, std::uint64_t now, std::uint64_t leeway) {
  if (!credentials.token_response) return true;
  const json::Value* expires_in = credentials.token_response->find("expires_in");
  // Without a usable lifetime the token counts as valid. It is then replaced only when a caller
  // reports it refused through refresh().
  if (expires_in == nullptr || expires_in->is_null()) return false;
  auto seconds = expires_in->as_u64();
  if (!seconds) return false;
  // With no recorded receipt time the lifetime is counted from `now`, so the token looks freshly
  // received on each check.
  std::uint64_t received = credentials.token_received_at.value_or(now);
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  // Both sums stop at the largest value instead of wrapping. A huge expires_in would otherwise
  // wrap to a small end time and make a valid token look expired.
  std::uint64_t end = received > limit - *seconds ? limit : received + *seconds;
  return end <= (now > limit - leeway ? limit : now + leeway);
}

// --- Discovery ---

namespace {

const platform::log::Logger kOAuthLog{"platform::mcp_client::oauth"};

bool loopback_host(const ostrel_http::Url& url) {
  const std::string& h = url.host();
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

// Accepts https with any host, and plain http only for the loopback names, so that a local server
// can be used without a certificate.
bool secure_url(const ostrel_http::Url& url) {
  if (url.host().empty()) return false;
  if (url.scheme() == "https") return true;
  return url.scheme() == "http" && loopback_host(url);
}

// The URL's path without leading and trailing "/".
std::string trimmed_path(const ostrel_http::Url& url) {
  // Slashes inside the path stay: "/a/b/" gives "a/b", while "/" and "" both give an empty string.
  std::string_view path = url.path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

// Query and fragment belong to the original path and are dropped, so the result is only scheme,
// authority and the new path.
std::string with_path(const ostrel_http::Url& url, std::string_view path) {
  ostrel_http::Url out = url;
  out.set_path(path);
  out.set_query(std::nullopt);
  out.set_fragment(std::nullopt);
  return out.str();
}

// The same URL in serialised form, fragment dropped; nullopt when it does not parse.
std::optional<std::string> normalised(std::string_view text) {
  auto url = ostrel_http::Url::parse(text);
  if (!url) return std::nullopt;
  url->set_fragment(std::nullopt);
  return url->str();
}

platform::Error metadata_failure(std::string detail) {
  return oauth_failure(OAuthError::Kind::kMetadata, std::move(detail));
}

// One metadata location: the document when the answer is 2xx, nullopt for
// any other status, a failure when the request fails or the body is no
// JSON object.
tl::expected<std::optional<json::Value>, platform::Error> fetch_document(HttpExecutor& http, const std::string& url,
                                                                        const platform::async::CancellationToken& cancel) {
  OAuthHttpRequest request;
  request.url = url;
  request.headers = {{"accept", "application/json"}};
  // A redirect is not followed, so a document is taken only from the location that was asked for.
  request.no_redirect = true;
  // A request that fails outright ends the discovery with an error. Only an answer with another
  // status lets the caller go on to its next location.
  auto answer = http.perform(request, cancel);
  if (!answer) {
    return tl::unexpected(oauth_failure(OAuthError::Kind::kDiscovery, "metadata request failed",
                                        std::make_shared<platform::Error>(answer.error())));
  }
  // Integer division keeps the hundreds, so 200 and 204 pass while 302 and 404 mean that there is
  // no document here.
  if (answer->status / 100 != 2) return std::optional<json::Value>{};
  auto parsed = json::parse(answer->body);
  if (!parsed || !parsed->is_object()) return tl::unexpected(metadata_failure("metadata is not a JSON object"));
  return std::optional<json::Value>(std::move(*parsed));
}

// An endpoint member: absent is fine when not `required`; present, it must
// be a secure URL.
tl::expected<std::optional<std::string>, platform::Error> endpoint_member(const json::Value& document,
                                                                         std::string_view name, bool required) {
  const json::Value* value = document.find(name);
  if (value == nullptr || value->is_null()) {
    if (required) return tl::unexpected(metadata_failure("metadata lacks " + std::string(name)));
    return std::optional<std::string>{};
  }
  // secure_endpoint also accepts http on a loopback name, so a local authorization server passes
  // this check.
  if (!value->is_string() || !secure_endpoint(value->string())) {
    return tl::unexpected(metadata_failure(std::string(name) + " is not an https URL"));
  }
  return std::optional<std::string>(value->string());
}

// Builds the metadata from one document, after checking that it speaks for the expected issuer.
// Without that check a document could name endpoints on behalf of a different authorization
// server.
tl::expected<AuthorizationMetadata, platform::Error> read_metadata(const json::Value& document,
                                                                   const std::string& expected_issuer) {
  auto issuer = member_string(document, "issuer");
  if (!issuer) return tl::unexpected(metadata_failure("metadata lacks issuer"));
  // Both sides are serialised first, so spellings that the URL parser treats alike compare equal.
  // The expected issuer comes from a URL that has already parsed; an issuer that does not parse
  // gives nullopt and cannot match.
  if (normalised(*issuer) != normalised(expected_issuer)) {
    return tl::unexpected(metadata_failure("metadata names another issuer"));
  }
  AuthorizationMetadata out;
  out.issuer = *issuer;
  auto authorize = endpoint_member(document, "authorization_endpoint", false);
  if (!authorize) return tl::unexpected(authorize.error());
  // A missing authorization endpoint is stored as an empty string, while a missing registration
  // endpoint stays nullopt. A refresh needs only the token endpoint, which is why that one is
  // required.
  out.authorization_endpoint = authorize->value_or("");
  auto token = endpoint_member(document, "token_endpoint", true);
  if (!token) return tl::unexpected(token.error());
  out.token_endpoint = **token;
  auto registration = endpoint_member(document, "registration_endpoint", false);
  if (!registration) return tl::unexpected(registration.error());
  out.registration_endpoint = *registration;
  return out;
}

// Candidate locations of `base` with the issuer each one implies.
std::vector<std::pair<std::string, std::string>> located_candidates(const ostrel_http::Url& base) {
  // The trimmed path decides which locations apply. "/tenant/" gives "tenant" and four candidates,
  // while "/" gives "" and two.
  const std::string p = trimmed_path(base);
  const std::string origin = with_path(base, "/");
  const std::string issuer = p.empty() ? origin : with_path(base, "/" + p);
  std::vector<std::pair<std::string, std::string>> out;
  if (p.empty()) {
    out.emplace_back(with_path(base, "/.well-known/oauth-authorization-server"), origin);
    out.emplace_back(with_path(base, "/.well-known/openid-configuration"), origin);
    return out;
  }
  // The order is the order of trying. The well-known segment goes before the path, then after it,
  // and the location at the root comes last. That last one implies the bare origin as issuer,
  // since it describes the whole host and not this path.
  out.emplace_back(with_path(base, "/.well-known/oauth-authorization-server/" + p), issuer);
  out.emplace_back(with_path(base, "/.well-known/openid-configuration/" + p), issuer);
  out.emplace_back(with_path(base, "/" + p + "/.well-known/openid-configuration"), issuer);
  out.emplace_back(with_path(base, "/.well-known/oauth-authorization-server"), origin);
  return out;
}

// Authorization-server metadata at the candidates of `base`; with `issuer`
// every document must name that issuer, else the one its location implies.
tl::expected<std::optional<AuthorizationMetadata>, platform::Error> server_metadata(
    HttpExecutor& http, const ostrel_http::Url& base, const std::optional<std::string>& issuer,
    const platform::async::CancellationToken& cancel) {
  // The first location that has a document decides. If that document is invalid or names another
  // issuer, the search ends with an error and does not move on to a later candidate.
  for (const auto& [location, implied] : located_candidates(base)) {
    auto document = fetch_document(http, location, cancel);
    if (!document) return tl::unexpected(document.error());
    if (!*document) continue;
    auto metadata = read_metadata(**document, issuer.value_or(implied));
    if (!metadata) return tl::unexpected(metadata.error());
    return std::optional<AuthorizationMetadata>(std::move(*metadata));
  }
  // An empty result means that no location had a document, which is not an error;
  // discover_metadata then tries its next source.
  return std::optional<AuthorizationMetadata>{};
}

// RFC 9728: the first authorization server the protected resource names.
tl::expected<std::optional<std::string>, platform::Error> protected_resource_issuer(
    HttpExecutor& http, const ostrel_http::Url& server, const platform::async::CancellationToken& cancel) {
  const std::string p = trimmed_path(server);
  std::vector<std::string> locations;
  // The location specific to the path comes first, so a resource below the root is found before
  // one that covers the whole host.
  if (!p.empty()) locations.push_back(with_path(server, "/.well-known/oauth-protected-resource/" + p));
  locations.push_back(with_path(server, "/.well-known/oauth-protected-resource"));
  for (const auto& location : locations) {
    auto document = fetch_document(http, location, cancel);
    if (!document) return tl::unexpected(document.error());
    if (!*document) continue;
    auto resource = member_string(**document, "resource");
    // The document must name exactly this server URL, path and query included and fragment aside.
    // Accepting another resource would let its document choose where this server's tokens come
    // from.
    if (!resource || normalised(*resource) != normalised(server.str())) {
      return tl::unexpected(metadata_failure("protected resource metadata names another resource"));
    }
    const json::Value* servers = (*document)->find("authorization_servers");
    // The emptiness test has to come before front(), which must not be called on an empty array.
    if (servers == nullptr || !servers->is_array() || servers->array().empty() ||
        !servers->array().front().is_string()) {
      return tl::unexpected(metadata_failure("protected resource metadata names no authorization server"));
    }
    const std::string& issuer = servers->array().front().string();
    if (!secure_endpoint(issuer)) return tl::unexpected(metadata_failure("authorization server is not an https URL"));
    return std::optional<std::string>(issuer);
  }
  return std::optional<std::string>{};
}

}  // namespace

// Text that does not parse counts as not secure, so callers need no parsing check of their own.
bool secure_endpoint(std::string_view text) {
  auto url = ostrel_http::Url::parse(text);
  return url && secure_url(*url);
}

// Gives just the locations, in the order in which they are tried. Text that is not a URL gives an
// empty list, and nothing is fetched.
std::vector<std::string> metadata_candidates(std::string_view text) {
  std::vector<std::string> out;
  auto url = ostrel_http::Url::parse(text);
  if (!url) return out;
  for (auto& [location, issuer] : located_candidates(*url)) out.push_back(std::move(location));
  return out;
}

// Tries three sources in turn: the issuer named by the protected resource, the well-known
// locations of the server itself, and last the fixed paths /authorize, /token and /register. The
// next source is used only when the one before had no document; an invalid document or a failed
// request ends the whole discovery.
tl::expected<AuthorizationMetadata, platform::Error> discover_metadata(HttpExecutor& http, std::string_view server_url,
                                                                       const platform::async::CancellationToken& cancel) {
  auto server = ostrel_http::Url::parse(server_url);
  if (!server || !secure_url(*server)) {
    return tl::unexpected(oauth_failure(OAuthError::Kind::kUrl, "server URL is not an https URL"));
  }
  auto issuer = protected_resource_issuer(http, *server, cancel);
  if (!issuer) return tl::unexpected(issuer.error());
  if (*issuer) {
    // The dereference below relies on protected_resource_issuer, which returns only issuers that
    // secure_endpoint has already parsed.
    auto base = ostrel_http::Url::parse(**issuer);
    auto found = server_metadata(http, *base, *issuer, cancel);
    if (!found) return tl::unexpected(found.error());
    if (*found) return std::move(**found);
  }
  // No issuer is passed this time, so each document has to name the issuer implied by its own
  // location.
  auto found = server_metadata(http, *server, std::nullopt, cancel);
  if (!found) return tl::unexpected(found.error());
  if (*found) return std::move(**found);

  kOAuthLog.debug("falling back to legacy OAuth endpoints derived from the base URL");
  // The issuer stays unset here, so initialise_from_store has nothing to compare the stored issuer
  // with and keeps the credentials. The paths replace the server's own: a server at "/mcp" gets
  // "/token", not "/mcp/token".
  AuthorizationMetadata fallback;
  fallback.authorization_endpoint = with_path(*server, "/authorize");
  fallback.token_endpoint = with_path(*server, "/token");
  fallback.registration_endpoint = with_path(*server, "/register");
  return fallback;
}

// --- The manager ---

namespace {

// The support's default store: credentials in memory only.
class MemoryCredentialStore final : public CredentialStore {
 public:
  tl::expected<std::optional<StoredCredentials>, platform::Error> load_credentials(
      const platform::async::CancellationToken&) override {
    std::lock_guard lock(mutex_);
    // Returns a copy made under the lock, so the caller's credentials do not change with a later
    // save.
    return credentials_;
  }
  tl::expected<void, platform::Error> save_credentials(StoredCredentials credentials,
                                                       const platform::async::CancellationToken&) override {
    std::lock_guard lock(mutex_);
    credentials_ = std::move(credentials);
    return {};
  }
  tl::expected<void, platform::Error> clear_credentials(const platform::async::CancellationToken&) override {
    std::lock_guard lock(mutex_);
    credentials_.reset();
    return {};
  }
  tl::expected<void, platform::Error> drop_rejected_tokens(const StoredCredentials&,
                                                           const platform::async::CancellationToken&) override {
    std::lock_guard lock(mutex_);
    // Keeps the client_id and the issuer so that the client need not be registered again. The
    // credentials passed in are not consulted, since this store holds a single set.
    if (credentials_) {
      credentials_->token_response.reset();
      credentials_->token_received_at.reset();
      credentials_->granted_scopes.clear();
    }
    return {};
  }
  tl::expected<std::unique_ptr<RefreshGuard>, platform::Error> lock_refresh(
      const platform::async::CancellationToken&) override {
    // Nothing has to be locked, because no other process can see this memory. The manager's
    // refresh_mutex_ already keeps its own refreshes apart.
    return std::make_unique<RefreshGuard>();
  }

 private:
  std::mutex mutex_;
  std::optional<StoredCredentials> credentials_;
};

// A client ID metadata document: an https URL with a host and a path other than "/".
bool portable_client_id(const std::string& client_id) {
  // Such an ID is a URL and was not issued by one particular server, which is why
  // initialise_from_store keeps it when the issuer changes.
  auto url = ostrel_http::Url::parse(client_id);
  return url && url->scheme() == "https" && !url->host().empty() && url->path() != "/" && !url->path().empty();
}

}  // namespace

OAuthManager::OAuthManager(std::string base_url, std::shared_ptr<CredentialStore> store,
                           std::shared_ptr<HttpExecutor> http, platform::async::RuntimeHandle runtime)
    : base_url_(std::move(base_url)), http_(std::move(http)), runtime_(std::move(runtime)), store_(std::move(store)) {}

OAuthManager::OAuthManager(std::shared_ptr<CredentialStore> store, std::shared_ptr<HttpExecutor> http,
                           platform::async::RuntimeHandle runtime, ManagerConfig config)
    : http_(std::move(http)), runtime_(std::move(runtime)), store_(std::move(store)) {
  // The token endpoint is given, so a refresh skips discovery and needs no base URL. With no
  // issuer set, initialise_from_store also skips its issuer comparison.
  metadata_ = AuthorizationMetadata{std::nullopt, "", std::move(config.token_endpoint), std::nullopt};
  // The client ID is left empty on purpose of lookup: run_refresh then takes the one in the stored
  // credentials and only the secret from here.
  if (config.client_secret) client_ = ClientConfig{"", "", std::move(config.client_secret), {}};
}

tl::expected<std::shared_ptr<OAuthManager>, platform::Error> OAuthManager::create(
    std::string base_url, std::shared_ptr<HttpExecutor> http, platform::async::RuntimeHandle runtime) {
  auto url = ostrel_http::Url::parse(base_url);
  if (!url) return tl::unexpected(oauth_failure(OAuthError::Kind::kUrl, "server URL does not parse"));
  // Plain http would carry tokens in the clear to anything but this machine.
  if (!secure_url(*url)) return tl::unexpected(oauth_failure(OAuthError::Kind::kUrl, "server URL is not an https URL"));
  // The manager is owned by a shared_ptr from the start. start_refresh needs this, as
  // shared_from_this() throws for an object that no shared_ptr owns.
  return std::shared_ptr<OAuthManager>(new OAuthManager(std::move(base_url), std::make_shared<MemoryCredentialStore>(),
                                                        std::move(http), std::move(runtime)));
}

void OAuthManager::set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lock(mutex_);
  // Affects later operations only. A refresh or load already under way copied the old pointer and
  // finishes with that store.
  store_ = std::move(store);
}

std::uint64_t OAuthManager::now() const {
  auto since = runtime_.clock().system_now().time_since_epoch();
  // A clock set before 1970 gives 0. Converting a negative count to unsigned would give a huge
  // time, at which tokens with a lifetime would look expired.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Loads the stored credentials as they are, with no issuer check and no client configuration;
// initialise_from_store does both.
tl::expected<void, platform::Error> OAuthManager::initialise(const platform::async::CancellationToken& cancel) {
  std::shared_ptr<CredentialStore> store;
  {
    // Only the pointer is copied under the lock. The load itself may block, and token() and the
    // getters must not wait for it.
    std::lock_guard lock(mutex_);
    store = store_;
  }
  auto loaded = store->load_credentials(cancel);
  if (!loaded) return tl::unexpected(loaded.error());
  std::lock_guard lock(mutex_);
  credentials_ = std::move(*loaded);
  return {};
}

// Returns true when stored tokens were taken over, and false when there were none or they belonged
// to another issuer. False is not an error: the caller has to obtain authorization.
tl::expected<bool, platform::Error> OAuthManager::initialise_from_store(
    const platform::async::CancellationToken& cancel) {
  std::shared_ptr<CredentialStore> store;
  std::optional<AuthorizationMetadata> metadata;
  {
    std::lock_guard lock(mutex_);
    store = store_;
    metadata = metadata_;
  }
  auto loaded = store->load_credentials(cancel);
  if (!loaded) return tl::unexpected(loaded.error());
  if (!*loaded || !(*loaded)->token_response) return false;
  // Discovery runs without the lock, and its result is kept so that later refreshes need not
  // repeat it.
  if (!metadata) {
    auto found = discover_metadata(*http_, base_url_, cancel);
    if (!found) return tl::unexpected(found.error());
    metadata = std::move(*found);
    std::lock_guard lock(mutex_);
    metadata_ = metadata;
  }
  StoredCredentials stored = std::move(**loaded);
  // Tokens are bound to the authorization server that issued them, so a different issuer makes
  // them useless. If either side has no issuer, nothing can be compared and the credentials are
  // kept.
  if (stored.issuer && metadata->issuer && *stored.issuer != *metadata->issuer) {
    if (portable_client_id(stored.client_id)) {
      kOAuthLog.warn("authorization server issuer changed; discarding tokens but keeping portable CIMD client ID");
      StoredCredentials kept;
      kept.client_id = stored.client_id;
      kept.issuer = metadata->issuer;
      // The store is updated before memory, so a failed save returns with the manager's
      // credentials untouched. The new record carries the new issuer, and the next start no longer
      // sees a change.
      if (auto saved = store->save_credentials(kept, cancel); !saved) return tl::unexpected(saved.error());
      std::lock_guard lock(mutex_);
      client_ = ClientConfig{kept.client_id, "", std::nullopt, {}};
      credentials_ = std::move(kept);
      return false;
    }
    kOAuthLog.warn("authorization server issuer changed; clearing stored credentials bound to the previous issuer");
    // A client ID registered with the previous issuer means nothing to the new one, so here the ID
    // goes together with the tokens.
    if (auto cleared = store->clear_credentials(cancel); !cleared) return tl::unexpected(cleared.error());
    std::lock_guard lock(mutex_);
    credentials_.reset();
    return false;
  }
  std::lock_guard lock(mutex_);
  // The secret is left empty because stored credentials do not contain one. A caller that needs a
  // secret sets it afterwards through configure_client, which replaces the whole configuration.
  client_ = ClientConfig{stored.client_id, "", std::nullopt, {}};
  credentials_ = std::move(stored);
  return true;
}

tl::expected<void, platform::Error> OAuthManager::configure_client(ClientConfig config) {
  std::lock_guard lock(mutex_);
  client_ = std::move(config);
  return {};
}

std::optional<StoredCredentials> OAuthManager::credentials() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

std::optional<AuthorizationMetadata> OAuthManager::metadata() const {
  std::lock_guard lock(mutex_);
  return metadata_;
}

std::optional<ClientConfig> OAuthManager::client() const {
  std::lock_guard lock(mutex_);
  return client_;
}

// Counts the token replacements adopted in this manager. A caller compares generations to learn
// whether the token it used is still the current one.
std::uint64_t OAuthManager::generation() const {
  std::lock_guard lock(mutex_);
  return generation_;
}

// One refresh: its outcome, published once; `done` is cancelled when it is.
struct OAuthManager::Run {
  // Used as a one-time event, not to stop the work: settle cancels it after storing the outcome,
  // which wakes the waiters together.
  platform::async::CancellationToken done;
  std::mutex mutex;
  std::optional<tl::expected<TokenSnapshot, platform::Error>> outcome;  // guarded by mutex
};

// Returns the current token while it is valid, otherwise waits for a refresh. Without an access
// token it fails with kAuthorizationRequired and starts nothing.
tl::expected<TokenSnapshot, platform::Error> OAuthManager::token(const platform::async::CancellationToken& cancel) {
  std::shared_ptr<Run> run;
  // The outer optional tells whether this caller has to start the run; the inner one is the access
  // token to be replaced, if there is one.
  std::optional<std::optional<std::string>> start;
  {
    std::lock_guard lock(mutex_);
    if (!has_access_token(credentials_)) {
      return tl::unexpected(oauth_failure(OAuthError::Kind::kAuthorizationRequired, "no access token"));
    }
    if (!token_expired(*credentials_, now())) {
      TokenSnapshot snapshot = snapshot_of(*credentials_);
      snapshot.generation = generation_;
      return snapshot;
    }
    run = refreshing_locked(start);
  }
  // Done after mutex_ is released. If the runtime drops the task at once, the Settler calls settle
  // in this same thread, and settle locks mutex_ itself.
  if (start) start_refresh(run, std::move(*start));
  return wait_for(run, cancel);
}

// Replaces a token that the server refused, even if it has not expired. `refused_generation` is
// the one in the snapshot that was used. If two requests fail with generation 4 and the first
// refresh has already made it 5, the second gets that new token and does not spend another refresh
// token.
tl::expected<TokenSnapshot, platform::Error> OAuthManager::refresh(std::uint64_t refused_generation,
                                                                   const platform::async::CancellationToken& cancel) {
  std::shared_ptr<Run> run;
  std::optional<std::optional<std::string>> start;
  {
    std::lock_guard lock(mutex_);
    if (refused_generation != generation_) {
      // A refresh completed since that token was handed out: its token is the answer.
      if (!has_access_token(credentials_)) {
        return tl::unexpected(oauth_failure(OAuthError::Kind::kAuthorizationRequired, "no access token"));
      }
      TokenSnapshot snapshot = snapshot_of(*credentials_);
      snapshot.generation = generation_;
      return snapshot;
    }
    run = refreshing_locked(start);
  }
  if (start) start_refresh(run, std::move(*start));
  return wait_for(run, cancel);
}

// The caller must hold mutex_. Testing and setting running_ under one lock is what makes
// concurrent callers share a run; only the caller that created it gets `start` filled and must
// then call start_refresh.
std::shared_ptr<OAuthManager::Run> OAuthManager::refreshing_locked(std::optional<std::optional<std::string>>& start) {
  if (running_) return running_;
  running_ = std::make_shared<Run>();
  // The token being replaced, so that one another process stored is told apart.
  start.emplace();
  if (has_access_token(credentials_)) *start = snapshot_of(*credentials_).access_token;
  return running_;
}

void OAuthManager::start_refresh(const std::shared_ptr<Run>& run, std::optional<std::string> refused) {
  // Settles the run when the task ends without an outcome (it failed
  // abruptly, or the runtime refused to start it), so no waiter is left behind.
  struct Settler {
    // Keeps the manager alive while the detached task runs, even if its other owners let go of it.
    std::shared_ptr<OAuthManager> manager;
    std::shared_ptr<Run> run;
    Settler(std::shared_ptr<OAuthManager> m, std::shared_ptr<Run> r) : manager(std::move(m)), run(std::move(r)) {}
    // A moved-from shared_ptr is empty, so a Settler that was moved into the task does not settle
    // the run when the old object is destroyed.
    Settler(Settler&&) noexcept = default;
    Settler& operator=(Settler&&) noexcept = default;
    ~Settler() {
      // Empty after a normal end or after a move, so this fires only when the run is still
      // unsettled.
      if (run) {
        manager->settle(run, tl::unexpected(oauth_failure(OAuthError::Kind::kRefreshFailed, "refresh ended abnormally")));
      }
    }
  };
  auto task = [settler = Settler(shared_from_this(), run),
               refused = std::move(refused)](const platform::async::CancellationToken& token) mutable {
    auto outcome = settler.manager->run_refresh(refused, token);
    settler.manager->settle(settler.run, std::move(outcome));
    // Disarms the destructor, as the outcome has been published.
    settler.run.reset();
  };
  // The task is detached: it runs to its end whoever waits for it.
  (void)runtime_.spawn("mcp-oauth-refresh", std::move(task));
}

// Publishes the outcome of a run and wakes its waiters. A second call for the same run changes
// nothing, because the first outcome stands.
void OAuthManager::settle(const std::shared_ptr<Run>& run, tl::expected<TokenSnapshot, platform::Error> outcome) {
  {
    std::lock_guard lock(mutex_);
    // Cleared before the waiters wake, so a caller that asks again at once starts a new run
    // instead of joining the finished one. The comparison protects a newer run from a late settle
    // of an older one.
    if (running_ == run) running_.reset();
  }
  {
    std::lock_guard lock(run->mutex);
    if (run->outcome) return;
    run->outcome = std::move(outcome);
  }
  // Must follow the assignment above: wait_for reads the outcome without testing it as soon as it
  // sees this signal.
  run->done.cancel();
}

tl::expected<TokenSnapshot, platform::Error> OAuthManager::wait_for(const std::shared_ptr<Run>& run,
                                                                    const platform::async::CancellationToken& cancel) {
  auto done = run->done.cancelled_op();
  // There is no deadline here, so the wait ends when the run settles or the caller cancels.
  // Cancelling gives up only this wait; the refresh goes on for the others and for later calls.
  auto which = platform::async::select(cancel, platform::async::Deadline::never(), done);
  if (!which) {
    return tl::unexpected(oauth_failure(OAuthError::Kind::kRefreshFailed, "the wait for the token refresh was stopped"));
  }
  std::lock_guard lock(run->mutex);
  // Returns a copy, since several waiters may read the same outcome.
  return *run->outcome;
}

// Does the work of one refresh: takes the store's guard, adopts a newer stored token if there is
// one, and otherwise spends the refresh token, saves the answer and adopts it. `refused` is the
// access token being replaced.
tl::expected<TokenSnapshot, platform::Error> OAuthManager::run_refresh(const std::optional<std::string>& refused,
                                                                       const platform::async::CancellationToken& task) {
  // Held to the end so that two refreshes of this manager cannot load the same refresh token and
  // both spend it.
  std::lock_guard refreshing(refresh_mutex_);
  std::shared_ptr<CredentialStore> store;
  std::optional<AuthorizationMetadata> metadata;
  std::optional<ClientConfig> client;
  std::optional<StoredCredentials> in_memory;
  {
    // Works on copies from here on, so the slow steps below run without mutex_ and the getters
    // stay responsive.
    std::lock_guard lock(mutex_);
    store = store_;
    metadata = metadata_;
    client = client_;
    in_memory = credentials_;
  }
  // What a completed refresh leaves behind: the new credentials, a new generation.
  auto adopt = [&](StoredCredentials credentials) {
    std::lock_guard lock(mutex_);
    credentials_ = std::move(credentials);
    // Raised together with the credentials under one lock, so no reader sees the new token with
    // the old generation.
    ++generation_;
    TokenSnapshot snapshot = snapshot_of(*credentials_);
    snapshot.generation = generation_;
    return snapshot;
  };

  // Taken before the load and held until this function returns, so it spans load, grant and save.
  auto guard = store->lock_refresh(task);
  if (!guard) return tl::unexpected(guard.error());

  // Another process may have refreshed while this one waited for the guard:
  // its rotated token is the one to use, and our refresh token is spent.
  auto stored = store->load_credentials(task);
  if (!stored) return tl::unexpected(stored.error());
  if (has_access_token(*stored)) {
    auto fresh = snapshot_of(**stored);
    // If "A" was refused and the store still holds "A", the refresh goes on; if it holds an
    // unexpired "B", that is adopted without a request. When there was no token to replace, any
    // unexpired stored one will do.
    if (fresh.access_token != refused && !token_expired(**stored, now())) return adopt(std::move(**stored));
  }
  // The store wins over memory, since its refresh token may be newer. Memory serves only when the
  // store is empty.
  std::optional<StoredCredentials> current = *stored ? std::move(*stored) : std::move(in_memory);
  const json::Value* refresh_token =
      current && current->token_response ? current->token_response->find("refresh_token") : nullptr;
  if (refresh_token == nullptr || !refresh_token->is_string()) {
    std::lock_guard lock(mutex_);
    // Memory takes over what was loaded, and the generation stays, because no new token was
    // obtained.
    credentials_ = std::move(current);
    return tl::unexpected(oauth_failure(OAuthError::Kind::kAuthorizationRequired, "no refresh token"));
  }
  // Copied because the pointer leads into `current`, whose token response may be reset below.
  const std::string used_refresh_token = refresh_token->string();

  // Looked up only once a refresh token is known to exist, so a hopeless refresh sends no
  // discovery requests.
  if (!metadata) {
    auto found = discover_metadata(*http_, base_url_, task);
    if (!found) return tl::unexpected(found.error());
    metadata = std::move(*found);
    std::lock_guard lock(mutex_);
    metadata_ = metadata;
  }
  // A configured client ID takes precedence. It may be empty when only a secret was configured,
  // and then the stored ID is used.
  const std::string client_id = client && !client->client_id.empty() ? client->client_id : current->client_id;
  const std::optional<std::string> secret = client ? client->client_secret : std::nullopt;
  auto granted = refresh_grant(*http_, metadata->token_endpoint, client_id, secret, used_refresh_token, task);
  if (!granted) {
    // get() gives null when the error is of another type, hence the null test before the kind is
    // read.
    const auto* failure = granted.error().get<OAuthError>();
    if (failure != nullptr && failure->kind == OAuthError::Kind::kRefreshTokenRejected) {
      // The store goes first; if it fails, memory stays as it was. Afterwards neither holds a
      // token, and token() answers kAuthorizationRequired without asking the server again.
      if (auto dropped = store->drop_rejected_tokens(*current, task); !dropped) return tl::unexpected(dropped.error());
      current->token_response.reset();
      current->token_received_at.reset();
      current->granted_scopes.clear();
      std::lock_guard lock(mutex_);
      credentials_ = std::move(current);
      return tl::unexpected(oauth_failure(OAuthError::Kind::kAuthorizationRequired, "refresh token rejected"));
    }
    // Any other failure may pass, so credentials and generation stay as they are and a later call
    // can try again.
    return tl::unexpected(granted.error());
  }

  StoredCredentials next;
  next.client_id = current->client_id;
  next.issuer = current->issuer;
  next.granted_scopes = current->granted_scopes;
  // The answer's scopes replace the old ones. A missing scope member means they are unchanged, so
  // the copied list above stands.
  if (auto scope = member_string(*granted, "scope")) {
    next.granted_scopes.clear();
    std::string_view rest = *scope;
    while (!rest.empty()) {
      auto space = rest.find(' ');
      auto word = rest.substr(0, space);
      // Repeated or outer spaces give empty words, which are skipped: "read  write" gives "read"
      // and "write".
      if (!word.empty()) next.granted_scopes.emplace_back(word);
      // Must come before the line below, since npos + 1 wraps to 0 and the loop would never
      // advance.
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  // A response without a new refresh token keeps the one just used.
  if (const json::Value* rotated = granted->find("refresh_token"); rotated == nullptr || rotated->is_null()) {
    granted->object().insert_or_assign("refresh_token", json::Value(used_refresh_token));
  }
  next.token_response = std::move(*granted);
  // Stamped with the local clock, because expires_in is relative to when the answer arrived.
  next.token_received_at = now();
  // Saved before it is adopted, while the guard is still held, so the next process to get the
  // guard loads this token and not the spent one.
  if (auto saved = store->save_credentials(next, task); !saved) return tl::unexpected(saved.error());
  return adopt(std::move(next));
}

namespace {

// Missing scope counts as a refusal as well as missing authorization, so either one leads to a
// single refresh and retry.
bool refused_token(const platform::Error& error) {
  return error.find_cause<AuthRequiredError>() != nullptr || error.find_cause<InsufficientScopeError>() != nullptr;
}

// Wraps another HTTP client and sends its three operations through with_token. Each passes a
// callable that takes the headers to use, so the same request can be sent again with a different
// token.
class BearerClient final : public StreamableHttpClient {
 public:
  BearerClient(std::shared_ptr<StreamableHttpClient> inner, std::shared_ptr<OAuthClient> oauth)
      : inner_(std::move(inner)), oauth_(std::move(oauth)) {}

  tl::expected<PostAnswer, platform::Error> post_message(const std::string& url,
                                                         const std::optional<std::string>& session_id,
                                                         const std::string& body, const HeaderList& headers,
                                                         const platform::async::CancellationToken& cancel) override {
    return with_token<PostAnswer>(headers, cancel, [&](const HeaderList& sent) {
      return inner_->post_message(url, session_id, body, sent, cancel);
    });
  }
  tl::expected<std::unique_ptr<EventSource>, platform::Error> get_stream(
      const std::string& url, const std::optional<std::string>& session_id,
      const std::optional<std::string>& last_event_id, const HeaderList& headers,
      const platform::async::CancellationToken& cancel) override {
    return with_token<std::unique_ptr<EventSource>>(headers, cancel, [&](const HeaderList& sent) {
      return inner_->get_stream(url, session_id, last_event_id, sent, cancel);
    });
  }
  tl::expected<void, platform::Error> delete_session(const std::string& url, const std::string& session_id,
                                                     const HeaderList& headers,
                                                     const platform::async::CancellationToken& cancel) override {
    return with_token<void>(headers, cancel, [&](const HeaderList& sent) {
      return inner_->delete_session(url, session_id, sent, cancel);
    });
  }

 private:
  static HeaderList authorized(const HeaderList& headers, const TokenSnapshot& token) {
    HeaderList out = headers;
    // Added to a copy: the caller's headers stay bare, and a retry does not carry the old token
    // next to the new one.
    out.emplace_back("authorization", "Bearer " + token.access_token);
    return out;
  }

  // Gets a token, sends, and on a refusal refreshes once and sends again. `send` may therefore run
  // twice and must not use up what it captures. A second refusal goes back to the caller, which
  // keeps a server that refuses every token from causing an endless loop.
  template <class T, class Send>
  tl::expected<T, platform::Error> with_token(const HeaderList& headers, const platform::async::CancellationToken& cancel,
                                              Send send) {
    auto token = oauth_->token(cancel);
    if (!token) {
      const auto* failure = token.error().template get<OAuthError>();
      // Only a missing authorization lets the request go out bare, so that the server's own
      // refusal reaches the caller. Other failures, such as a refresh that did not work, end the
      // request here.
      if (failure == nullptr || failure->kind != OAuthError::Kind::kAuthorizationRequired) {
        return tl::unexpected(token.error());
      }
      // No token to send: the request goes out bare.
      return send(headers);
    }
    auto first = send(authorized(headers, *token));
    // Success and errors that have nothing to do with the token are returned as they are, without
    // a refresh.
    if (first || !refused_token(first.error())) return first;
    // The generation belongs to the token just refused. If another request has replaced it
    // meanwhile, refresh() returns that newer token at once.
    auto renewed = oauth_->refresh(token->generation, cancel);
    if (!renewed) return tl::unexpected(renewed.error());
    return send(authorized(headers, *renewed));
  }

  std::shared_ptr<StreamableHttpClient> inner_;
  std::shared_ptr<OAuthClient> oauth_;
};

}  // namespace

// Shares ownership of both objects, so they live at least as long as the returned client.
std::shared_ptr<StreamableHttpClient> with_bearer(std::shared_ptr<StreamableHttpClient> inner,
                                                  std::shared_ptr<OAuthClient> oauth) {
  return std::make_shared<BearerClient>(std::move(inner), std::move(oauth));
}

}  // namespace platform::mcp_client::oauth
