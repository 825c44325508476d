/*
 * Picks the payload out of one line of an event stream, or reports that the line carries none. The
 * result is a view into the caller's line.
 */
#include "brenvik_provider/chat_completion_wire.hpp"

#include "platform/text/utf8.hpp"

namespace brenvik_provider::chat_completion_wire {
namespace {

bool is_field_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// "event: x", "id: 7", "retry: 100" and any other "name: value" line.
bool is_valued_field(std::string_view line) {
  // `{"a":1}` also holds a colon, but its `{` is no name character, so the line counts as bare
  // JSON.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    if (!is_field_name_char(line[i])) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string_view> line_payload(std::string_view line) {
  line = platform::text::trim(line);
  if (line.empty() || line.front() == ':') return std::nullopt;
  if (line == "id" || line == "data" || line == "event" || line == "retry") return std::nullopt;
  std::string_view payload;
  if (line.starts_with("data:")) {
    payload = platform::text::trim(line.substr(5));
    if (payload.empty()) return std::nullopt;
  } else if (is_valued_field(line)) {
    return std::nullopt;
  } else {
    payload = line;  // a bare JSON line
  }
  // Tested after both branches, so the end marker is dropped with or without "data:".
  if (payload == "[DONE]") return std::nullopt;
  return payload;
}

}  // namespace brenvik_provider::chat_completion_wire
