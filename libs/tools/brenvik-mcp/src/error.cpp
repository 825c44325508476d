/*
 * Builds McpError values from failures of the system, the JSON codec and the HTTP layer, and
 * renders them as text. Those three factories copy the failure's message into the error's own text
 * and keep the failure as a shared cause, so copies of an error point at one cause. An
 * authentication challenge carries a status and a header value instead of text. Both renderings
 * branch on the kind: `message` gives a sentence, `debug` a constructor-like form.
 */
#include "brenvik_mcp/error.hpp"

#include <cstring>
#include <memory>

#include <platform/json/error.hpp>

namespace brenvik_mcp::error {

namespace {
struct OsError {
  std::string text;
  std::string message() const { return text; }
};

// Escapes quotes and backslashes; other bytes, line breaks included, pass unchanged.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}
}  // namespace

// Uses the pointer `strerror_r` returns, not the buffer: the GNU form may answer with a static
// string and leave the buffer empty. On Linux, 2 gives "No such file or directory (os error 2)".
McpError McpError::io(int error_number) {
  char buffer[256] = {};
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  McpError e(Kind::Io, std::string(text) + " (os error " + std::to_string(error_number) + ")");
  e.cause_ = std::make_shared<const platform::Error>(platform::Error::from(OsError{e.text_}));
  return e;
}

McpError McpError::json(const platform::json::Error& error) {
  McpError e(Kind::Json, error.message());
  e.cause_ = std::make_shared<const platform::Error>(platform::Error::from(error));
  return e;
}

McpError McpError::http(platform::Error error) {
  McpError e(Kind::Http, error.message());
  // The move comes after the message was read; the reverse order would read a moved-from error.
  e.cause_ = std::make_shared<const platform::Error>(std::move(error));
  return e;
}

McpError McpError::auth_challenge(std::uint16_t status, std::optional<std::string> www_authenticate) {
  McpError e(Kind::AuthChallenge, {});
  e.status_ = status;
  e.www_authenticate_ = std::move(www_authenticate);
  return e;
}

std::string McpError::message() const {
  // No default case, so a compiler can warn about a kind without a text.
  switch (kind_) {
    case Kind::ServerNotFound:
      return "Server not found: " + text_;
    case Kind::ToolNotFound:
      return "Tool not found: " + text_;
    case Kind::ConnectionFailed:
      return "Connection failed: " + text_;
    case Kind::ProcessError:
      return "Server process error: " + text_;
    case Kind::ProtocolError:
      return "Protocol error: " + text_;
    case Kind::ToolError:
      return "Tool execution failed: " + text_;
    case Kind::Io:
      return "IO error: " + text_;
    case Kind::Json:
      return "JSON error: " + text_;
    case Kind::Http:
      return "HTTP error: " + text_;
    case Kind::Timeout:
      return "Server timeout";
    case Kind::InitializationFailed:
      return "Server initialization failed: " + text_;
    case Kind::AuthRequired:
      return "Authentication required";
    case Kind::AuthChallenge:
      return "Authentication required (HTTP " + std::to_string(status_) + ")";
    case Kind::AuthFailed:
      return "Authentication failed: " + text_;
  }
  return {};
}

std::string McpError::debug() const {
  // Indexed by the kind's numeric value: the names must keep the order of the enum, and a new kind
  // needs its name at the same position.
  static const char* const names[] = {"ServerNotFound", "ToolNotFound", "ConnectionFailed", "ProcessError",
                                      "ProtocolError",  "ToolError",    "Io",               "Json",
                                      "Http",           "Timeout",      "InitializationFailed", "AuthRequired",
                                      "AuthChallenge",  "AuthFailed"};
  const std::string name = names[static_cast<int>(kind_)];
  switch (kind_) {
    case Kind::Timeout:
    case Kind::AuthRequired:
      return name;
    case Kind::AuthChallenge:
      return name + " { status: " + std::to_string(status_) + ", www_authenticate: " +
             (www_authenticate_ ? "Some(" + quoted(*www_authenticate_) + ")" : std::string("None")) + " }";
    default:
      return name + "(" + quoted(text_) + ")";
  }
}

}  // namespace brenvik_mcp::error
