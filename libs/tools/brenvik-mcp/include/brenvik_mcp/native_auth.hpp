#pragma once
// Authentication failures, in whatever shape they come: one HTTP answer's
// challenge (`response_challenge`), and a search of any failure's cause
// chain for an authentication problem (`from_error`). Pure functions.

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <brenvik_mcp/error.hpp>
#include <platform/error/error.hpp>

namespace ostrel_http {
class Headers;
}

namespace brenvik_mcp::native_auth {

// The challenge of a 401 or 403 answer: its status and the joined
// WWW-Authenticate values (none for a 401 without the header).
struct Challenge {
  std::uint16_t status = 0;
  std::optional<std::string> www_authenticate;
  friend bool operator==(const Challenge&, const Challenge&) = default;
};

// Nothing for a status other than 401 and 403, for a 403 without a value or
// with only empty ones; the challenge otherwise. A value with a byte outside
// tab and 0x20-0x7E is ProtocolError "Invalid MCP authentication challenge".
tl::expected<std::optional<Challenge>, McpError> response_challenge(std::uint16_t status,
                                                                    const ostrel_http::Headers& headers);

// The first authentication failure along the chain (an AuthChallenge
// McpError, an OAuth failure, the HTTP worker's 401 or 403 readings), looking
// through the library's start-up and send failures; nothing when there is none.
std::optional<McpError> from_error(const platform::Error& error);

}  // namespace brenvik_mcp::native_auth
