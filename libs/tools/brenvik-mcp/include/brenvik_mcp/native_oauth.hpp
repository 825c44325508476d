#pragma once
// The OAuth layer's failures as MCP errors.

#include <brenvik_mcp/error.hpp>
#include <platform/mcp_client/oauth.hpp>

namespace brenvik_mcp::native_oauth {

// AuthRequired for "authorization required" and "refresh token rejected";
// AuthFailed "MCP authorization failed" for every other kind. Nothing of the
// failure's detail is kept.
McpError auth(platform::mcp_client::OAuthError error);

}  // namespace brenvik_mcp::native_oauth
