#pragma once
// UTF-8 text helpers: validation, cutting at character boundaries, Unicode
// whitespace trimming and full Unicode lower-casing.
//
// "Character" means a Unicode scalar value. Functions that take text assume
// valid UTF-8 unless they say otherwise; none of them fails or throws.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform::text {

// Whether `bytes` is well-formed UTF-8 (no overlong forms, no surrogates, at
// most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The first `count` characters of `text` (all of it when shorter).
std::string_view first_chars(std::string_view text, std::size_t count);

// The longest prefix of `text` of at most `max_bytes` bytes that does not end
// inside a character.
std::string_view prefix_within(std::string_view text, std::size_t max_bytes);

// The Unicode White_Space property.
bool is_whitespace(char32_t c);

// `text` without leading and trailing Unicode whitespace.
std::string_view trim(std::string_view text);

// Full Unicode lower-casing: every character mapped to its lower-case form,
// one-to-many mappings included (U+0130 becomes "i" and U+0307) and a capital
// sigma at the end of a word becoming the final form. Bytes that are not valid
// UTF-8 are copied unchanged.
std::string to_lower(std::string_view text);

}  // namespace platform::text
