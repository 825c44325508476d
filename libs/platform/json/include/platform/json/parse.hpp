#pragma once
// Reading JSON text.
//
// The reader is strict RFC 8259: no comments, trailing commas, NaN or Infinity,
// leading zeros, "+" signs, raw control characters in strings, lone surrogate
// escapes or invalid UTF-8; whitespace only between tokens; nothing but
// whitespace after the document. Every error ends with " at line L column C"
// (1-based line; column = bytes consumed on that line, so the column of the
// offending byte, or the line's length at the end of the text):
//
//   "EOF while parsing a value at line 1 column 0"      (empty text)
//   "expected `,` or `}` at line 1 column 8"
//   "trailing characters at line 1 column 3"
//   "recursion limit exceeded at line 1 column 129"
//
// Other texts: "EOF while parsing a list", "EOF while parsing an object",
// "EOF while parsing a string", "expected value", "expected ident",
// "expected `:`", "expected `,` or `]`", "key must be a string",
// "trailing comma", "invalid number", "invalid escape",
// "invalid unicode code point", "lone leading surrogate in hex escape",
// "unexpected end of hex escape",
// "control character (\u0000-\u001F) found while parsing a string".
//
//   auto v = json::parse(text);
//   if (!v) log.warn("Bad document", {{"error", v.error().message()}});
//
// Nesting is bounded (128 containers by default), so no input makes the
// reader, the writers, equality or destruction recurse deeply. The parser
// itself does not recurse.

#include <cstddef>
#include <limits>
#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/json/error.hpp>
#include <platform/json/value.hpp>

namespace platform::json {

inline constexpr std::size_t kDefaultMaxDepth = 128;
inline constexpr std::size_t kNoSizeLimit = std::numeric_limits<std::size_t>::max();

struct ParseOptions {
  // Texts longer than this are refused before reading ("JSON text of N bytes is
  // larger than the limit of M bytes"). Bounds what one document may allocate.
  std::size_t max_bytes = kNoSizeLimit;
  // Containers nested deeper than this fail with "recursion limit exceeded".
  std::size_t max_depth = kDefaultMaxDepth;
  // Skips one UTF-8 byte-order mark (EF BB BF) at the start of the text. Off
  // for the documents this system writes and stores, where a mark is refused
  // ("expected value"); on for files a user or another program wrote
  // (imported files, user-edited settings). Positions still count its bytes.
  bool skip_byte_order_mark = false;
};

// One JSON document. A key repeated in an object keeps its first position and
// takes the last value.
tl::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

// Checks `text` as `parse` does, without building a tree.
tl::expected<void, Error> validate(std::string_view text, const ParseOptions& options = {});

}  // namespace platform::json
