#pragma once
// Writing JSON text. One string escaper serves every writer (and the record
// codec): `\"` and `\\`; `\b` `\t` `\n` `\f` `\r`; every other byte below 0x20
// as `\u00` and two lower-case hex digits; everything else, "/" and U+007F and
// all non-ASCII included, as its UTF-8 bytes. Numbers are written as the text
// the Value holds.
//
//   json::to_text(v)                                  {"a":[1,2],"b":{}}
//   json::to_text(v, {.layout = json::Layout::kIndented})
//     {
//       "a": [
//         1,
//         2
//       ],
//       "b": {}
//     }
//   json::to_text(v, {.keys = json::KeyOrder::kByteOrder})  members sorted by the
//     unsigned bytes of their keys (a prefix first), at every level
//
// Indented text uses two spaces per level, ": " after keys, one member or
// element per line, "{}" and "[]" for empty containers and no final newline.

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/json/error.hpp>
#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>

namespace platform::json {

enum class Layout : std::uint8_t { kCompact, kIndented };
enum class KeyOrder : std::uint8_t { kAsHeld, kByteOrder };

struct WriteOptions {
  Layout layout = Layout::kCompact;
  KeyOrder keys = KeyOrder::kAsHeld;
};

std::string to_text(const Value& value, const WriteOptions& options = {});
void append_text(std::string& out, const Value& value, const WriteOptions& options = {});

// The escaper: appends `text` as a JSON string, quotes included. Invalid UTF-8
// bytes are written as U+FFFD, so the output is always valid JSON.
void append_string(std::string& out, std::string_view text);
// Appends the escaped contents without the quotes.
void append_escaped(std::string& out, std::string_view text);
// The text of the string `value`, taken out (the value is left the empty
// string), as `append_string` writes it after `front` bytes of room for the
// caller to fill. It is escaped in the text's own buffer, which also keeps
// room for `back` more bytes, so a long text is not copied into a second one.
// A value of another kind is left as it is and gives the room and "\"\"".
std::string take_quoted(Value& value, std::size_t front, std::size_t back);

// JSON Lines: one compact document per line, each ending with "\n".
void append_json_line(std::string& out, const Value& value);

// Reads JSON Lines text: each complete line (ending with "\n") must parse; a
// last line without its "\n" is a torn append and is dropped whether or not it
// parses. Empty lines are skipped. `fn(Value&&)` is called per document; an
// error names the line's position in the whole text.
template <class Fn>
tl::expected<void, Error> read_json_lines(std::string_view text, Fn&& fn,
                                          const ParseOptions& options = {}) {
  std::size_t line = 1;
  // A byte-order mark can only start the text, never a later line.
  ParseOptions line_options = options;
  line_options.skip_byte_order_mark = false;
  std::size_t mark = 0;
  if (options.skip_byte_order_mark && text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
    mark = 3;
  }
  while (!text.empty()) {
    const auto end = text.find('\n');
    if (end == std::string_view::npos) break;  // torn last line
    const std::string_view one = text.substr(0, end);
    text.remove_prefix(end + 1);
    if (one.find_first_not_of(" \t\r") != std::string_view::npos) {
      auto value = parse(one, line_options);
      if (!value) {
        Error e = value.error();
        if (e.position()) e = e.at({line, e.position()->column + (line == 1 ? mark : 0)});
        return tl::unexpected(std::move(e));
      }
      fn(std::move(*value));
    }
    ++line;
  }
  return {};
}

}  // namespace platform::json
