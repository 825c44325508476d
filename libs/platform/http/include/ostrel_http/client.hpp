#pragma once
// The HTTP client: one curl multi handle driven by a thread of its own per
// client; HTTP/1.1 and HTTP/2, TLS with the system's CA store, proxies from
// the environment (http_proxy, https_proxy, no_proxy), default headers,
// redirects off unless asked, an optional connect limit and per-request
// overall limits. There is no idle time-out: stalls are the caller's watch.
//
// `send` hands the request to the client thread and returns at once; the
// pending response completes when the response headers have arrived. The
// body then streams as chunks through a bounded channel: when the reader
// falls behind, the transfer pauses until it catches up, so memory stays
// bounded. Cancelling a wait or dropping the pending response, the response
// or its body removes the transfer at once.
//
// `Client` is a cheap handle: copies share one connection pool and thread,
// which stay alive while any copy, pending response or body does. Every
// member may be called from any thread. A pending response and a body each
// have one reader at a time. Header values are never logged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel_http/error.hpp"
#include "ostrel_http/headers.hpp"
#include "ostrel_http/request.hpp"
#include "platform/async/clock.hpp"

namespace platform::async {
class CancellationToken;
}

namespace ostrel_http {

namespace detail {
class Engine;
struct TransferLink;
}  // namespace detail

using platform::async::Deadline;

enum class HttpVersion { kHttp10, kHttp11, kHttp2, kOther };

struct RedirectPolicy {
  // How many redirects to follow; 0 hands every 3xx answer back unchanged.
  int max_redirects = 0;
  // Followed redirects may lead only to https URLs; one to another scheme
  // fails the request.
  bool https_only = false;

  static RedirectPolicy none() { return {0}; }
  static RedirectPolicy limited(int max) { return {max}; }
  static RedirectPolicy limited_to_https(int max) { return {max, true}; }
};

struct ClientOptions {
  // Sent with every request that does not set a header of the same name.
  Headers default_headers;
  RedirectPolicy redirects = RedirectPolicy::none();
  // Limit on setting up a connection (TCP, TLS, proxy); curl's own limit
  // (300 s) when none.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Ask for compressed bodies and decode them. Off, bodies arrive as sent and
  // no accept-encoding header is added.
  bool decode_content = true;
  // Chunks the body channel holds before the transfer pauses.
  std::size_t body_buffer_chunks = 8;
  // Largest chunk handed over at once.
  std::size_t max_chunk_bytes = 256 * 1024;
  // When given, TLS peers are trusted only through the certificates of this
  // PEM file, in place of the system's store (tests with their own CA).
  std::optional<std::string> ca_file;
};

// Every transfer started afterwards by a client without its own `ca_file`
// also trusts the certificates of this PEM file, beside the system's store.
// Meant to be called once at start, before the first request (test builds
// trust their loopback servers' authority this way); an empty path ends it.
void trust_also(std::string pem_file);

// What one wait on a body ends with.
struct BodyEvent {
  enum class Kind { kChunk, kEnd, kError, kDeadline };
  Kind kind = Kind::kEnd;
  std::string chunk;
  std::optional<HttpError> error;
};

// A response body, read as a stream of chunks. Move-only; dropping it before
// the end cancels the transfer and closes the connection.
class Body {
 public:
  Body() = default;
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;
  ~Body();

  // The next chunk; none at the end. A cancelled token ends the wait with a
  // cancelled error and cancels the transfer.
  tl::expected<std::optional<std::string>, HttpError> next(const platform::async::CancellationToken& token);
  // The same, also ending at `deadline` (kind kDeadline; the transfer goes
  // on and the body can be read again).
  BodyEvent next_until(const platform::async::CancellationToken& token, Deadline deadline);

  // Reads the rest of the body; fails with a body error (`over_limit`) when it
  // grows beyond `limit` bytes. `read_body` (body_reader.hpp) is the general form.
  tl::expected<std::string, HttpError> read_all(const platform::async::CancellationToken& token,
                                                std::optional<std::size_t> limit = std::nullopt);

  // Bytes received and not yet read (bounded by the channel size).
  std::size_t buffered_bytes() const;
  // Whether the transfer is paused because the reader fell behind.
  bool paused() const;
  // Whether the end or an error has been read.
  bool finished() const { return finished_; }

 private:
  friend class PendingResponse;
  explicit Body(std::shared_ptr<detail::TransferLink> link);
  void cancel();

  std::shared_ptr<detail::TransferLink> link_;
  bool finished_ = true;
};

class Response {
 public:
  std::uint16_t status() const { return status_; }
  HttpVersion version() const { return version_; }
  const Headers& headers() const { return headers_; }
  // The URL the response came from (after redirects, when followed).
  const std::string& url() const { return url_; }
  // The content-length header as a number, when present and valid.
  std::optional<std::uint64_t> content_length() const;

  Body& body() { return body_; }
  Body take_body() { return std::move(body_); }

 private:
  friend class PendingResponse;
  std::uint16_t status_ = 0;
  HttpVersion version_ = HttpVersion::kOther;
  Headers headers_;
  std::string url_;
  Body body_;
};

// A sent request whose response headers have not been read yet. Move-only;
// dropping it before the headers arrive cancels the transfer.
class PendingResponse {
 public:
  PendingResponse(PendingResponse&&) noexcept;
  PendingResponse& operator=(PendingResponse&&) noexcept;
  ~PendingResponse();

  // Waits for the headers. A cancelled token ends the wait with a cancelled
  // error and cancels the transfer.
  tl::expected<Response, HttpError> wait(const platform::async::CancellationToken& token);
  // The same, giving up at `deadline` with none (the request goes on and can
  // be waited for again).
  std::optional<tl::expected<Response, HttpError>> wait_until(const platform::async::CancellationToken& token,
                                                              Deadline deadline);
  // Whether the headers (or a failure) have arrived and not been read yet.
  bool ready() const;

 private:
  friend class Client;
  explicit PendingResponse(std::shared_ptr<detail::TransferLink> link);
  explicit PendingResponse(HttpError failed);

  std::shared_ptr<detail::TransferLink> link_;
  std::optional<HttpError> failed_;
  bool done_ = false;
};

class Client {
 public:
  // Fails with a builder error for an invalid default header, or when curl
  // cannot be set up.
  static tl::expected<Client, HttpError> create(ClientOptions options = {});

  // Sends the request; never blocks. A request that fails `validate`
  // completes at once with that builder error.
  PendingResponse send(Request request) const;

  // `send` and `wait` in one.
  tl::expected<Response, HttpError> execute(Request request, const platform::async::CancellationToken& token) const;

  const ClientOptions& options() const;

 private:
  explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
  std::shared_ptr<detail::Engine> engine_;
};

// The standard reason phrase of a status ("Not Found"), when it has one.
std::optional<std::string_view> reason_phrase(std::uint16_t status);
// "404 Not Found", or "599 <unknown status code>" for a status without one.
std::string status_text(std::uint16_t status);

}  // namespace ostrel_http
