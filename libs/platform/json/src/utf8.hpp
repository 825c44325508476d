#pragma once
// UTF-8 checks shared by the parser, the Value builders and the escaper.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "swar.hpp"

namespace platform::json::utf8 {

// Length of the valid UTF-8 sequence starting at text[i] (1-4), or 0 when the
// bytes there are not valid UTF-8 (overlong forms, surrogates and values above
// U+10FFFF are invalid).
[[gnu::always_inline]] inline std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char c = s[i];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    const unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Index of the first byte that does not start a valid sequence, or text.size().
inline std::size_t first_invalid(std::string_view text) {
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    // ASCII runs, thirty-two bytes at a time, then eight. A run that goes on
    // past its first block (a long text, as a stage's megabyte input) goes
    // on sixty-four bytes at a time with AVX2 where the processor has it;
    // text dense with other characters never gets that far.
    while (i + 32 <= n) {
      std::uint64_t words[4];
      __builtin_memcpy(words, text.data() + i, 32);
      if ((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) break;
      i += 32;
#if defined(PLATFORM_JSON_SWAR_AVX2)
      if (n - i >= 128 && swar::kHasAvx2)
        i = static_cast<std::size_t>(swar::ascii_blocks_avx2(text.data() + i, text.data() + n) - text.data());
#endif
    }
    while (i + 8 <= n) {
      std::uint64_t word;
      __builtin_memcpy(&word, text.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    const std::size_t len = sequence_length(text, i);
    if (len == 0) return i;
    i += len;
  }
  return n;
}

inline bool is_valid(std::string_view text) { return first_invalid(text) == text.size(); }

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// `text` with every invalid byte replaced by U+FFFD.
std::string make_valid(std::string_view text);

// Appends the UTF-8 form of a code point (<= U+10FFFF, not a surrogate).
inline void append_code_point(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace platform::json::utf8
