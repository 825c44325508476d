#pragma once
// The OAuth client's side as the MCP library sees it: the failures of OAuth
// support, by kind, and the interface an OAuth-authorized HTTP client offers
// (the current token, a refresh). The OAuth flows themselves live elsewhere.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/error/error.hpp>

namespace platform::mcp_client {

struct OAuthError {
  enum class Kind {
    kAuthorizationRequired,  // no usable access token
    kRefreshTokenRejected,   // the token endpoint refused the stored refresh token
    kDiscovery,              // metadata discovery failed
    kMetadata,               // the metadata is not usable
    kTokenExchange,
    kRefreshFailed,
    kStorage,
    kUrl,
    kInternal,
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

// A snapshot of the token an authorized client would send now, with the
// refresh generation it belongs to (a number that moves with every completed
// refresh).
struct TokenSnapshot {
  std::string access_token;
  std::optional<std::string> token_type;  // "Bearer" when absent
  std::uint64_t generation = 0;
};

// Implemented by the OAuth-authorized HTTP client. Thread-safe.
class OAuthClient {
 public:
  virtual ~OAuthClient() = default;
  // The token to send, or an OAuthError (for example kAuthorizationRequired).
  virtual tl::expected<TokenSnapshot, platform::Error> token(const platform::async::CancellationToken& cancel) = 0;
  // The server refused the token of `refused_generation`. When no refresh has
  // completed since, the token is refreshed; otherwise the newer token is
  // taken. Requests refused together thus share one refresh. The refresh
  // runs to its end even when `cancel` ends this wait first.
  virtual tl::expected<TokenSnapshot, platform::Error> refresh(std::uint64_t refused_generation,
                                                               const platform::async::CancellationToken& cancel) = 0;
};

}  // namespace platform::mcp_client
