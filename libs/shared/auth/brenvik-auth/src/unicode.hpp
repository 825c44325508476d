#pragma once
// The few Unicode facts the credential store needs: UTF-8 decoding, the
// White_Space property and the control characters (general category Cc).

#include <cstddef>
#include <optional>
#include <string_view>

namespace brenvik_auth::unicode {

// The code point that starts at `at` and its length in bytes; none for bytes
// that are not well-formed UTF-8 (overlong forms and surrogates included).
struct Decoded {
  char32_t code_point;
  std::size_t length;
};
std::optional<Decoded> decode(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// The White_Space property (tab to carriage return, space, NEL, NBSP, ...).
bool is_white_space(char32_t c);

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t c);

// `text` without white space at either end; bytes that do not decode end the
// trimming on their side.
std::string_view trim_white_space(std::string_view text);

}  // namespace brenvik_auth::unicode
