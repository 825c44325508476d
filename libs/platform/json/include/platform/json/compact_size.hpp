#pragma once
// The length of a value's compact text, counted without writing it:
// `compact_size(v) == json::to_text(v).size()` for every value. For budgets
// that measure a text that is never sent as it stands.

#include <cstddef>
#include <string_view>

#include <platform/json/value.hpp>

namespace platform::json {

std::size_t compact_size(const Value& value);

// The length of `text` written as a JSON string by the one escaper, quotes
// included.
std::size_t quoted_size(std::string_view text);
// Writes `text` as a JSON string, as `append_string` does, at `at`, which has
// room for `quoted_size(text)` bytes; returns the end of what it wrote.
char* write_quoted(char* at, std::string_view text);

}  // namespace platform::json
