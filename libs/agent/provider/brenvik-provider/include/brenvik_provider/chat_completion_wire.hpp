#pragma once
// The chat-completions wire: the streaming request body, the check of the HTTP
// response, the response's lines and the decoder that turns them into stream
// items.

#include <cstddef>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "brenvik_provider/error.hpp"
#include "ostrel_http/client.hpp"
#include "platform/async/cancellation.hpp"

namespace brenvik_provider::chat_completion_wire {

// The data payload of one line of a chat-completions stream (server-sent
// events, or bare JSON lines), or none for a line that carries no data: blank
// lines, comments, bare and valued event fields, empty data and "[DONE]".
// The payload is trimmed of Unicode whitespace and points into `line`.
std::optional<std::string_view> line_payload(std::string_view line);

// The most of a refused response's body that is read, logged and put into the
// error (cut at a character boundary).
inline constexpr std::size_t kMaxErrorBodyBytes = 64 * 1024;

// Passes a response whose status is 200-299 on unchanged. Any other status
// becomes the error of `ProviderError::from_status`: on the native route from
// the status and Retry-After alone (the body is never read), elsewhere also
// from the body, read as text in the charset its content type names and
// logged as `warning_message`, with `error_label` for statuses no rule covers.
// `cancel` ends the body read (the body then counts as empty).
tl::expected<ostrel_http::Response, error::ProviderError> check_response(
    ostrel_http::Response response, bool native, std::string_view error_label, std::string_view warning_message,
    const platform::async::CancellationToken& cancel);

}  // namespace brenvik_provider::chat_completion_wire
