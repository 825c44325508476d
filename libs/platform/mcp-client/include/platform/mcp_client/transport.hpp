#pragma once
// A client transport: carries JSON-RPC texts to one server and back.
//
// - `send` writes one message; it may be called from several threads (the
//   transport serialises writes).
// - `receive` gives the next incoming message; only the session's worker
//   calls it. TransportError::kClosed at the end of the stream.
// - `close` ends the connection in order (for a child: its input is closed,
//   it is given time to end, then its group is stopped). After `close` every
//   call fails with kClosed. Destroying a transport releases everything.

#include <optional>
#include <string>

#include <tl/expected.hpp>

#include <platform/async/cancellation.hpp>
#include <platform/error/error.hpp>
#include <platform/mcp_client/jsonrpc.hpp>

namespace platform::mcp_client {

// On which stream a server request arrived (streamable HTTP).
struct RequestOrigin {
  // The client request whose response stream carried it; none for a stream
  // not tied to a request (the GET stream).
  std::optional<RequestId> response_to;
};

struct Incoming {
  std::string text;
  std::optional<RequestOrigin> origin;
};

// What a send is, for transports that route by it (HTTP headers).
struct OutgoingInfo {
  std::string method;              // empty for responses
  std::optional<std::string> name; // params.name or params.uri
  bool is_request = false;
  std::optional<RequestId> id;
  bool modern = false;  // a 2026-07-28 message (the probe included)
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual tl::expected<void, platform::Error> send(const std::string& text, const OutgoingInfo& info,
                                                   const platform::async::CancellationToken& cancel) = 0;
  virtual tl::expected<Incoming, platform::Error> receive(const platform::async::CancellationToken& cancel) = 0;
  // The protocol version the session negotiated (HTTP transports send it as a header).
  virtual void set_protocol_version(const std::string& version) { (void)version; }
  virtual void close() = 0;
};

}  // namespace platform::mcp_client
