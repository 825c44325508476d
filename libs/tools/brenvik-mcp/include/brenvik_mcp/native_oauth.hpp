#pragma once
// The OAuth road of a remote MCP server.
//
// - `auth`: an OAuth failure as an McpError.
// - `authorized_client`: the server's OAuth client, built from its stored
//   record (root/"mcp-oauth"): the plain HTTP client joined with an OAuth
//   manager that sends the stored token, discovers the authorization server
//   and refreshes through the record. No record, or no tokens in it: a client
//   without a token, and no request made; the server's refusal then tells.
// - `login_revision`: what the record says about the sign-in.
//
// Nothing is cached between calls; every call reads the record anew.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <brenvik_mcp/error.hpp>
#include <brenvik_mcp/native_http.hpp>
#include <platform/async/cancellation.hpp>
#include <platform/async/runtime.hpp>
#include <platform/mcp_client/oauth.hpp>

namespace platform::mcp_client::oauth {
class OAuthManager;
}

namespace brenvik_mcp::native_oauth {

// AuthRequired for "authorization required" and "refresh token rejected";
// AuthFailed "MCP authorization failed" for every other kind. Nothing of the
// failure's detail is kept.
McpError auth(platform::mcp_client::OAuthError error);
// The same for a failure holding an OAuthError; AuthFailed for anything else.
McpError auth(const platform::Error& error);

// The plain HTTP client and the OAuth manager of one server. Copies share both.
class AuthorizedClient {
 public:
  AuthorizedClient(native_http::HttpClient http, std::shared_ptr<platform::mcp_client::oauth::OAuthManager> manager);

  const native_http::HttpClient& http() const { return http_; }
  const std::shared_ptr<platform::mcp_client::oauth::OAuthManager>& manager() const { return manager_; }
  // The manager as the transports see it.
  std::shared_ptr<platform::mcp_client::OAuthClient> oauth() const;
  // The streamable-HTTP client object with the bearer layer on top.
  std::shared_ptr<platform::mcp_client::StreamableHttpClient> client_object(
      std::uint64_t max_event_bytes = native_http::kMaxEventBytes) const;

 private:
  native_http::HttpClient http_;
  std::shared_ptr<platform::mcp_client::oauth::OAuthManager> manager_;
};

tl::expected<AuthorizedClient, McpError> authorized_client(platform::async::RuntimeHandle runtime,
                                                           const std::filesystem::path& oauth_root,
                                                           const std::string& url,
                                                           const platform::async::CancellationToken& cancel);

// The sign-in a record holds: no record, a record without a revision, or its
// revision text.
struct LoginRevision {
  bool has_record = false;
  std::optional<std::string> revision;

  static LoginRevision no_record() { return {}; }
  static LoginRevision recorded(std::optional<std::string> revision) { return {true, std::move(revision)}; }
  friend bool operator==(const LoginRevision&, const LoginRevision&) = default;
};

tl::expected<LoginRevision, McpError> login_revision(platform::async::RuntimeHandle runtime,
                                                     const std::filesystem::path& oauth_root, const std::string& url,
                                                     const platform::async::CancellationToken& cancel);

}  // namespace brenvik_mcp::native_oauth
