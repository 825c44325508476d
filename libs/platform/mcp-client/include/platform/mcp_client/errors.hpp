#pragma once
// The typed failures of the MCP client library. Every failed call gives a
// `platform::Error` whose value is one of these and whose cause chain holds
// what it wraps (a transport failure under a start-up failure, an HTTP
// authentication refusal under a send failure), so callers classify a
// failure with `find_cause<T>()` / `get<T>()`, never by its text.

#include <cstdint>
#include <optional>
#include <string>

#include <platform/error/error.hpp>

namespace platform::mcp_client {

// A transport could not carry a message.
struct TransportError {
  enum class Kind {
    kClosed,    // the peer closed the connection (end of stream, process gone)
    kIo,        // a system or HTTP failure; the cause says which
    kProtocol,  // what arrived is not a JSON-RPC message (garbage, a line too long)
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

// The start-up exchange failed.
struct StartupError {
  enum class Kind {
    kTransport,             // the transport failed; the cause is its failure
    kLegacyFallbackFailed,  // discovery showed no modern server and `initialize` failed too;
                            // the cause is the failure of `initialize`
    kRejected,              // the server answered the start-up request with a JSON-RPC error
    kUnsupportedVersion,    // the server named a protocol version this library does not speak
    kInvalidAnswer,         // the start-up answer is not the record it should be
    kTimedOut,
    kCancelled,
  };
  Kind kind;
  std::string detail;

  std::string message() const;
};

// A request of a running session failed.
struct ServiceError {
  enum class Kind {
    kTransportSend,  // the message could not be sent; the cause is the transport's failure
    kJsonRpc,        // the server answered with a JSON-RPC error (code, text)
    kClosed,         // the session ended before the answer came
    kCancelled,
    kTimedOut,
    kUnexpectedResponse,  // the answer is not of the kind the request expects
    kTaskAnswer,          // the server created a task instead of answering
    kRoundLimit,          // a multi-round-trip request still wanted input after its last round
    kRepeatedCursor,      // a paginated listing named a cursor again (or ran past its page cap)
  };
  Kind kind;
  std::int64_t code = 0;  // kJsonRpc
  std::string detail;

  std::string message() const;
};

// The streamable-HTTP worker's reading of a 401 answer: the server requires
// authorization. `www_authenticate` is the joined challenge text (may be empty).
struct AuthRequiredError {
  std::string www_authenticate;
  std::string message() const { return "Authentication required"; }
};

// The worker's reading of a 403 answer with a challenge: the token lacks a scope.
struct InsufficientScopeError {
  std::string www_authenticate;
  std::optional<std::string> required_scope;
  std::string message() const { return "Insufficient scope"; }
};

// Shorthands for the failures above, wrapped with an optional cause.
platform::Error transport_error(TransportError::Kind kind, std::string detail = {},
                                platform::Error::Cause cause = nullptr);
platform::Error startup_error(StartupError::Kind kind, std::string detail = {},
                              platform::Error::Cause cause = nullptr);
platform::Error service_error(ServiceError::Kind kind, std::string detail = {},
                              platform::Error::Cause cause = nullptr);
platform::Error::Cause share(platform::Error error);

}  // namespace platform::mcp_client
