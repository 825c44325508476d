#pragma once
// `ToolError`: the failure of a tool call. Its text form travels to the model
// and the user byte for byte ("Error: " + message() in a tool result), so the
// texts below are fixed. Decide on `kind()`, never on the text.
//
//   Validation        "Validation error: " + text
//   ContextLimit      "Context limit: " + text
//   PermissionDenied  "Permission denied: " + text
//   ExecutionFailed   "Execution failed: " + text
//   Timeout           "Timeout after " + short duration ("300s", "1.5s", "250ms")
//   Cancelled         "Cancelled"
//   FileNotFound      "File not found: " + text
//   Io                "IO error: " + the error's text ("No such file or directory (os error 2)")
//   Json              "JSON error: " + the JSON error's message

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform::json {
class Error;
}

namespace brenvik_tools_core::error {

class ToolError {
 public:
  enum class Kind : std::uint8_t {
    Validation,
    ContextLimit,
    PermissionDenied,
    ExecutionFailed,
    Timeout,
    Cancelled,
    FileNotFound,
    Io,
    Json,
  };

  // Each copies the message (an empty one is allowed).
  static ToolError validation(std::string_view message);
  static ToolError context_limit(std::string_view message);
  static ToolError permission_denied(std::string_view message);
  static ToolError execution_failed(std::string_view message);
  static ToolError file_not_found(std::string_view message);
  static ToolError timeout(std::chrono::nanoseconds after);
  static ToolError cancelled();
  // An operating-system error number (errno).
  static ToolError io(int error_number);
  // An I/O failure that has no error number, with its own text.
  static ToolError io_text(std::string_view text);
  static ToolError json(const platform::json::Error& error);

  Kind kind() const { return kind_; }
  // The payload text: the message, the I/O or JSON error's text; empty for
  // Timeout and Cancelled.
  const std::string& text() const { return text_; }
  std::chrono::nanoseconds timeout_duration() const { return timeout_; }
  // For Io made from an error number: that number; 0 otherwise.
  int os_error() const { return os_error_; }

  std::string message() const;

  friend bool operator==(const ToolError&, const ToolError&) = default;

 private:
  ToolError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::chrono::nanoseconds timeout_{0};
  int os_error_ = 0;
};

}  // namespace brenvik_tools_core::error

namespace brenvik_tools_core {
using error::ToolError;
}
