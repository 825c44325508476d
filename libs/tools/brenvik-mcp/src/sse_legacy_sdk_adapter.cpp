/*
 * Runs the older MCP transport in which a long GET carries server messages as events and each
 * client message goes out in its own POST. Connecting checks the URL and headers, opens the stream
 * and waits for an "endpoint" event, whose data becomes the POST address if it stays on the
 * server's origin. After that, send posts to that address and receive takes replies from the same
 * stream. Both kinds of request pass through one helper that adds the OAuth token and retries once
 * after a refresh.
 */
#include "brenvik_mcp/sse/legacy_sdk.hpp"

#include <algorithm>

#include <ostrel_http/request.hpp>
#include <platform/json/parse.hpp>
#include <platform/mcp_client/errors.hpp>
#include <platform/mcp_client/jsonrpc.hpp>
#include <platform/text/utf8.hpp>

#include "brenvik_mcp/native_auth.hpp"

namespace brenvik_mcp::sse::legacy_sdk {

namespace mc = platform::mcp_client;
namespace json = platform::json;
using platform::async::CancellationToken;

namespace {

bool is_loopback(const ostrel_http::Url& url) {
  const std::string& h = url.host();
  return h == "localhost" || h == "127.0.0.1" || h == "[::1]";
}

// Follows the URI scheme grammar: a letter first, then letters, digits, plus, minus or dot.
bool scheme_char(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Unicode White_Space, as the first or last character of the text.
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The text must not be empty, since size() - 1 would wrap around; endpoint checks that first.
bool edge_white_space(std::string_view text) {
  const auto first = platform::text::decode_at(text, 0);
  if (white_space(first.code_point)) return true;
  // The last character: step back over continuation bytes.
  std::size_t at = text.size() - 1;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  // For a text ending in U+3000, bytes E3 80 80, the loop has moved back over both 80 bytes to E3,
  // so the whole character is decoded here.
  return white_space(platform::text::decode_at(text, at).code_point);
}

// Lower-cases the names, so "X-Key" and "x-key" end as one entry.
mc::HeaderList to_header_list(const native::StringMap& headers) {
  mc::HeaderList out;
  for (const auto& [name, value] : headers) {
    std::string key(name);
    // The cast to unsigned char matters: tolower is undefined for the negative values a plain char
    // can hold.
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Of two names equal but for case, the later one wins.
    std::erase_if(out, [&](const auto& h) { return h.first == key; });
    out.emplace_back(std::move(key), value);
  }
  return out;
}

// Accepts the token characters HTTP allows in a header name. A blank, a colon or an empty name is
// refused.
bool valid_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// Lets through tab, printable ASCII and bytes from 0x80 up, and an empty value too. Line feed and
// carriage return are refused, as they would end the header line and start another.
bool valid_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == 9 || (c >= 0x20 && c != 0x7F);
  });
}

// Parameters, case and outer blanks do not count: "Text/Event-Stream; charset=utf-8" passes. A
// missing type, or one with bytes outside tab and printable ASCII, does not.
bool event_stream_type(std::optional<std::string_view> type) {
  if (!type) return false;
  for (unsigned char c : *type) {
    if (c != 9 && (c < 0x20 || c > 0x7E)) return false;
  }
  std::string_view main = type->substr(0, type->find(';'));
  while (!main.empty() && (main.front() == ' ' || main.front() == '\t')) main.remove_prefix(1);
  while (!main.empty() && (main.back() == ' ' || main.back() == '\t')) main.remove_suffix(1);
  std::string lower(main);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "text/event-stream";
}

// Every failure in receive is reported as this same closed error, whatever its cause.
platform::Error ended() { return mc::transport_error(mc::TransportError::Kind::kClosed); }

}  // namespace

McpError invalid() { return McpError::protocol_error("Invalid legacy MCP SSE transport"); }

// Refuses a URL with user name, password, fragment or no host. A password that is present but
// empty is refused as well. Plain http needs both a loopback host and the caller's permission.
tl::expected<void, McpError> validate_url(const ostrel_http::Url& url, bool allow_loopback_http) {
  if (!url.username().empty() || url.password() || url.fragment() || url.host().empty()) return tl::unexpected(invalid());
  if (url.scheme() == "https") return {};
  if (url.scheme() == "http" && allow_loopback_http && is_loopback(url)) return {};
  return tl::unexpected(invalid());
}

