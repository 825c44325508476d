#pragma once
// Helpers over UTF-8 for this component's algorithms.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <platform/text/charset.hpp>
#include <platform/text/utf8.hpp>

namespace sb_domain::detail {

// `text` itself when it is valid UTF-8, else a copy with U+FFFD for each
// invalid sequence, kept in `storage`.
inline std::string_view valid_utf8(std::string_view text, std::string& storage) {
  if (platform::text::is_valid_utf8(text)) return text;
  storage = platform::text::decode(text, "utf-8");
  return storage;
}

// Number of characters of valid UTF-8 text: the bytes that do not continue a
// sequence.
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char b : text) n += (b & 0xc0) != 0x80;
  return n;
}

// The number of characters of `text` when it is valid UTF-8, in one pass;
// none when it is not.
inline std::optional<std::size_t> valid_char_count(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t chars = 0;
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, p + i, 8);
      const std::uint64_t high = word & 0x8080808080808080ull;
      if (high == 0) {
        i += 8;
        chars += 8;
        continue;
      }
      // Step over the ASCII bytes before the first high one at once
      // (little-endian: the lowest set bit is the first byte).
      const std::size_t ascii = static_cast<std::size_t>(__builtin_ctzll(high)) / 8;
      i += ascii;
      chars += ascii;
    }
    const unsigned char b0 = p[i];
    ++chars;
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char low = 0x80, high = 0xbf;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      need = 1;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      need = 2;
      if (b0 == 0xe0) low = 0xa0;
      if (b0 == 0xed) high = 0x9f;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      need = 3;
      if (b0 == 0xf0) low = 0x90;
      if (b0 == 0xf4) high = 0x8f;
    } else {
      return std::nullopt;
    }
    if (i + need >= n) return std::nullopt;
    if (p[i + 1] < low || p[i + 1] > high) return std::nullopt;
    for (std::size_t k = 2; k <= need; ++k)
      if ((p[i + k] & 0xc0) != 0x80) return std::nullopt;
    i += need + 1;
  }
  return chars;
}

// Decodes the character at `at` of valid UTF-8 text and moves `at` past it.
inline char32_t next_char(std::string_view text, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) {
    ++at;
    return b0;
  }
  std::size_t len = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : 2;
  char32_t c = b0 & (0x7f >> len);
  for (std::size_t k = 1; k < len && at + k < text.size(); ++k)
    c = c << 6 | (static_cast<unsigned char>(text[at + k]) & 0x3f);
  at += len;
  return c;
}

// Splits valid UTF-8 text at runs of Unicode whitespace, dropping empty pieces.
template <class Fn>
void for_each_word(std::string_view text, Fn&& fn) {
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < text.size()) {
    const std::size_t at = i;
    const char32_t c = next_char(text, i);
    if (platform::text::is_whitespace(c)) {
      if (start != std::string_view::npos) fn(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = at;
    }
  }
  if (start != std::string_view::npos) fn(text.substr(start));
}

}  // namespace sb_domain::detail
