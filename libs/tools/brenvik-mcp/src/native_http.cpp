/*
 * Carries MCP messages over HTTP: post sends a message and sorts the response into accepted, JSON
 * or event stream, open_stream opens a listening stream, and close_session ends a session. Each of
 * them builds a request, refuses reserved custom headers, executes it, and turns authentication
 * challenges into typed errors before judging other failures. Event streams are wrapped so that a
 * size limiter sees each body chunk before the event parser does. client_object adapts the client
 * to the transport's interface with one fixed event limit.
 */
#include "brenvik_mcp/native_http.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <utility>

#include <ostrel_http/body_reader.hpp>
#include <ostrel_http/event_stream.hpp>
#include <ostrel_http/request.hpp>
#include <platform/log/log.hpp>
#include <platform/mcp_client/errors.hpp>
#include <platform/mcp_client/jsonrpc.hpp>
#include <platform/text/utf8.hpp>

#include "brenvik_mcp/native_auth.hpp"

namespace brenvik_mcp::native_http {

namespace mc = platform::mcp_client;
using platform::async::CancellationToken;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
const platform::log::Logger kLog{"brenvik_mcp::native_http"};

// Adds without wrapping. The test subtracts first, so it cannot overflow itself: with b = 1, a =
// kMax gives kMax, while a = kMax - 1 gives the exact sum, also kMax.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Marks the error as having a content type; the places that report a missing one build
// HttpExchangeError directly instead.
platform::Error exchange_error(HttpExchangeError::Kind kind, std::string detail = {},
                               platform::Error::Cause cause = nullptr) {
  return platform::Error::from(HttpExchangeError{kind, std::move(detail), false}, std::move(cause));
}

platform::Error client_failure(const ostrel_http::HttpError& e) {
  return exchange_error(HttpExchangeError::Kind::kHttpClient, {}, mc::share(e.to_error()));
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required, because std::tolower is undefined for negative char
  // values other than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A string shorter than the prefix compares unequal, as substr clips the length. The comparison is
// case-sensitive, so "application/json; charset=utf-8" matches "application/json" but
// "Application/JSON" does not.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Takes the session id from a response. Tab and the range 0x20 to 0x7E are accepted; a single
// other byte drops the whole id, as if the server had sent none.
std::optional<std::string> session_of(const ostrel_http::Headers& headers) {
  auto v = headers.get("mcp-session-id");
  if (!v) return std::nullopt;
  for (unsigned char c : *v) {
    if (c != 9 && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return std::string(*v);
}

bool is_request(const mc::Message& m) { return std::holds_alternative<mc::Request>(m); }

// The name must be passed in lower case, since just the list's side is folded.
bool has_header(const mc::HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return lower(h.first) == name; });
}

// Gives the detail text for a content type error. A missing type and an empty one both give an
// empty string, so no_content_type has to tell them apart.
std::string scope_of_body(std::optional<std::string_view> content_type) {
  return content_type ? std::string(*content_type) : std::string();
}

}  // namespace

// The HTTP client case omits the detail; what went wrong there travels in the error's cause.
std::string HttpExchangeError::message() const {
  switch (kind) {
    case Kind::kHttpClient:
      return "HTTP client failure";
    case Kind::kUnexpectedResponse:
      return "Unexpected server response: " + detail;
    case Kind::kUnexpectedContentType:
      return "Unexpected content type: " + (no_content_type ? std::string("(none)") : detail);
    case Kind::kReservedHeader:
      return "Reserved header: " + detail;
  }
  return "HTTP exchange failed";
}

// ---------------------------------------------------------------------------
// Authentication.

AuthCheck check_authentication(std::uint16_t status, const ostrel_http::Headers& headers) {
  auto challenge = native_auth::response_challenge(status, headers);
  if (!challenge) return {AuthCheck::Kind::kUnexpectedResponse, "invalid www-authenticate header value", std::nullopt};
  if (!*challenge) return {};
  const std::string text = (*challenge)->www_authenticate.value_or("");
  if (status == 401) return {AuthCheck::Kind::kAuthenticationRequired, text, std::nullopt};
  AuthCheck out{AuthCheck::Kind::kInsufficientScope, text, std::nullopt};
  // Lower-casing keeps the length, so a position found in the folded copy is valid in the original
  // text, whose case the scope keeps.
  const std::size_t at = lower(text).find("scope=");
  if (at == std::string::npos) return out;
  std::string_view rest = std::string_view(text).substr(at + 6);
  // Quoted form: scope="a b", x gives "a b", spaces included. Without a closing quote no scope is
  // reported.
  if (!rest.empty() && rest.front() == '"') {
    const std::size_t close = rest.find('"', 1);
    if (close == std::string_view::npos) return out;
    out.scope = std::string(rest.substr(1, close - 1));
    return out;
  }
  // Unquoted form ends at the first space, comma or semicolon: scope=read,x gives "read". With no
  // such character the rest of the text is taken.
  out.scope = std::string(rest.substr(0, rest.find_first_of(" ,;")));
  return out;
}

std::optional<platform::Error> authentication_failure(const AuthCheck& check) {
  switch (check.kind) {
    case AuthCheck::Kind::kPass:
      return std::nullopt;
    case AuthCheck::Kind::kAuthenticationRequired:
      return platform::Error::from(mc::AuthRequiredError{check.challenge});
    case AuthCheck::Kind::kInsufficientScope:
      return platform::Error::from(mc::InsufficientScopeError{check.challenge, check.scope});
    case AuthCheck::Kind::kUnexpectedResponse:
      // In this case the challenge field holds an explanation and not a header value.
      return exchange_error(HttpExchangeError::Kind::kUnexpectedResponse, check.challenge);
  }
  return std::nullopt;
}

// Reserved names are those the transport sets itself. All names are checked before the first one
// is added, so a refused list leaves the request unchanged. Names are folded first, so "Accept" is
// refused like "accept".
tl::expected<void, platform::Error> apply_custom_headers(ostrel_http::Request& request, const mc::HeaderList& headers) {
  for (const auto& [name, value] : headers) {
    const std::string key = lower(name);
    if (key == "accept" || key == "mcp-session-id" || key == "last-event-id") {
      return tl::unexpected(exchange_error(HttpExchangeError::Kind::kReservedHeader, key));
    }
  }
  for (const auto& [name, value] : headers) request.header(lower(name), value);
  return {};
}

// ---------------------------------------------------------------------------
// The event size limit.

bool SseEventSizeLimiter::step(unsigned char byte) {
  // The LF of a CRLF pair belongs to the line end already counted. Taken as a line of its own it
  // would look empty and reset the event's count after each line. The flag outlives the call, so a
  // pair split across two chunks works too.
  if (after_cr_) {
    after_cr_ = false;
    if (byte == '\n') return false;
  }
  if (byte == '\n' || byte == '\r') {
    // An empty line ends the event, so counting starts afresh.
    if (line_bytes_ == 0) {
      event_bytes_ = 0;
      comment_line_ = false;
    } else {
      // A finished comment line adds nothing to the event, so keep-alive comments do not use up
      // the limit however many arrive.
      if (!comment_line_) event_bytes_ = sat_add(event_bytes_, sat_add(line_bytes_, 1));
      line_bytes_ = 0;
      comment_line_ = false;
      // The line end itself can cross the limit, when the line's bytes had filled it exactly.
      if (event_bytes_ > max_) {
        if (byte == '\r') after_cr_ = true;
        return true;
      }
    }
    if (byte == '\r') after_cr_ = true;
    return false;
  }
  // The first byte decides whether the line is a comment, so observe must send that byte through
  // here before it may skip ahead.
  if (line_bytes_ == 0) comment_line_ = byte == ':';
  line_bytes_ = sat_add(line_bytes_, 1);
  // An unfinished line counts even if it is a comment, so one endless comment line still trips the
  // limit.
  return sat_add(event_bytes_, line_bytes_) > max_;
}

// Byte-by-byte counterpart of observe. It gives the same verdict, but within_limit_ is the exact
// index of the byte that crossed the limit, where observe may report a smaller one.
bool SseEventSizeLimiter::observe_plain(std::string_view chunk) {
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    if (step(static_cast<unsigned char>(chunk[i]))) {
      within_limit_ = i;
      return true;
    }
  }
  return false;
}

