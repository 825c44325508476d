// Counting the characters of UTF-8 text while checking it. The wide path
// follows the published lookup-table validation of Keiser and Lemire: each
// byte's class is read, by nibble, from three 16-entry tables indexed by the
// byte before it (high and low nibble) and by its own high nibble; a pair
// of bytes is wrong when the three classes share a bit, and the bytes two
// and three after a three- or four-byte lead must be continuations.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "utf8_view.hpp"

namespace sb_domain::detail {

namespace {

// Below this many bytes the setup of the wide path costs more than it saves.
constexpr std::size_t kWideFrom = 32;

// What a pair (previous byte, byte) can get wrong; the tables hold, for each
// nibble, the errors it takes part in.
constexpr std::uint8_t kTooShort = 1 << 0;     // lead followed by a lead or ASCII
constexpr std::uint8_t kTooLong = 1 << 1;      // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;    // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;     // F4 90..BF, F5 and up
constexpr std::uint8_t kSurrogate = 1 << 4;    // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;    // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6; // F5 and up followed by 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;    // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;     // a continuation after a continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

#define OV_TABLE16(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p)                                                    \
  _mm256_setr_epi8(static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d),           \
                   static_cast<char>(e), static_cast<char>(f), static_cast<char>(g), static_cast<char>(h),           \
                   static_cast<char>(i), static_cast<char>(j), static_cast<char>(k), static_cast<char>(l),           \
                   static_cast<char>(m), static_cast<char>(n), static_cast<char>(o), static_cast<char>(p),           \
                   static_cast<char>(a), static_cast<char>(b), static_cast<char>(c), static_cast<char>(d),           \
                   static_cast<char>(e), static_cast<char>(f), static_cast<char>(g), static_cast<char>(h),           \
                   static_cast<char>(i), static_cast<char>(j), static_cast<char>(k), static_cast<char>(l),           \
                   static_cast<char>(m), static_cast<char>(n), static_cast<char>(o), static_cast<char>(p))

struct WideState {
  __m256i previous;
  __m256i error;
  std::size_t chars;
};

// One block of 32 bytes after `state.previous`.
__attribute__((target("avx2"), always_inline)) inline void wide_step(WideState& state, __m256i input) {
  constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i first_high = OV_TABLE16(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  // 0___: ASCII
      kTwoConts, kTwoConts, kTwoConts, kTwoConts,                                      // 10__: continuation
      kTooShort | kOverlong2,                                                          // 1100
      kTooShort,                                                                       // 1101
      kTooShort | kOverlong3 | kSurrogate,                                             // 1110
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);                             // 1111
  const __m256i first_low = OV_TABLE16(
      kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // ___0000
      kCarry | kOverlong2,                            // ___0001
      kCarry, kCarry,                                 // ___001_
      kCarry | kTooLarge,                             // ___0100
      kLarge, kLarge, kLarge,                         // ___0101, ___011_
      kLarge, kLarge, kLarge, kLarge, kLarge,         // ___1000 .. ___1100
      kLarge | kSurrogate,                            // ___1101
      kLarge, kLarge);                                // ___111_
  const __m256i second_high = OV_TABLE16(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,  // ASCII
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,             // 1000
      kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                              // 1001
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                              // 1010
      kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                              // 1011
      kTooShort, kTooShort, kTooShort, kTooShort);                                             // leads
  const __m256i low_nibble = _mm256_set1_epi8(0x0f);
  // The bytes one, two and three places back, across the block boundary.
  const __m256i carried = _mm256_permute2x128_si256(state.previous, input, 0x21);
  const __m256i back1 = _mm256_alignr_epi8(input, carried, 15);
  const __m256i back2 = _mm256_alignr_epi8(input, carried, 14);
  const __m256i back3 = _mm256_alignr_epi8(input, carried, 13);
  const __m256i classes = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(first_high, _mm256_and_si256(_mm256_srli_epi16(back1, 4), low_nibble)),
                       _mm256_shuffle_epi8(first_low, _mm256_and_si256(back1, low_nibble))),
      _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), low_nibble)));
  // Two back a lead of three or more bytes (E0..FF), or three back one of
  // four (F0..FF): this byte must be a continuation, which the classes mark
  // with kTwoConts, the high bit.
  const __m256i must_continue =
      _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(back2, _mm256_set1_epi8(static_cast<char>(0xe0 - 0x80))),
                                       _mm256_subs_epu8(back3, _mm256_set1_epi8(static_cast<char>(0xf0 - 0x80)))),
                       _mm256_set1_epi8(static_cast<char>(0x80)));
  state.error = _mm256_or_si256(state.error, _mm256_xor_si256(must_continue, classes));
  // Characters: the bytes that do not continue one (10xxxxxx is -128..-65).
  const __m256i starts = _mm256_cmpgt_epi8(input, _mm256_set1_epi8(-65));
  state.chars += static_cast<std::size_t>(__builtin_popcount(static_cast<unsigned>(_mm256_movemask_epi8(starts))));
  state.previous = input;
}

__attribute__((target("avx2"))) std::optional<std::size_t> valid_char_count_wide(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  WideState state{_mm256_setzero_si256(), _mm256_setzero_si256(), 0};
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) wide_step(state, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)));
  // The rest, padded with NUL bytes: a sequence cut short by the end meets
  // a NUL and fails as one cut short by ASCII would. The padding is always
  // there, even after a whole block, so the text's last bytes are checked.
  alignas(32) char tail[32] = {};
  const std::size_t rest = n - i;
  if (rest > 0) std::memcpy(tail, p + i, rest);
  wide_step(state, _mm256_load_si256(reinterpret_cast<const __m256i*>(tail)));
  if (!_mm256_testz_si256(state.error, state.error)) return std::nullopt;
  return state.chars - (32 - rest);
}

#undef OV_TABLE16

bool has_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}

}  // namespace

std::optional<std::size_t> valid_char_count(std::string_view text) {
  if (text.size() >= kWideFrom && has_avx2()) return valid_char_count_wide(text);
  return valid_char_count_bytewise(text);
}

std::optional<std::size_t> valid_char_count_bytewise(std::string_view text) {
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

}  // namespace sb_domain::detail
