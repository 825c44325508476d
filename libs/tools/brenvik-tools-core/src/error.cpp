/*
 * Builds tool errors through one factory per source and renders them as text. The factories store
 * the bare payload and `message()` adds the prefix chosen by the kind, so a caller that passes an
 * already prefixed text gets the prefix twice. `timeout` and `io` also fill a field of their own
 * after construction, which then takes part in equality.
 */
#include "brenvik_tools_core/error.hpp"

#include <cstring>

#include <brenvik_util/duration.hpp>
#include <platform/json/error.hpp>

namespace brenvik_tools_core::error {

ToolError ToolError::validation(std::string_view message) { return {Kind::Validation, std::string(message)}; }
ToolError ToolError::context_limit(std::string_view message) { return {Kind::ContextLimit, std::string(message)}; }
ToolError ToolError::permission_denied(std::string_view message) {
  return {Kind::PermissionDenied, std::string(message)};
}
ToolError ToolError::execution_failed(std::string_view message) {
  return {Kind::ExecutionFailed, std::string(message)};
}
ToolError ToolError::file_not_found(std::string_view message) { return {Kind::FileNotFound, std::string(message)}; }

ToolError ToolError::timeout(std::chrono::nanoseconds after) {
  ToolError e(Kind::Timeout, {});
  e.timeout_ = after;
  return e;
}

ToolError ToolError::cancelled() { return {Kind::Cancelled, {}}; }

ToolError ToolError::io(int error_number) {
  // The buffer belongs to this call, so concurrent calls do not share it, and the text is copied
  // into the error before it goes out of scope.
  char buffer[256] = {};
  // GNU strerror_r returns the text, which may or may not live in the buffer.
  const char* text = strerror_r(error_number, buffer, sizeof buffer);
  ToolError e(Kind::Io, std::string(text) + " (os error " + std::to_string(error_number) + ")");
  e.os_error_ = error_number;
  return e;
}

// Leaves `os_error_` at 0, so an error made here differs from one made by `io(2)` even when both
// texts are equal.
ToolError ToolError::io_text(std::string_view text) { return {Kind::Io, std::string(text)}; }

ToolError ToolError::json(const platform::json::Error& error) { return {Kind::Json, error.message()}; }

std::string ToolError::message() const {
  switch (kind_) {
    case Kind::Validation: return "Validation error: " + text_;
    case Kind::ContextLimit: return "Context limit: " + text_;
    case Kind::PermissionDenied: return "Permission denied: " + text_;
    case Kind::ExecutionFailed: return "Execution failed: " + text_;
    case Kind::Timeout: return "Timeout after " + brenvik_util::duration::short_form(timeout_);
    case Kind::Cancelled: return "Cancelled";
    case Kind::FileNotFound: return "File not found: " + text_;
    case Kind::Io: return "IO error: " + text_;
    case Kind::Json: return "JSON error: " + text_;
  }
  // Reached only when `kind_` holds a value outside the enumerators.
  return "Execution failed: " + text_;
}

}  // namespace brenvik_tools_core::error