bool explicit_port(std::string_view text) {
  if (text.empty() || text.front() == '/') return false;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return false;
  for (std::size_t i = 0; i < sep; ++i) {
    if (!scheme_char(text[i], i == 0)) return false;
  }
  std::string_view rest = text.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return false;
  const std::string_view digits = authority.substr(colon + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  // "[::1]" holds colons of its own: the port's colon comes after the bracket.
  const std::size_t bracket = authority.rfind(']');
  return bracket == std::string_view::npos || bracket < colon;
}

// Looks for an "@" in the authority of the raw text, so an empty user name, as in "//@host/", is
// caught even if parsing would drop it. An "@" in the path after the authority is allowed, and a
// reference with no authority passes.
tl::expected<void, McpError> validate_reference(std::string_view text) {
  std::string copy(text);
  std::replace(copy.begin(), copy.end(), '\\', '/');
  std::string_view part;
  if (const std::size_t at = copy.find("://"); at != std::string::npos) {
    part = std::string_view(copy).substr(at + 3);
  } else if (copy.rfind("//", 0) == 0) {
    part = std::string_view(copy).substr(2);
  } else {
    return {};
  }
  const std::string_view authority = part.substr(0, part.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return tl::unexpected(invalid());
  return {};
}

// Turns the data of the endpoint event into the POST address. With a server at https on host h,
// "/messages?s=1" resolves to that path on h. The text is checked before it is joined, the result
// afterwards, and a text above 8192 bytes is refused.
tl::expected<ostrel_http::Url, McpError> endpoint(const ostrel_http::Url& server, std::string_view data) {
  if (data.empty() || data.size() > 8192) return tl::unexpected(invalid());
  if (edge_white_space(data)) return tl::unexpected(invalid());
  if (auto checked = validate_reference(data); !checked) return tl::unexpected(checked.error());
  auto resolved = server.join(data);
  if (!resolved) return tl::unexpected(invalid());
  // A relative reference takes the server's own address, which connect has already checked, so
  // loopback http stays allowed. One starting with "//" loses that permission, and an absolute URL
  // keeps it only with a written port.
  bool allow_loopback_http = true;
  if (data.rfind("//", 0) == 0) {
    allow_loopback_http = false;
  } else if (ostrel_http::Url::parse(data)) {
    allow_loopback_http = explicit_port(data);
  }
  if (auto checked = validate_url(*resolved, allow_loopback_http); !checked) return tl::unexpected(checked.error());
  // Scheme, host and port must all equal the server's, or the token and custom headers would be
  // posted to another origin. Default ports are filled in first, so https on h and on h:443 are
  // equal.
  if (server.scheme() != resolved->scheme() || server.host() != resolved->host() ||
      server.port_or_default() != resolved->port_or_default()) {
    return tl::unexpected(invalid());
  }
  return std::move(*resolved);
}

// An authentication challenge is looked for first, so that the caller gets its status and header
// instead of the general failure. After that one exact code passes: 200 does not do where 202 is
// expected.
tl::expected<void, McpError> status(std::uint16_t code, const ostrel_http::Headers& headers, std::uint16_t expected) {
  auto challenge = native_auth::response_challenge(code, headers);
  if (!challenge) return tl::unexpected(challenge.error());
  if (*challenge) return tl::unexpected(McpError::auth_challenge((*challenge)->status, (*challenge)->www_authenticate));
  if (code == expected) return {};
  return tl::unexpected(McpError::protocol_error("Legacy MCP HTTP request failed"));
}

// Without OAuth this is a single request, and a refusal comes back as a response for status to
// judge. With OAuth there are at most two attempts, and a refusal comes back as an error.
tl::expected<ostrel_http::Response, McpError> send(const ostrel_http::Client& client, const ostrel_http::Request& request,
                                                   const std::shared_ptr<mc::OAuthClient>& oauth,
                                                   const CancellationToken& cancel) {
  if (!oauth) {
    auto response = client.execute(request, cancel);
    if (!response) return tl::unexpected(McpError::http(response.error().to_error()));
    return std::move(*response);
  }
  auto outcome = [](const platform::Error& e) -> McpError {
    if (auto auth = native_auth::from_error(e)) return *auth;
    return McpError::connection_failed("MCP OAuth HTTP request failed");
  };
  auto required = [](const platform::Error& e) {
    const auto* o = e.get<mc::OAuthError>();
    return o != nullptr && o->kind == mc::OAuthError::Kind::kAuthorizationRequired;
  };
  // One attempt: the answer when it passes the authentication check, else its challenge.
  auto attempt = [&](const std::optional<std::string>& token) -> tl::expected<ostrel_http::Response, platform::Error> {
    // Each attempt starts from the untouched request, so the second does not also carry the
    // refused token.
    ostrel_http::Request copy = request;
    if (token) copy.header("authorization", "Bearer " + *token);
    auto response = client.execute(std::move(copy), cancel);
    if (!response) return tl::unexpected(response.error().to_error());
    auto check = native_http::check_authentication(response->status(), response->headers());
    if (auto failure = native_http::authentication_failure(check)) return tl::unexpected(*failure);
    return std::move(*response);
  };
  std::optional<std::string> token;
  std::uint64_t generation = 0;
  auto snapshot = oauth->token(cancel);
  if (snapshot) {
    token = snapshot->access_token;
    generation = snapshot->generation;
  } else if (!required(snapshot.error())) {
    // Authorization being required is no reason to stop: the request goes out without a token, so
    // that the server's own challenge can be handed to the caller. Other token errors end the send
    // here.
    return tl::unexpected(outcome(snapshot.error()));
  }
  auto first = attempt(token);
  if (first) return std::move(*first);
  const bool challenged =
      first.error().get<mc::AuthRequiredError>() != nullptr || first.error().get<mc::InsufficientScopeError>() != nullptr;
  // A refresh makes sense only when a token was sent and refused. A network error, or a challenge
  // to a request without a token, is reported as it is.
  if (!challenged || !token) return tl::unexpected(outcome(first.error()));
  // One refresh for every request refused with this token; it runs to its
  // end even when this send is abandoned meanwhile.
  auto refreshed = oauth->refresh(generation, cancel);
  if (!refreshed) {
    // When the refresh finds that the user must authorize again, the first refusal is returned,
    // since it holds the challenge from the server.
    if (required(refreshed.error())) return tl::unexpected(outcome(first.error()));
    return tl::unexpected(outcome(refreshed.error()));
  }
  auto second = attempt(refreshed->access_token);
  if (!second) return tl::unexpected(outcome(second.error()));
  return std::move(*second);
}

// ---------------------------------------------------------------------------

LegacySseTransport::LegacySseTransport(ostrel_http::Url message_url, native_http::HttpClient client,
                                       mc::HeaderList headers, std::unique_ptr<mc::EventSource> events,
                                       std::shared_ptr<mc::OAuthClient> oauth)
    : message_url_(std::move(message_url)),
      client_(std::move(client)),
      headers_(std::move(headers)),
      events_(std::move(events)),
      oauth_(std::move(oauth)) {}

// URL and headers are checked before a request is made. The function returns once a valid endpoint
// is known, so a transport that exists has an address to post to.
tl::expected<std::unique_ptr<LegacySseTransport>, McpError> LegacySseTransport::connect_with_auth(
    const std::string& url, const native::StringMap& headers, const std::optional<native_oauth::AuthorizedClient>& authorized,
    const CancellationToken& cancel) {
  if (auto checked = validate_reference(url); !checked) return tl::unexpected(checked.error());
  auto server = ostrel_http::Url::parse(url);
  if (!server) return tl::unexpected(invalid());
  if (auto checked = validate_url(*server, explicit_port(url)); !checked) return tl::unexpected(checked.error());
  for (const auto& [name, value] : headers) {
    if (!valid_name(name) || !valid_value(value)) return tl::unexpected(invalid());
  }
  mc::HeaderList custom = to_header_list(headers);
  // With OAuth, the OAuth client's own HTTP client carries every request.
  std::shared_ptr<mc::OAuthClient> oauth;
  std::optional<native_http::HttpClient> client;
  if (authorized) {
    client = authorized->http();
    oauth = authorized->oauth();
  } else {
    auto plain = native_http::HttpClient::identity();
    if (!plain) return tl::unexpected(plain.error());
    client = std::move(*plain);
  }

  auto request = ostrel_http::Request::get(server->str());
  request.header("accept", "text/event-stream");
  if (!native_http::apply_custom_headers(request, custom)) return tl::unexpected(invalid());
  auto response = legacy_sdk::send(client->client(), request, oauth, cancel);
  if (!response) return tl::unexpected(response.error());
  if (auto ok = status(response->status(), response->headers(), 200); !ok) return tl::unexpected(ok.error());
  if (!event_stream_type(response->headers().get("content-type"))) return tl::unexpected(invalid());
  auto events = native_http::bounded_sse_stream(response->take_body(), kMaxEventBytes);
  // Each pass takes one event. A read error, the end of the stream or an endpoint without data
  // ends the connect with an error.
  for (;;) {
    auto next = events->next(cancel);
    if (!next) return tl::unexpected(invalid());
    if (!*next) return tl::unexpected(McpError::connection_failed("MCP SSE ended before its endpoint"));
    const mc::SseEvent& e = **next;
    if (e.event != "endpoint") continue;  // what comes before the endpoint is dropped
    if (!e.has_data) return tl::unexpected(invalid());
    auto message_url = endpoint(*server, e.data);
    if (!message_url) return tl::unexpected(message_url.error());
    // The event source moves in with its position, so receive goes on with the event after the
    // endpoint.
    return std::unique_ptr<LegacySseTransport>(new LegacySseTransport(
        std::move(*message_url), std::move(*client), std::move(custom), std::move(events), std::move(oauth)));
  }
}

// Success means the server accepted the message with 202, not that it has answered it.
tl::expected<void, platform::Error> LegacySseTransport::send(const std::string& text, const mc::OutgoingInfo&,
                                                             const CancellationToken& cancel) {
  auto request = ostrel_http::Request::post(message_url_.str());
  request.header("content-type", "application/json");
  request.body(text);
  if (!native_http::apply_custom_headers(request, headers_)) return tl::unexpected(invalid().to_error());
  auto response = legacy_sdk::send(client_.client(), request, oauth_, cancel);
  if (!response) return tl::unexpected(response.error().to_error());
  // The answer's body is not read: the reply comes on the event stream.
  if (auto ok = status(response->status(), response->headers(), 202); !ok) return tl::unexpected(ok.error().to_error());
  return {};
}

// Hands over the raw text of the next valid message; parsing here serves only as a check. Events
// with other names are skipped.
tl::expected<mc::Incoming, platform::Error> LegacySseTransport::receive(const CancellationToken& cancel) {
  for (;;) {
    if (!events_) return tl::unexpected(ended());
    auto next = events_->next(cancel);
    if (!next || !*next) return tl::unexpected(ended());
    mc::SseEvent& e = **next;
    // The address is fixed at connect, so a second endpoint event ends the session.
    if (e.event == "endpoint") return tl::unexpected(ended());
    if (e.event != "message") continue;
    if (!e.has_data) return tl::unexpected(ended());
    auto value = json::parse(e.data);
    if (!value) return tl::unexpected(ended());
    const json::Value* id = value->find("id");
    if (id != nullptr) {
      // An id must be an unsigned integer. A string such as "7", a negative number or null ends
      // the session.
      if (!id->as_u64()) return tl::unexpected(ended());
      // A request from the server has no place on this transport.
      if (value->find("method") != nullptr) return tl::unexpected(ended());
    }
    auto message = mc::parse_message(e.data);
    if (message) return mc::Incoming{std::move(e.data), std::nullopt};
    // A malformed message without an id answers no request and can be dropped. With an id, a
    // caller may be waiting for it, so the session ends instead of leaving that caller to wait.
    if (id == nullptr) continue;
    return tl::unexpected(ended());
  }
}

// Dropping the event source ends the stream; a later receive finds the pointer empty and reports
// closed.
void LegacySseTransport::close() { events_.reset(); }

}  // namespace brenvik_mcp::sse::legacy_sdk