// Same count as step, with the inside of a line handled as one run. When the run is too long,
// within_limit_ is where the run starts: with a limit of 4 and "abcdef", step takes "a", the
// remaining 5 bytes make 6, and the offset is 1. Events completed earlier in the chunk lie before
// that offset either way.
bool SseEventSizeLimiter::observe(std::string_view chunk) {
  const char* p = chunk.data();
  const char* const end = p + chunk.size();
  while (p < end) {
    // Inside a line, skip to its end at once: the bytes only add to the
    // line's length, which must stay within the room the event has left.
    if (!after_cr_ && line_bytes_ > 0) {
      // The line ends at the first LF or CR; a CR is looked for only before the LF.
      const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
      // Searching for CR just up to the LF keeps the second scan within the current line; without
      // an LF it covers the rest of the chunk.
      const char* stop = nl != nullptr ? static_cast<const char*>(nl) : end;
      if (const void* cr = std::memchr(p, '\r', static_cast<std::size_t>(stop - p))) stop = static_cast<const char*>(cr);
      const auto run = static_cast<std::uint64_t>(stop - p);
      // The guard keeps the unsigned subtraction from wrapping when the event count is already
      // above the limit.
      const std::uint64_t room = max_ >= event_bytes_ ? max_ - event_bytes_ : 0;
      if (sat_add(line_bytes_, run) > room) {
        within_limit_ = static_cast<std::size_t>(p - chunk.data());
        return true;
      }
      // Plain addition cannot overflow here, since the sum was just shown to fit in the room left.
      line_bytes_ += run;
      p = stop;
      // The chunk ended inside the line; line_bytes_ carries its length into the next call.
      if (p == end) return false;
    }
    if (step(static_cast<unsigned char>(*p))) {
      within_limit_ = static_cast<std::size_t>(p - chunk.data());
      return true;
    }
    ++p;
  }
  return false;
}

