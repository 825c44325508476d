#pragma once
// The HTTP layer under the remote MCP transports.
//
// - `HttpClient`: one ostrel_http client (content decoding off, the one
//   default header "accept-encoding: identity", no redirects for
//   `identity`). Copies share its pool; it keeps no session state.
// - `post`, `open_stream`, `close_session`: the three streamable-HTTP
//   exchanges, each answer classified (see the .cpp for the order of rules).
// - `apply_custom_headers` refuses the names the transport sets itself
//   ("accept", "mcp-session-id", "last-event-id").
// - `check_authentication` reads a 401 or 403 answer's challenge and scope.
// - `SseEventSizeLimiter` / `bounded_sse_stream`: an event stream held to a
//   per-event size, counted byte by byte across chunks before the reader.
//
// Failures are platform::Error values holding the library's kinds
// (AuthRequiredError, InsufficientScopeError, HttpClientError) or an
// HttpExchangeError below, with the HTTP client's error as cause.
//
// `HttpClient` is thread-safe; a bounded stream has one reader.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <brenvik_mcp/error.hpp>
#include <brenvik_mcp/native.hpp>
#include <ostrel_http/client.hpp>
#include <platform/mcp_client/streamable_http.hpp>

namespace brenvik_mcp::native_http {

inline constexpr std::uint64_t kMaxEventBytes = 16'777'216;
// A 2xx JSON answer larger than this fails instead of filling memory.
inline constexpr std::size_t kMaxJsonAnswer = std::size_t{16} << 20;
// The most of a failure body quoted in an error text.
inline constexpr std::size_t kMaxFailureBody = 64 * 1024;

struct HttpExchangeError {
  enum class Kind {
    kHttpClient,             // sending or reading failed; the cause is the HTTP client's error
    kUnexpectedResponse,     // `detail` says what
    kUnexpectedContentType,  // `detail` is the content type, empty with `no_content_type`
    kReservedHeader,         // `detail` is the lowercase name
  };
  Kind kind;
  std::string detail;
  bool no_content_type = false;

  std::string message() const;
};

// What `check_authentication` finds.
struct AuthCheck {
  enum class Kind { kPass, kAuthenticationRequired, kInsufficientScope, kUnexpectedResponse };
  Kind kind = Kind::kPass;
  std::string challenge;
  std::optional<std::string> scope;
};

AuthCheck check_authentication(std::uint16_t status, const ostrel_http::Headers& headers);
// The check's failure as an error, or nothing for a pass.
std::optional<platform::Error> authentication_failure(const AuthCheck& check);

// Appends the custom headers; a reserved name refuses the request (the error
// carries the name in lowercase).
tl::expected<void, platform::Error> apply_custom_headers(ostrel_http::Request& request,
                                                         const platform::mcp_client::HeaderList& headers);

class SseEventSizeLimiter {
 public:
  explicit SseEventSizeLimiter(std::uint64_t max_event_bytes) : max_(max_event_bytes) {}
  // True at the first byte that takes the event being received over the limit.
  bool observe(std::string_view chunk);
  // After `observe` said true: how many bytes of its chunk came before that
  // event's over-limit run, so the events they complete can still be read.
  std::size_t within_limit() const { return within_limit_; }
  // The same rules one byte at a time, without the fast path (for tests).
  bool observe_plain(std::string_view chunk);

 private:
  bool step(unsigned char byte);

  std::uint64_t max_;
  std::uint64_t event_bytes_ = 0;
  std::uint64_t line_bytes_ = 0;
  bool comment_line_ = false;
  bool after_cr_ = false;
  std::size_t within_limit_ = 0;
};

// The body as events, each held to `max_event_bytes`: one error item
// ("MCP SSE event exceeds the configured limit" or "MCP HTTP stream failed"),
// then nothing. `deliver_events_without_data` keeps events that carry only an
// id or a name.
std::unique_ptr<platform::mcp_client::EventSource> bounded_sse_stream(ostrel_http::Body body,
                                                                      std::uint64_t max_event_bytes,
                                                                      bool deliver_events_without_data = true);

// A server JSON-RPC error message in `body`, else nothing.
std::optional<platform::mcp_client::ErrorResponse> parse_json_rpc_error(std::string_view body);
// A 4xx refusal (not 401/403) of a discovery request sent without a session,
// as a JSON-RPC error answer to it.
std::optional<platform::mcp_client::ErrorResponse> legacy_discover_response(
    const platform::mcp_client::Message& posted, bool sent_session, std::uint16_t status, std::string_view body);

class HttpClient {
 public:
  static tl::expected<HttpClient, McpError> identity();
  static tl::expected<HttpClient, McpError> identity_with_redirects(ostrel_http::RedirectPolicy policy);

  tl::expected<platform::mcp_client::PostAnswer, platform::Error> post(
      const std::string& url, const std::string& message, const std::optional<std::string>& session_id,
      const std::optional<std::string>& access_token, const platform::mcp_client::HeaderList& headers,
      std::uint64_t max_event_bytes, const platform::async::CancellationToken& cancel) const;
  tl::expected<std::unique_ptr<platform::mcp_client::EventSource>, platform::Error> open_stream(
      const std::string& url, const std::optional<std::string>& session_id,
      const std::optional<std::string>& last_event_id, const std::optional<std::string>& access_token,
      const platform::mcp_client::HeaderList& headers, std::uint64_t max_event_bytes,
      const platform::async::CancellationToken& cancel) const;
  tl::expected<void, platform::Error> close_session(const std::string& url, const std::string& session_id,
                                                    const std::optional<std::string>& access_token,
                                                    const platform::mcp_client::HeaderList& headers,
                                                    const platform::async::CancellationToken& cancel) const;

  const ostrel_http::Client& client() const { return client_; }

 private:
  explicit HttpClient(ostrel_http::Client client) : client_(std::move(client)) {}
  ostrel_http::Client client_;
};

// The client object the library's streamable-HTTP worker calls (no OAuth).
std::shared_ptr<platform::mcp_client::StreamableHttpClient> client_object(HttpClient client,
                                                                         std::uint64_t max_event_bytes = kMaxEventBytes);

}  // namespace brenvik_mcp::native_http
