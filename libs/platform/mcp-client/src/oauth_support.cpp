#include "platform/mcp_client/oauth_support.hpp"

#include <limits>

#include <platform/json/parse.hpp>
#include <platform/mcp_client/errors.hpp>

namespace platform::mcp_client::oauth {
namespace {

namespace json = platform::json;

platform::Error oauth_failure(OAuthError::Kind kind, std::string detail, platform::Error::Cause cause = nullptr) {
  return platform::Error::from(OAuthError{kind, std::move(detail)}, std::move(cause));
}

std::optional<std::string> member_string(const json::Value& object, std::string_view name) {
  const json::Value* found = object.find(name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->string();
}

TokenSnapshot snapshot_of(const StoredCredentials& credentials) {
  const json::Value& response = *credentials.token_response;
  return TokenSnapshot{*member_string(response, "access_token"), member_string(response, "token_type")};
}

bool has_access_token(const std::optional<StoredCredentials>& credentials) {
  return credentials && credentials->token_response && member_string(*credentials->token_response, "access_token");
}

}  // namespace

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

tl::expected<json::Value, platform::Error> checked_token_response(json::Value value) {
  if (!value.is_object()) return tl::unexpected(oauth_failure(OAuthError::Kind::kInternal, "token response is not an object"));
  for (std::string_view name : {"access_token", "token_type"}) {
    if (!member_string(value, name)) {
      return tl::unexpected(oauth_failure(OAuthError::Kind::kInternal, "token response lacks " + std::string(name)));
    }
  }
  return value;
}

tl::expected<StoredCredentials, platform::Error> credentials_from_json(const json::Value& value) {
  auto invalid = [](std::string what) { return tl::unexpected(oauth_failure(OAuthError::Kind::kInternal, std::move(what))); };
  if (!value.is_object()) return invalid("credentials are not an object");
  StoredCredentials out;
  auto client_id = member_string(value, "client_id");
  if (!client_id) return invalid("credentials lack client_id");
  out.client_id = std::move(*client_id);
  if (const json::Value* response = value.find("token_response"); response != nullptr && !response->is_null()) {
    auto checked = checked_token_response(*response);
    if (!checked) return tl::unexpected(checked.error());
    out.token_response = std::move(*checked);
  }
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

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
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

tl::expected<json::Value, platform::Error> refresh_grant(HttpExecutor& http, const std::string& token_endpoint,
                                                         const std::string& client_id,
                                                         const std::optional<std::string>& client_secret,
                                                         const std::string& refresh_token,
                                                         const platform::async::CancellationToken& cancel) {
  OAuthHttpRequest request;
  request.method = "POST";
  request.url = token_endpoint;
  request.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  request.body = "grant_type=refresh_token&refresh_token=" + form_encode(refresh_token) +
                 "&client_id=" + form_encode(client_id);
  if (client_secret) request.body += "&client_secret=" + form_encode(*client_secret);
  // A redirect of a token request would carry the refresh token and the
  // secret to wherever it points: it comes back as an answer instead.
  request.no_redirect = true;

  auto answer = http.perform(request, cancel);
  if (!answer) {
    return tl::unexpected(oauth_failure(OAuthError::Kind::kRefreshFailed, "token request failed",
                                        std::make_shared<platform::Error>(answer.error())));
  }
  auto parsed = json::parse(answer->body);
  if (answer->status / 100 != 2) {
    if (parsed && parsed->is_object()) {
      auto error = member_string(*parsed, "error");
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
  if (!checked) return tl::unexpected(oauth_failure(OAuthError::Kind::kRefreshFailed, "token response is incomplete"));
  return checked;
}

bool token_expired(const StoredCredentials& credentials, std::uint64_t now, std::uint64_t leeway) {
  if (!credentials.token_response) return true;
  const json::Value* expires_in = credentials.token_response->find("expires_in");
  if (expires_in == nullptr || expires_in->is_null()) return false;
  auto seconds = expires_in->as_u64();
  if (!seconds) return false;
  std::uint64_t received = credentials.token_received_at.value_or(now);
  std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t end = received > limit - *seconds ? limit : received + *seconds;
  return end <= (now > limit - leeway ? limit : now + leeway);
}

OAuthManager::OAuthManager(std::shared_ptr<CredentialStore> store, std::shared_ptr<HttpExecutor> http,
                           const platform::async::Clock& clock, ManagerConfig config)
    : store_(std::move(store)), http_(std::move(http)), clock_(&clock), config_(std::move(config)) {}

std::uint64_t OAuthManager::now() const {
  auto since = clock_->system_now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

tl::expected<void, platform::Error> OAuthManager::initialise(const platform::async::CancellationToken& cancel) {
  auto loaded = store_->load_credentials(cancel);
  if (!loaded) return tl::unexpected(loaded.error());
  std::lock_guard lock(mutex_);
  credentials_ = std::move(*loaded);
  return {};
}

std::optional<StoredCredentials> OAuthManager::credentials() const {
  std::lock_guard lock(mutex_);
  return credentials_;
}

tl::expected<TokenSnapshot, platform::Error> OAuthManager::token(const platform::async::CancellationToken& cancel) {
  std::lock_guard lock(mutex_);
  if (!has_access_token(credentials_)) {
    return tl::unexpected(oauth_failure(OAuthError::Kind::kAuthorizationRequired, "no access token"));
  }
  if (!token_expired(*credentials_, now())) return snapshot_of(*credentials_);
  return refresh_locked(snapshot_of(*credentials_).access_token, cancel);
}

tl::expected<TokenSnapshot, platform::Error> OAuthManager::refresh(const platform::async::CancellationToken& cancel) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> refused;
  if (has_access_token(credentials_)) refused = snapshot_of(*credentials_).access_token;
  return refresh_locked(refused, cancel);
}

tl::expected<TokenSnapshot, platform::Error> OAuthManager::refresh_locked(
    const std::optional<std::string>& refused, const platform::async::CancellationToken& cancel) {
  auto guard = store_->lock_refresh(cancel);
  if (!guard) return tl::unexpected(guard.error());

  // Another process may have refreshed while this one waited for the guard:
  // its rotated token is the one to use, and our refresh token is spent.
  auto stored = store_->load_credentials(cancel);
  if (!stored) return tl::unexpected(stored.error());
  if (has_access_token(*stored)) {
    auto fresh = snapshot_of(**stored);
    if (fresh.access_token != refused && !token_expired(**stored, now())) {
      credentials_ = std::move(*stored);
      return fresh;
    }
  }
  std::optional<StoredCredentials> current = *stored ? std::move(*stored) : credentials_;
  const json::Value* refresh_token =
      current && current->token_response ? current->token_response->find("refresh_token") : nullptr;
  if (refresh_token == nullptr || !refresh_token->is_string()) {
    credentials_ = std::move(current);
    return tl::unexpected(oauth_failure(OAuthError::Kind::kAuthorizationRequired, "no refresh token"));
  }

  auto granted = refresh_grant(*http_, config_.token_endpoint, current->client_id, config_.client_secret,
                               refresh_token->string(), cancel);
  if (!granted) {
    const auto* failure = granted.error().get<OAuthError>();
    if (failure != nullptr && failure->kind == OAuthError::Kind::kRefreshTokenRejected) {
      if (auto dropped = store_->drop_rejected_tokens(*current, cancel); !dropped) {
        return tl::unexpected(dropped.error());
      }
      current->token_response.reset();
      current->token_received_at.reset();
      current->granted_scopes.clear();
      credentials_ = std::move(current);
      return tl::unexpected(oauth_failure(OAuthError::Kind::kAuthorizationRequired, "refresh token rejected"));
    }
    return tl::unexpected(granted.error());
  }

  StoredCredentials next;
  next.client_id = current->client_id;
  next.issuer = current->issuer;
  next.granted_scopes = current->granted_scopes;
  if (auto scope = member_string(*granted, "scope")) {
    next.granted_scopes.clear();
    std::string_view rest = *scope;
    while (!rest.empty()) {
      auto space = rest.find(' ');
      auto word = rest.substr(0, space);
      if (!word.empty()) next.granted_scopes.emplace_back(word);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
  }
  // A response without a new refresh token keeps the one just used.
  if (const json::Value* rotated = granted->find("refresh_token"); rotated == nullptr || rotated->is_null()) {
    granted->object().insert_or_assign("refresh_token", *refresh_token);
  }
  next.token_response = std::move(*granted);
  next.token_received_at = now();
  if (auto saved = store_->save_credentials(next, cancel); !saved) return tl::unexpected(saved.error());
  credentials_ = std::move(next);
  return snapshot_of(*credentials_);
}

namespace {

bool refused_token(const platform::Error& error) {
  return error.find_cause<AuthRequiredError>() != nullptr || error.find_cause<InsufficientScopeError>() != nullptr;
}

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
    out.emplace_back("authorization", "Bearer " + token.access_token);
    return out;
  }

  template <class T, class Send>
  tl::expected<T, platform::Error> with_token(const HeaderList& headers, const platform::async::CancellationToken& cancel,
                                              Send send) {
    auto token = oauth_->token(cancel);
    if (!token) {
      const auto* failure = token.error().template get<OAuthError>();
      if (failure == nullptr || failure->kind != OAuthError::Kind::kAuthorizationRequired) {
        return tl::unexpected(token.error());
      }
      // No token to send: the request goes out bare.
      return send(headers);
    }
    auto first = send(authorized(headers, *token));
    if (first || !refused_token(first.error())) return first;
    auto renewed = oauth_->refresh(cancel);
    if (!renewed) return tl::unexpected(renewed.error());
    return send(authorized(headers, *renewed));
  }

  std::shared_ptr<StreamableHttpClient> inner_;
  std::shared_ptr<OAuthClient> oauth_;
};

}  // namespace

std::shared_ptr<StreamableHttpClient> with_bearer(std::shared_ptr<StreamableHttpClient> inner,
                                                  std::shared_ptr<OAuthClient> oauth) {
  return std::make_shared<BearerClient>(std::move(inner), std::move(oauth));
}

}  // namespace platform::mcp_client::oauth