namespace {

// Event source over a response body that owns the body, the limiter and the parser. The parser's
// own limit is set to the largest value, which leaves the configured limit to the limiter.
class BoundedStream final : public mc::EventSource {
 public:
  BoundedStream(ostrel_http::Body body, std::uint64_t max, bool without_data)
      : body_(std::move(body)),
        limiter_(max),
        reader_(ostrel_http::EventStreamOptions{std::numeric_limits<std::uint64_t>::max(), without_data}) {}

  tl::expected<std::optional<mc::SseEvent>, platform::Error> next(const CancellationToken& cancel) override {
    // Each round first hands out an event that is already parsed, so queued events come before a
    // failure or the end. Then it reads one more chunk. An error is returned once, and later calls
    // give an empty optional, the same as a normal end. The token matters just while waiting for a
    // chunk.
    for (;;) {
      if (auto e = reader_.pop()) return std::optional<mc::SseEvent>{convert(std::move(*e))};
      if (failed_ || ended_) {
        if (failed_ && !reported_) {
          reported_ = true;
          return tl::unexpected(*failure_);
        }
        return std::optional<mc::SseEvent>{};
      }
      auto chunk = body_.next(cancel);
      if (!chunk) {
        fail("MCP HTTP stream failed", mc::share(chunk.error().to_error()));
        continue;
      }
      if (!*chunk) {
        // The parser is told of the end before the loop goes round, so that events it may release
        // then are still popped.
        reader_.finish();
        ended_ = true;
        continue;
      }
      if (limiter_.observe(**chunk)) {
        // Events that end before the over-limit one, in the same chunk, still
        // come out first; the error follows them.
        // come out first; the error follows them whatever the reader says.
        static_cast<void>(reader_.push(std::string_view(**chunk).substr(0, limiter_.within_limit())));
        fail("MCP SSE event exceeds the configured limit", nullptr);
        continue;
      }
      // The parser has taken no part in the limiter's verdict, so its own refusal is turned into a
      // failure as well.
      if (!reader_.push(**chunk)) fail("MCP SSE event exceeds the configured limit", nullptr);
    }
  }

 private:
  static mc::SseEvent convert(ostrel_http::Event e) {
    mc::SseEvent out;
    out.event = e.event.value_or("message");
    // Records whether data was present at all, because an absent field and an empty one both
    // become an empty string below.
    out.has_data = e.data.has_value();
    out.data = e.data.value_or("");
    out.id = std::move(e.id);
    if (e.retry) out.retry = std::chrono::milliseconds(*e.retry);
    return out;
  }

  // Stores the error for next to return after the queued events have been drained; it does not
  // stop the stream by itself.
  void fail(const char* text, platform::Error::Cause cause) {
    failed_ = true;
    failure_ = mc::transport_error(mc::TransportError::Kind::kIo, text, std::move(cause));
  }

  ostrel_http::Body body_;
  SseEventSizeLimiter limiter_;
  ostrel_http::EventStreamReader reader_;
  bool failed_ = false;
  bool reported_ = false;
  bool ended_ = false;
  std::optional<platform::Error> failure_;
};

}  // namespace

