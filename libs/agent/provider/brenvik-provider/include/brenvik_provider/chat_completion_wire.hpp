#pragma once
// The chat-completions wire: the streaming request body, the check of the HTTP
// response, the response's lines and the decoder that turns them into stream
// items.

#include <optional>
#include <string_view>

namespace brenvik_provider::chat_completion_wire {

// The data payload of one line of a chat-completions stream (server-sent
// events, or bare JSON lines), or none for a line that carries no data: blank
// lines, comments, bare and valued event fields, empty data and "[DONE]".
// The payload is trimmed of Unicode whitespace and points into `line`.
std::optional<std::string_view> line_payload(std::string_view line);

}  // namespace brenvik_provider::chat_completion_wire
