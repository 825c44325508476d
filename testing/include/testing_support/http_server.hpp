#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 for tests, over cpp-httplib.
//
//   testing_support::HttpServer server;
//   server.route("POST", "/v1/chat/completions", [](const Request& request) -> Response {
//     return StreamedReply::event_stream({{.data = "data: {}\n\n"}, {.data = "data: [DONE]\n\n"}});
//   });
//   client.post(server.url("/v1/chat/completions"), ...);
//   EXPECT_EQ(server.requests().at(0).header("Authorization"), "Bearer test");
//
// The server listens from construction to destruction on an ephemeral port
// of 127.0.0.1 only. It records every request it routes, then calls the
// handler of the matching route: an exact path beats a prefix, a longer prefix
// beats a shorter one, and a request no route matches gets 404. Bodies go out
// exactly as scripted: the server never compresses them or cuts them to a
// Range request; Content-Length and Transfer-Encoding are its own.
//
// A plain `Reply` may be held back until an `Event` is set; a `StreamedReply`
// is written chunk by chunk with chunked transfer encoding, each chunk after
// an optional delay or hold, and may cut the connection after any chunk.
// Stopping (or destroying) the server ends every hold and delay at once: held
// replies become 503 and streams are cut.
//
// What cpp-httplib does before a request reaches the script: it answers
// methods other than GET, HEAD, POST, PUT, PATCH, DELETE and OPTIONS with 400
// (unrecorded), and so a POST, PUT or PATCH that gives neither a
// Content-Length nor a chunked body (after its 5 s read timeout); it decodes
// percent-escapes in header values, inflates a gzip request body, and parses
// multipart/form-data bodies (their `body` is empty).
//
// Thread-safe: routes may be changed and requests read from any thread while
// the server runs. Handlers run on the server's threads, several at once when
// requests overlap, so they must guard what they share.

#include "testing_support/wait.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace testing_support {

// ASCII case-insensitive ordering, for header names.
struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

// Header fields in name order, names compared without case; repeated names
// keep their order of arrival.
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;

struct Request {
  std::string method{};
  std::string target{};  // as sent on the request line: path and query
  std::string path{};    // `target` up to '?', not decoded
  std::string query{};   // after '?', not decoded; empty when there is none
  Headers headers{};
  std::string body{};

  // The first value of a header, or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // The first value of a query parameter, decoded ('+' as space), or nullopt.
  std::optional<std::string> query_value(std::string_view name) const;
};

struct Reply {
  int status = 200;
  Headers headers{};
  std::string body{};
  // When given, nothing is sent until this event is set.
  std::optional<Event> hold{};
  // When given, the Content-Length announced in place of the body's own; a
  // body shorter than that is sent and the connection then closed, so a test
  // can announce a length it never sends.
  std::optional<std::uint64_t> declared_length{};

  static Reply text(std::string body, int status = 200);
  static Reply json(std::string body, int status = 200);
};

struct Chunk {
  std::string data{};
  // Pause before writing this chunk.
  std::chrono::milliseconds delay{0};
  // When given, wait for this event (after the delay) before writing.
  std::optional<Event> hold{};
  // Close the connection after this chunk, without ending the body.
  bool cut = false;
};

struct StreamedReply {
  int status = 200;
  Headers headers{};
  std::vector<Chunk> chunks{};

  // A text/event-stream reply (Cache-Control: no-cache) of these chunks.
  static StreamedReply event_stream(std::vector<Chunk> chunks, int status = 200);
};

using Response = std::variant<Reply, StreamedReply>;
using Handler = std::function<Response(const Request&)>;

// A handler that answers the first request with the first response, the
// second with the second, and so on; the last one answers every later request.
Handler in_turn(std::vector<Response> responses);

enum class PathMatch { kExact, kPrefix };

struct ServerOptions {
  // Requests served on one kept-alive connection before the server closes
  // it; cpp-httplib's own limit is 5, so a busy client reconnects often.
  std::size_t requests_per_connection = 5;
};

// A self-signed certificate for the address 127.0.0.1 that is also its own
// certificate authority: a client that trusts `cert_file` (and nothing else)
// accepts the HTTPS server made with it. Failures are GoogleTest failures.
struct TestCertificate {
  std::filesystem::path cert_file;
  std::filesystem::path key_file;

  // Writes "cert.pem" and "key.pem" into `folder`.
  static TestCertificate make(const std::filesystem::path& folder);
};

class HttpServer {
 public:
  // A route whose method is kAnyMethod matches every method.
  static constexpr std::string_view kAnyMethod = "*";

  // Binds 127.0.0.1 on an ephemeral port and starts serving. A failure to
  // start is reported as a GoogleTest failure and leaves `port()` at 0.
  HttpServer();
  explicit HttpServer(ServerOptions options);
  // The same server speaking HTTPS with `certificate`; `url` gives https URLs.
  explicit HttpServer(const TestCertificate& certificate);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Ends every hold and delay, stops listening and joins the server's threads.
  // Idempotent; the destructor calls it.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port><path>".
  std::string url(std::string_view path = "/") const;

  // Adds a route, or replaces the one with the same method, path and match.
  // Methods compare exactly: a HEAD request needs a HEAD (or any-method) route.
  void route(std::string_view method, std::string_view path, Handler handler,
             PathMatch match = PathMatch::kExact);
  // The same response to every request.
  void route(std::string_view method, std::string_view path, Response response,
             PathMatch match = PathMatch::kExact);
  void route_prefix(std::string_view method, std::string_view prefix, Handler handler) {
    route(method, prefix, std::move(handler), PathMatch::kPrefix);
  }

  // Every request received so far, in order of arrival.
  std::vector<Request> requests() const;
  std::size_t request_count() const;
  // Blocks until at least `count` requests have arrived.
  [[nodiscard]] bool wait_for_requests(std::size_t count,
                                       std::chrono::milliseconds deadline = kGenerousDeadline) const;

  struct Impl;

 private:
  void start();
  std::unique_ptr<Impl> impl_;
};

}  // namespace testing_support
