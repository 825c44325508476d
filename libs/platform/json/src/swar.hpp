#pragma once
// The first byte that ends a plain run of string text: '"', '\\', a control
// character or a non-ASCII byte. Thirty-two bytes at a time with AVX2 where
// the processor has it (long texts: a conversation's messages), sixteen at a
// time with SSE2 (always present on x86-64), eight at a time elsewhere.

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PLATFORM_JSON_SWAR_AVX2 1
#endif

namespace platform::json::swar {

inline constexpr struct SpecialTable {
  bool values[256];
  constexpr SpecialTable() : values() {
    for (int c = 0; c < 0x20; ++c) values[c] = true;
    for (int c = 0x80; c < 0x100; ++c) values[c] = true;
    values[static_cast<int>('"')] = true;
    values[static_cast<int>('\\')] = true;
  }
  constexpr bool operator[](unsigned char c) const { return values[c]; }
} kSpecial{};

#if defined(PLATFORM_JSON_SWAR_AVX2)
// Whether the processor runs AVX2, asked once.
inline const bool kHasAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

// Whole 32-byte blocks from `p` up to the first one holding a special byte:
// that byte, or the start of the tail shorter than a block.
[[gnu::target("avx2")]] inline const char* first_special_blocks_avx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i backslash = _mm256_set1_epi8('\\');
  const __m256i space = _mm256_set1_epi8(0x20);
  while (end - p >= 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    // Signed compare, as below: bytes >= 0x80 count as less than a space.
    const __m256i special = _mm256_or_si256(_mm256_cmpgt_epi8(space, x),
                                            _mm256_or_si256(_mm256_cmpeq_epi8(x, quote), _mm256_cmpeq_epi8(x, backslash)));
    const auto mask = static_cast<unsigned>(_mm256_movemask_epi8(special));
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 32;
  }
  return p;
}
#endif

#if defined(PLATFORM_JSON_SWAR_AVX2)
// Whole 64-byte blocks of ASCII from `p`: the first block holding a byte
// >= 0x80, or the start of the tail shorter than a block.
[[gnu::target("avx2")]] inline const char* ascii_blocks_avx2(const char* p, const char* end) {
  while (end - p >= 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    if (_mm256_movemask_epi8(_mm256_or_si256(low, high)) != 0) return p;
    p += 64;
  }
  return p;
}
#endif

inline const char* first_special(const char* p, const char* end) {
#if defined(PLATFORM_JSON_SWAR_AVX2)
  if (end - p >= 64 && kHasAvx2) {
    p = first_special_blocks_avx2(p, end);
    // At a special byte, or within the last 31 bytes, which the loops below finish.
    if (end - p >= 32) return p;
  }
#endif
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so one test finds them and
    // the control characters.
    const __m128i special = _mm_or_si128(_mm_cmplt_epi8(x, space),
                                         _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)));
    const int mask = _mm_movemask_epi8(special);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#else
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
    if (((w & kHigh) | control | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0) break;
    p += 8;
  }
#endif
  while (p < end && !kSpecial[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

}  // namespace platform::json::swar
