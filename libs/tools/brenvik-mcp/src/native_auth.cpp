/*
 * Turns authentication failures into McpError values from two sides: from a raw HTTP answer's
 * status and headers, and from a library error by walking its causes. Both separate a challenge
 * the server sent from a failure of the OAuth process itself.
 */
#include "brenvik_mcp/native_auth.hpp"

#include <ostrel_http/headers.hpp>
#include <platform/mcp_client/errors.hpp>
#include <platform/mcp_client/oauth.hpp>

#include "brenvik_mcp/native_oauth.hpp"

namespace brenvik_mcp {

namespace native_oauth {

McpError auth(platform::mcp_client::OAuthError error) {
  using K = platform::mcp_client::OAuthError::Kind;
  // Only these two kinds mean that a new sign-in is needed; the detail of the others is dropped.
  if (error.kind == K::kAuthorizationRequired || error.kind == K::kRefreshTokenRejected) {
    return McpError::auth_required();
  }
  return McpError::auth_failed("MCP authorization failed");
}

}  // namespace native_oauth

namespace native_auth {

tl::expected<std::optional<Challenge>, McpError> response_challenge(std::uint16_t status,
                                                                    const ostrel_http::Headers& headers) {
  if (status != 401 && status != 403) return std::optional<Challenge>{};
  const auto values = headers.get_all("www-authenticate");
  // Without the header a 401 is still a challenge, with no value, while a 403 is an ordinary
  // refusal.
  if (values.empty()) {
    if (status == 403) return std::optional<Challenge>{};
    return std::optional<Challenge>{Challenge{401, std::nullopt}};
  }
  std::string joined;
  bool all_empty = true;
  for (std::size_t i = 0; i < values.size(); ++i) {
    for (unsigned char c : values[i]) {
      // Tab and printable ASCII only; one other byte in any value refuses the whole answer.
      if (c != 0x09 && (c < 0x20 || c > 0x7E)) {
        return tl::unexpected(McpError::protocol_error("Invalid MCP authentication challenge"));
      }
    }
    all_empty = all_empty && values[i].empty();
    // Repeated headers become one text: "Bearer" and "Basic" give "Bearer, Basic".
    if (i > 0) joined += ", ";
    joined += values[i];
  }
  // A 403 whose values are all empty carries no challenge.
  if (status == 403 && all_empty) return std::optional<Challenge>{};
  return std::optional<Challenge>{Challenge{status, std::move(joined)}};
}

std::optional<McpError> from_error(const platform::Error& error) {
  namespace mc = platform::mcp_client;
  // Goes from the outermost error inward and returns at the first link it recognizes, so an outer
  // authentication failure wins over a deeper one.
  for (const platform::Error* link = &error; link != nullptr; link = link->cause().get()) {
    if (const auto* mcp = link->get<McpError>(); mcp != nullptr && mcp->kind() == McpError::Kind::AuthChallenge) {
      return *mcp;
    }
    if (const auto* oauth = link->get<mc::OAuthError>()) return native_oauth::auth(*oauth);
    // The library's start-up and send failures hold the transport failure as
    // their cause, which the loop visits next.
    if (const auto* required = link->get<mc::AuthRequiredError>()) {
      if (required->www_authenticate.empty()) return McpError::auth_challenge(401, std::nullopt);
      return McpError::auth_challenge(401, required->www_authenticate);
    }
    if (const auto* scope = link->get<mc::InsufficientScopeError>()) {
      return McpError::auth_challenge(403, scope->www_authenticate);
    }
  }
  return std::nullopt;
}

}  // namespace native_auth

}  // namespace brenvik_mcp
