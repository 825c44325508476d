#pragma once
// `McpError`: the one error of the MCP client. Its text is a fixed sentence
// or a fixed prefix and the detail as held:
//
//   ServerNotFound        "Server not found: " + text
//   ToolNotFound          "Tool not found: " + text
//   ConnectionFailed      "Connection failed: " + text
//   ProcessError          "Server process error: " + text
//   ProtocolError         "Protocol error: " + text
//   ToolError             "Tool execution failed: " + text
//   Io                    "IO error: " + the I/O error's text          (cause: the I/O error)
//   Json                  "JSON error: " + the JSON error's text       (cause: the JSON error)
//   Http                  "HTTP error: " + the HTTP error's text       (cause: the HTTP error)
//   Timeout               "Server timeout"
//   InitializationFailed  "Server initialization failed: " + text
//   AuthRequired          "Authentication required"
//   AuthChallenge         "Authentication required (HTTP " + status + ")"  (the header value is never shown)
//   AuthFailed            "Authentication failed: " + text
//
// Decide on `kind()`, never on the text. A plain value; safe to move between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <platform/error/error.hpp>

namespace platform::json {
class Error;
}

namespace brenvik_mcp::error {

class McpError {
 public:
  enum class Kind : std::uint8_t {
    ServerNotFound,
    ToolNotFound,
    ConnectionFailed,
    ProcessError,
    ProtocolError,
    ToolError,
    Io,
    Json,
    Http,
    Timeout,
    InitializationFailed,
    AuthRequired,
    AuthChallenge,
    AuthFailed,
  };

  static McpError server_not_found(std::string_view text) { return {Kind::ServerNotFound, std::string(text)}; }
  static McpError tool_not_found(std::string_view text) { return {Kind::ToolNotFound, std::string(text)}; }
  static McpError connection_failed(std::string_view text) { return {Kind::ConnectionFailed, std::string(text)}; }
  static McpError process_error(std::string_view text) { return {Kind::ProcessError, std::string(text)}; }
  static McpError protocol_error(std::string_view text) { return {Kind::ProtocolError, std::string(text)}; }
  static McpError tool_error(std::string_view text) { return {Kind::ToolError, std::string(text)}; }
  static McpError initialization_failed(std::string_view text) {
    return {Kind::InitializationFailed, std::string(text)};
  }
  // An operating-system error number.
  static McpError io(int error_number);
  static McpError json(const platform::json::Error& error);
  // Any HTTP client failure (kept whole as the cause).
  static McpError http(platform::Error error);
  static McpError timeout() { return {Kind::Timeout, {}}; }
  static McpError auth_required() { return {Kind::AuthRequired, {}}; }
  static McpError auth_challenge(std::uint16_t status, std::optional<std::string> www_authenticate);
  static McpError auth_failed(std::string_view text) { return {Kind::AuthFailed, std::string(text)}; }

  Kind kind() const { return kind_; }
  // The detail text (the cause's text for Io, Json and Http); empty when none.
  const std::string& text() const { return text_; }
  // AuthChallenge only.
  std::uint16_t status() const { return status_; }
  const std::optional<std::string>& www_authenticate() const { return www_authenticate_; }
  // Io, Json and Http report their payload; every other kind none.
  const platform::Error::Cause& cause() const { return cause_; }

  std::string message() const;
  // "ConnectionFailed(\"x\")", "AuthChallenge { status: 401, www_authenticate: None }", ...
  std::string debug() const;
  // This error as a platform::Error, with its cause below it.
  platform::Error to_error() const { return platform::Error::from(*this, cause_); }

  friend bool operator==(const McpError& a, const McpError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_ && a.status_ == b.status_ &&
           a.www_authenticate_ == b.www_authenticate_;
  }

 private:
  McpError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  std::optional<std::string> www_authenticate_;
  platform::Error::Cause cause_;
};

}  // namespace brenvik_mcp::error

namespace brenvik_mcp {
using error::McpError;
}
