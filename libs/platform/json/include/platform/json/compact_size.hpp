#pragma once
// The length of a value's compact text, counted without writing it:
// `compact_size(v) == json::to_text(v).size()` for every value. For budgets
// that measure a text that is never sent as it stands.

#include <cstddef>
#include <string_view>

#include <platform/json/value.hpp>

namespace platform::json {

std::size_t compact_size(const Value& value);

// The compact length of `value` with every string counted by its bytes, as
// if nothing in it needed an escape: the sizes the tree holds, without
// reading the texts. A lower bound of `compact_size`, cheap enough to size a
// buffer before the text is written.
std::size_t unescaped_size(const Value& value);

// The length of `text` written as a JSON string by the one escaper, quotes
// included.
std::size_t quoted_size(std::string_view text);
// Writes `text` as a JSON string, as `append_string` does, at `at`, which has
// room for `quoted_size(text)` bytes; returns the end of what it wrote.
char* write_quoted(char* at, std::string_view text);

}  // namespace platform::json