std::unique_ptr<mc::EventSource> bounded_sse_stream(ostrel_http::Body body, std::uint64_t max_event_bytes,
                                                    bool deliver_events_without_data) {
  return std::make_unique<BoundedStream>(std::move(body), max_event_bytes, deliver_events_without_data);
}

// ---------------------------------------------------------------------------
// JSON-RPC errors in failure bodies.

std::optional<mc::ErrorResponse> parse_json_rpc_error(std::string_view body) {
  auto m = mc::parse_message(body);
  if (!m) return std::nullopt;
  if (auto* e = std::get_if<mc::ErrorResponse>(&*m)) return std::move(*e);
  return std::nullopt;
}

// Turns a 4xx refusal of server/discover into a JSON-RPC error, so the caller gets an answer to
// its request and not a transport failure. 401 and 403 are left out, as is a request sent within a
// session.
std::optional<mc::ErrorResponse> legacy_discover_response(const mc::Message& posted, bool sent_session,
                                                          std::uint16_t status, std::string_view body) {
  const auto* request = std::get_if<mc::Request>(&posted);
  if (sent_session || status < 400 || status > 499 || status == 401 || status == 403 || request == nullptr ||
      request->method != "server/discover") {
    return std::nullopt;
  }
  mc::ErrorResponse out;
  // The answer takes the id of the posted request, and an error parsed from the body gives just
  // its error part, so the reply matches the request even if the body named another id.
  out.id = request->id;
  if (auto e = parse_json_rpc_error(body)) {
    out.error = std::move(e->error);
  } else {
    out.error = mc::RpcError{mc::kInvalidRequest,
                             "server/discover rejected with HTTP " + ostrel_http::status_text(status) + ": " +
                                 std::string(body),
                             std::nullopt};
  }
  return out;
}

// ---------------------------------------------------------------------------
// The client.

tl::expected<HttpClient, McpError> HttpClient::identity() {
  return identity_with_redirects(ostrel_http::RedirectPolicy::none());
}

// Asks servers not to compress and switches decoding off, so body bytes are read and counted in
// the form they were sent.
tl::expected<HttpClient, McpError> HttpClient::identity_with_redirects(ostrel_http::RedirectPolicy policy) {
  ostrel_http::ClientOptions options;
  options.default_headers = ostrel_http::Headers{{"accept-encoding", "identity"}};
  options.redirects = policy;
  options.decode_content = false;
  auto client = ostrel_http::Client::create(options);
  if (!client) return tl::unexpected(McpError::connection_failed("Cannot create MCP HTTP client"));
  return HttpClient(std::move(*client));
}

