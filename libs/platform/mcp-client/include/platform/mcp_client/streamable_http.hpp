#pragma once
// The streamable-HTTP client transport, on a client-object interface: the
// HTTP work (requests, status and content-type classification, the
// event-stream reader and its bounds) is the client object's; this worker
// keeps the session and the streams.
//
// - The session id of the first answer that names one is sent on every later
//   request; a 404 to a request that carried it (kSessionExpired) closes the
//   transport.
// - A POST answered with an event stream is read in a task of its own; its
//   messages arrive as from the response to that request (their origin names
//   it). An event with empty data is skipped, but its id is kept.
// - A broken stream is resumed with GET and Last-Event-Id, at most 3 times,
//   after the server's `retry` or 1 s; what arrives after the resume
//   continues the same stream.
// - Once the session is set up (after "notifications/initialized") a GET
//   stream is opened for server messages not tied to a request; 405 means the
//   server offers none.
// - Headers: the custom headers, `mcp-protocol-version` once negotiated
//   (unless the user set one), and on 2026-07-28 requests `Mcp-Method` and,
//   from params.name or params.uri, `Mcp-Name`.
// - close(): stops the streams and sends DELETE for the session.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <platform/error/error.hpp>
#include <platform/mcp_client/transport.hpp>

namespace platform::mcp_client {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct SseEvent {
  std::string event;  // "message" when the stream names none
  std::string data;
  std::optional<std::string> id;
  std::optional<std::chrono::milliseconds> retry;
  bool has_data = true;  // false for an event without a data field
};

// One open event stream. `next` gives the next event, nullopt at its end, or
// the failure that broke it.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual tl::expected<std::optional<SseEvent>, platform::Error> next(const platform::async::CancellationToken& cancel) = 0;
};

// What the client object reports beside transport failures.
struct HttpClientError {
  enum class Kind {
    kSessionExpired,  // 404 to a request that carried a session id
    kNoStream,        // the server offers no GET stream (405)
    kStatus,          // another refusal; `status` says which
  };
  Kind kind;
  std::uint16_t status = 0;
  std::string detail;

  std::string message() const;
};

struct PostAnswer {
  enum class Kind { kAccepted, kJson, kStream };
  Kind kind = Kind::kAccepted;
  std::optional<std::string> session_id;
  std::string json;                      // kJson: the message text
  std::unique_ptr<EventSource> stream;   // kStream
};

// The HTTP side, implemented over an HTTP library. Thread-safe.
class StreamableHttpClient {
 public:
  virtual ~StreamableHttpClient() = default;
  virtual tl::expected<PostAnswer, platform::Error> post_message(const std::string& url,
                                                                 const std::optional<std::string>& session_id,
                                                                 const std::string& body, const HeaderList& headers,
                                                                 const platform::async::CancellationToken& cancel) = 0;
  virtual tl::expected<std::unique_ptr<EventSource>, platform::Error> get_stream(
      const std::string& url, const std::optional<std::string>& session_id,
      const std::optional<std::string>& last_event_id, const HeaderList& headers,
      const platform::async::CancellationToken& cancel) = 0;
  virtual tl::expected<void, platform::Error> delete_session(const std::string& url, const std::string& session_id,
                                                             const HeaderList& headers,
                                                             const platform::async::CancellationToken& cancel) = 0;
};

struct StreamableHttpConfig {
  std::string url;
  HeaderList custom_headers;
  int resume_attempts = 3;
  std::chrono::milliseconds default_retry{1000};
};

std::unique_ptr<Transport> make_streamable_http(platform::async::RuntimeHandle runtime,
                                                std::shared_ptr<StreamableHttpClient> client,
                                                StreamableHttpConfig config);

}  // namespace platform::mcp_client
