#pragma once
// The two Unicode classes the identity and blank rules use, over UTF-8 text.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvik_message::detail {

struct DecodedChar {
  char32_t code_point;
  std::size_t length;  // bytes
};

// The character at the start of `text`, or nothing when the bytes there are
// not well-formed UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included).
std::optional<DecodedChar> decode_utf8(std::string_view text);

// General category Cc: U+0000..U+001F and U+007F..U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Empty once White_Space characters are removed from both ends.
bool is_blank(std::string_view text);

}  // namespace brenvik_message::detail