// Sends one message and sorts the response. The order of the checks matters: authentication first,
// then accepted, then an expired session, then other failures, and the content type last.
tl::expected<mc::PostAnswer, platform::Error> HttpClient::post(const std::string& url, const std::string& message,
                                                               const std::optional<std::string>& session_id,
                                                               const std::optional<std::string>& access_token,
                                                               const mc::HeaderList& headers,
                                                               std::uint64_t max_event_bytes,
                                                               const CancellationToken& cancel) const {
  auto posted = mc::parse_message(message);
  // A message that does not parse counts as no request, which makes the handling of empty and
  // unreadable answers below more lenient.
  const bool request_sent = posted && is_request(*posted);
  auto request = ostrel_http::Request::post(url);
  request.header("accept", "text/event-stream, application/json");
  if (access_token) request.header("authorization", "Bearer " + *access_token);
  if (auto applied = apply_custom_headers(request, headers); !applied) return tl::unexpected(applied.error());
  if (session_id) request.header("mcp-session-id", *session_id);
  if (!has_header(headers, "content-type")) request.header("content-type", "application/json");
  request.body(message);
  auto response = client_.execute(std::move(request), cancel);
  if (!response) return tl::unexpected(client_failure(response.error()));

  const std::uint16_t status = response->status();
  if (auto failure = authentication_failure(check_authentication(status, response->headers()))) {
    return tl::unexpected(*failure);
  }
  mc::PostAnswer answer;
  // The default answer stands for an accepted message with nothing to read.
  if (status == 202 || status == 204) return answer;
  // With a session id a 404 means the session is gone. Without one it falls through to the failure
  // handling, where a refused server/discover can still become an RPC error.
  if (status == 404 && session_id) {
    return tl::unexpected(platform::Error::from(mc::HttpClientError{mc::HttpClientError::Kind::kSessionExpired, 404, {}}));
  }
  // The type is judged, logged and quoted as valid UTF-8 text.
  std::optional<std::string> content_type;
  if (const auto view = response->headers().get("content-type")) {
    content_type.emplace();
    platform::text::append_lossy_utf8(*content_type, *view);
  }
  // The length and session id are read here, before the body is consumed or moved into a stream.
  const auto length = response->content_length();
  const auto session = session_of(response->headers());

  if (status < 200 || status > 299) {
    // The body quoted in the error is bounded and cut at a character boundary.
    auto text = ostrel_http::read_body_text(*response, cancel, ostrel_http::BodyLimit::keep_prefix(kMaxFailureBody));
    const std::string body = text ? std::move(*text) : std::string("<failed to read response body>");
    if (posted) {
      // This comes before the content type test, so a refused server/discover is answered whatever
      // type its body has.
      if (auto discover = legacy_discover_response(*posted, session_id.has_value(), status, body)) {
        answer.kind = mc::PostAnswer::Kind::kJson;
        answer.json = mc::write_message(std::move(*discover));
        return answer;
      }
    }
    // A failure status with a JSON-RPC error body is a proper answer to the message; a body that
    // does not parse falls through to the transport error.
    if (content_type && starts_with(*content_type, "application/json")) {
      if (auto rpc = parse_json_rpc_error(body)) {
        answer.kind = mc::PostAnswer::Kind::kJson;
        answer.json = mc::write_message(std::move(*rpc));
        answer.session_id = session;
        return answer;
      }
      kLog.warn("HTTP " + ostrel_http::status_text(status) + ": could not parse JSON body as a JSON-RPC error");
    }
    return tl::unexpected(
        exchange_error(HttpExchangeError::Kind::kUnexpectedResponse, "HTTP " + ostrel_http::status_text(status) + ": " + body));
  }
  // An empty body is fine for a notification or a response, but a request needs an answer, so it
  // goes on to the type checks.
  if (length && *length == 0 && !request_sent) return answer;
  if (content_type && starts_with(*content_type, "text/event-stream")) {
    answer.kind = mc::PostAnswer::Kind::kStream;
    answer.session_id = session;
    // The body moves into the stream, which then outlives the response object; the limit applies
    // while the caller reads.
    answer.stream = bounded_sse_stream(response->take_body(), max_event_bytes);
    return answer;
  }
  if (content_type && starts_with(*content_type, "application/json")) {
    // A JSON answer is read whole, up to a bound.
    auto bytes = ostrel_http::read_body(*response, cancel, ostrel_http::BodyLimit::fail_above(kMaxJsonAnswer));
    if (!bytes) return tl::unexpected(client_failure(bytes.error()));
    // Parsing is a check here: the answer passes on the received bytes as they are and not a
    // rewritten message.
    auto parsed = mc::parse_message(bytes->bytes);
    if (parsed) {
      answer.kind = mc::PostAnswer::Kind::kJson;
      answer.json = std::move(bytes->bytes);
      answer.session_id = session;
      return answer;
    }
    // A request without a readable answer would leave its caller with no result, so it fails; for
    // other messages the unreadable body is logged and the message counts as accepted.
    if (request_sent) {
      return tl::unexpected(
          exchange_error(HttpExchangeError::Kind::kUnexpectedResponse, "Invalid MCP JSON response: " + parsed.error()));
    }
    kLog.warn("JSON answer is not a server message; treated as accepted: " + parsed.error());
    return answer;
  }
  kLog.error("unexpected content type: " + (content_type ? *content_type : std::string("(missing)")));
  HttpExchangeError e{HttpExchangeError::Kind::kUnexpectedContentType, scope_of_body(content_type), !content_type};
  return tl::unexpected(platform::Error::from(std::move(e)));
}

