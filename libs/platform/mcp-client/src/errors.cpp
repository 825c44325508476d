/*
 * Gives the client's error types their text and wraps three of them as platform::Error. Each
 * message() switches on the kind and joins a fixed head to the stored detail through with_detail,
 * or returns fixed text where the detail is left out. The transport, start-up and service builders
 * move kind, detail and cause into one error, and share() turns an error into such a cause.
 * OAuthError has only its text here, as the OAuth code wraps it with a helper of its own.
 */
#include "platform/mcp_client/errors.hpp"

#include <memory>

#include "platform/mcp_client/oauth.hpp"

namespace platform::mcp_client {

namespace {
// An empty detail gives the head alone, so no text ends in a dangling colon: "Transport closed"
// with detail "eof" becomes "Transport closed: eof".
std::string with_detail(std::string head, const std::string& detail) {
  if (detail.empty()) return head;
  return head + ": " + detail;
}
}  // namespace

std::string TransportError::message() const {
  switch (kind) {
    case Kind::kClosed:
      return with_detail("Transport closed", detail);
    case Kind::kIo:
      return with_detail("Transport I/O failed", detail);
    case Kind::kProtocol:
      return with_detail("Malformed message", detail);
  }
  // Reached for a kind that no case lists. The switch has no default, which lets a compiler warn
  // when a new enumerator lacks its case.
  return "Transport error";
}

std::string StartupError::message() const {
  switch (kind) {
    case Kind::kTransport:
      return with_detail("Start-up transport error", detail);
    case Kind::kLegacyFallbackFailed:
      return with_detail("Start-up failed with discovery and with initialize", detail);
    case Kind::kRejected:
      return with_detail("Start-up refused", detail);
    case Kind::kUnsupportedVersion:
      return with_detail("Unsupported protocol version", detail);
    case Kind::kInvalidAnswer:
      return with_detail("Invalid start-up answer", detail);
    case Kind::kTimedOut:
      // A detail stored with a timeout or a cancellation is not shown.
      return "Start-up timed out";
    case Kind::kCancelled:
      return "Start-up cancelled";
  }
  return "Start-up failed";
}

std::string ServiceError::message() const {
  switch (kind) {
    case Kind::kTransportSend:
      return with_detail("Sending failed", detail);
    case Kind::kJsonRpc:
      // The colon stays even when the detail is empty, and the code is printed whatever it is:
      // code -5 with detail "x" gives "JSON-RPC error -5: x".
      return "JSON-RPC error " + std::to_string(code) + ": " + detail;
    case Kind::kClosed:
      return "Session closed";
    case Kind::kCancelled:
      return "Request cancelled";
    case Kind::kTimedOut:
      return "Request timed out";
    case Kind::kUnexpectedResponse:
      return with_detail("Unexpected response", detail);
    case Kind::kTaskAnswer:
      return "The server answered with a task";
    case Kind::kRoundLimit:
      return "Too many input rounds";
    case Kind::kRepeatedCursor:
      return with_detail("Listing does not end", detail);
  }
  return "Request failed";
}

std::string OAuthError::message() const {
  switch (kind) {
    case Kind::kAuthorizationRequired:
      return "Authorization required";
    case Kind::kRefreshTokenRejected:
      return "Refresh token rejected";
    case Kind::kDiscovery:
      return with_detail("OAuth discovery failed", detail);
    case Kind::kMetadata:
      return with_detail("Invalid OAuth metadata", detail);
    case Kind::kTokenExchange:
      return with_detail("Token exchange failed", detail);
    case Kind::kRefreshFailed:
      return with_detail("Token refresh failed", detail);
    case Kind::kStorage:
      return with_detail("Credential storage failed", detail);
    case Kind::kUrl:
      return with_detail("Invalid OAuth URL", detail);
    case Kind::kInternal:
      return with_detail("OAuth failure", detail);
  }
  return "OAuth failure";
}

// The shared copy is const, so several errors can hold the same cause without one of them changing
// it.
platform::Error::Cause share(platform::Error error) {
  return std::make_shared<const platform::Error>(std::move(error));
}

platform::Error transport_error(TransportError::Kind kind, std::string detail, platform::Error::Cause cause) {
  return platform::Error::from(TransportError{kind, std::move(detail)}, std::move(cause));
}

platform::Error startup_error(StartupError::Kind kind, std::string detail, platform::Error::Cause cause) {
  return platform::Error::from(StartupError{kind, std::move(detail)}, std::move(cause));
}

// Sets the code to 0, which message() prints only for kJsonRpc. An error that has to show a
// server's own code is built from a ServiceError directly.
platform::Error service_error(ServiceError::Kind kind, std::string detail, platform::Error::Cause cause) {
  return platform::Error::from(ServiceError{kind, 0, std::move(detail)}, std::move(cause));
}

}  // namespace platform::mcp_client
