#pragma once
// Helpers over UTF-8 for this component's algorithms.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
// sequence. Sixteen bytes at a time with SSE2: each lane counts its bytes
// in a byte of its own, summed before any can pass 255.
inline std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i continuation_max = _mm_set1_epi8(-65);  // 10xxxxxx is -128..-65
  while (i + 16 <= text.size()) {
    __m128i lanes = _mm_setzero_si128();
    for (int round = 0; round < 255 && i + 16 <= text.size(); ++round, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpgt_epi8(bytes, continuation_max));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) + static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < text.size(); ++i) n += (static_cast<unsigned char>(text[i]) & 0xc0) != 0x80;
  return n;
}

// The number of characters of `text` when it is valid UTF-8, in one pass;
// none when it is not. 32 bytes at a time where the processor has AVX2.
std::optional<std::size_t> valid_char_count(std::string_view text);

// The same, a byte or a word at a time (the answer for short texts and
// processors without AVX2).
std::optional<std::size_t> valid_char_count_bytewise(std::string_view text);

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
