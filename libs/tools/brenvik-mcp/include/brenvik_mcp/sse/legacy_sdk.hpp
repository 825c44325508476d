#pragma once
// The older HTTP+SSE transport of MCP ("2024-11-05"): one long-lived GET
// whose first "endpoint" event names where to POST every message; answers
// come back as "message" events on the GET.
//
// The URL rules: `validate_url` (https, or plain http only to the exact
// loopback hosts "localhost", "127.0.0.1", "[::1]" when the text named a
// port; no user name, password or fragment), `explicit_port`,
// `validate_reference` (no "@" in the authority, backslashes read as "/") and
// `endpoint` (the endpoint event's data checked and resolved, same origin).
// Every refusal is `invalid()`: ProtocolError "Invalid legacy MCP SSE transport".
//
// A transport is used by the session's worker (receive) and by any thread
// sending; sends share nothing mutable.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_mcp/error.hpp>
#include <brenvik_mcp/native.hpp>
#include <brenvik_mcp/native_http.hpp>
#include <brenvik_mcp/native_oauth.hpp>
#include <ostrel_http/client.hpp>
#include <ostrel_http/url.hpp>
#include <platform/mcp_client/oauth.hpp>
#include <platform/mcp_client/transport.hpp>

namespace brenvik_mcp::sse::legacy_sdk {

McpError invalid();
tl::expected<void, McpError> validate_url(const ostrel_http::Url& url, bool allow_loopback_http);
bool explicit_port(std::string_view text);
tl::expected<void, McpError> validate_reference(std::string_view text);
tl::expected<ostrel_http::Url, McpError> endpoint(const ostrel_http::Url& server, std::string_view data);

// Nothing when the answer has `expected` and no challenge; AuthChallenge for
// a 401/403 challenge; ProtocolError "Legacy MCP HTTP request failed" otherwise.
tl::expected<void, McpError> status(std::uint16_t status, const ostrel_http::Headers& headers, std::uint16_t expected);

// Sends one request: with an OAuth client, with its token, repeated once
// after a refresh when the server answers with a challenge.
tl::expected<ostrel_http::Response, McpError> send(const ostrel_http::Client& client, const ostrel_http::Request& request,
                                                   const std::shared_ptr<platform::mcp_client::OAuthClient>& oauth,
                                                   const platform::async::CancellationToken& cancel);

class LegacySseTransport final : public platform::mcp_client::Transport {
 public:
  static constexpr std::uint64_t kMaxEventBytes = 16'777'216;

  // Checks the URL and headers, opens the GET and reads up to the endpoint
  // event. With an OAuth client, its HTTP client carries every request of the
  // transport and its tokens go with them; without, a plain one is made.
  static tl::expected<std::unique_ptr<LegacySseTransport>, McpError> connect_with_auth(
      const std::string& url, const native::StringMap& headers,
      const std::optional<native_oauth::AuthorizedClient>& oauth, const platform::async::CancellationToken& cancel);

  tl::expected<void, platform::Error> send(const std::string& text, const platform::mcp_client::OutgoingInfo& info,
                                           const platform::async::CancellationToken& cancel) override;
  tl::expected<platform::mcp_client::Incoming, platform::Error> receive(
      const platform::async::CancellationToken& cancel) override;
  void close() override;

  const ostrel_http::Url& message_url() const { return message_url_; }
  const native_http::HttpClient& http_client() const { return client_; }

 private:
  LegacySseTransport(ostrel_http::Url message_url, native_http::HttpClient client,
                     platform::mcp_client::HeaderList headers, std::unique_ptr<platform::mcp_client::EventSource> events,
                     std::shared_ptr<platform::mcp_client::OAuthClient> oauth);

  const ostrel_http::Url message_url_;
  const native_http::HttpClient client_;
  const platform::mcp_client::HeaderList headers_;
  std::unique_ptr<platform::mcp_client::EventSource> events_;  // the worker's
  const std::shared_ptr<platform::mcp_client::OAuthClient> oauth_;
};

}  // namespace brenvik_mcp::sse::legacy_sdk