tl::expected<std::unique_ptr<mc::EventSource>, platform::Error> HttpClient::open_stream(
    const std::string& url, const std::optional<std::string>& session_id, const std::optional<std::string>& last_event_id,
    const std::optional<std::string>& access_token, const mc::HeaderList& headers, std::uint64_t max_event_bytes,
    const CancellationToken& cancel) const {
  auto request = ostrel_http::Request::get(url);
  request.header("accept", "text/event-stream, application/json");
  if (session_id) request.header("mcp-session-id", *session_id);
  if (last_event_id) request.header("last-event-id", *last_event_id);
  if (access_token) request.header("authorization", "Bearer " + *access_token);
  if (auto applied = apply_custom_headers(request, headers); !applied) return tl::unexpected(applied.error());
  auto response = client_.execute(std::move(request), cancel);
  if (!response) return tl::unexpected(client_failure(response.error()));
  const std::uint16_t status = response->status();
  // Tested before authentication: 405 tells the caller that the server offers no such stream,
  // which has its own error kind.
  if (status == 405) {
    return tl::unexpected(platform::Error::from(mc::HttpClientError{mc::HttpClientError::Kind::kNoStream, 405, {}}));
  }
  if (auto failure = authentication_failure(check_authentication(status, response->headers()))) {
    return tl::unexpected(*failure);
  }
  if (status >= 400 && status <= 599) {
    return tl::unexpected(platform::Error::from(mc::HttpClientError{mc::HttpClientError::Kind::kStatus, status, {}}));
  }
  const auto content_type = response->headers().get("content-type");
  if (!content_type) {
    return tl::unexpected(platform::Error::from(HttpExchangeError{HttpExchangeError::Kind::kUnexpectedContentType, {}, true}));
  }
  // JSON is accepted as a type here, but the body is still read as an event stream.
  if (starts_with(*content_type, "text/event-stream") || starts_with(*content_type, "application/json")) {
    return bounded_sse_stream(response->take_body(), max_event_bytes);
  }
  return tl::unexpected(platform::Error::from(
      HttpExchangeError{HttpExchangeError::Kind::kUnexpectedContentType, std::string(*content_type), false}));
}

// Asks the server to drop the session. Statuses below 400 count as success.
tl::expected<void, platform::Error> HttpClient::close_session(const std::string& url, const std::string& session_id,
                                                              const std::optional<std::string>& access_token,
                                                              const mc::HeaderList& headers,
                                                              const CancellationToken& cancel) const {
  auto request = ostrel_http::Request::del(url);
  if (access_token) request.header("authorization", "Bearer " + *access_token);
  request.header("mcp-session-id", session_id);
  if (auto applied = apply_custom_headers(request, headers); !applied) return tl::unexpected(applied.error());
  auto response = client_.execute(std::move(request), cancel);
  if (!response) return tl::unexpected(client_failure(response.error()));
  const std::uint16_t status = response->status();
  if (auto failure = authentication_failure(check_authentication(status, response->headers()))) {
    return tl::unexpected(*failure);
  }
  // A server that does not support deletion is no failure for the caller; there is nothing more to
  // do on this side.
  if (status == 405) {
    kLog.debug("this server doesn't support deleting session");
    return {};
  }
  if (status >= 400 && status <= 599) {
    return tl::unexpected(platform::Error::from(mc::HttpClientError{mc::HttpClientError::Kind::kStatus, status, {}}));
  }
  return {};
}

namespace {

// Adapts HttpClient to the transport's interface. It passes no access token, so credentials have
// to come in through the header list, and it applies the same event limit to posted and opened
// streams.
class ClientObject final : public mc::StreamableHttpClient {
 public:
  ClientObject(HttpClient client, std::uint64_t max) : client_(std::move(client)), max_(max) {}

  tl::expected<mc::PostAnswer, platform::Error> post_message(const std::string& url,
                                                             const std::optional<std::string>& session_id,
                                                             const std::string& body, const mc::HeaderList& headers,
                                                             const CancellationToken& cancel) override {
    return client_.post(url, body, session_id, std::nullopt, headers, max_, cancel);
  }
  tl::expected<std::unique_ptr<mc::EventSource>, platform::Error> get_stream(
      const std::string& url, const std::optional<std::string>& session_id,
      const std::optional<std::string>& last_event_id, const mc::HeaderList& headers,
      const CancellationToken& cancel) override {
    return client_.open_stream(url, session_id, last_event_id, std::nullopt, headers, max_, cancel);
  }
  tl::expected<void, platform::Error> delete_session(const std::string& url, const std::string& session_id,
                                                     const mc::HeaderList& headers,
                                                     const CancellationToken& cancel) override {
    return client_.close_session(url, session_id, std::nullopt, headers, cancel);
  }

 private:
  HttpClient client_;
  std::uint64_t max_;
};

}  // namespace

std::shared_ptr<mc::StreamableHttpClient> client_object(HttpClient client, std::uint64_t max_event_bytes) {
  return std::make_shared<ClientObject>(std::move(client), max_event_bytes);
}

}  // namespace brenvik_mcp::native_http
