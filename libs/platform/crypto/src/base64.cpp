#include "platform/crypto/base64.hpp"

#include <array>
#include <cstring>

#include <sodium.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "sodium_init.hpp"

namespace platform::crypto {
namespace {

int variant_of(Base64Form form) {
  switch (form) {
    case Base64Form::kStandard:
      return sodium_base64_VARIANT_ORIGINAL;
    case Base64Form::kStandardUnpadded:
      return sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    case Base64Form::kUrlSafe:
      return sodium_base64_VARIANT_URLSAFE;
    case Base64Form::kUrlSafeUnpadded:
      return sodium_base64_VARIANT_URLSAFE_NO_PADDING;
  }
  return sodium_base64_VARIANT_ORIGINAL;
}

constexpr std::uint8_t kNotDigit = 0xFF;

// Digit values of one alphabet; kNotDigit for every other byte.
struct DigitTable {
  std::array<std::uint8_t, 256> value{};
  explicit constexpr DigitTable(char plus, char slash) {
    for (auto& v : value) v = kNotDigit;
    constexpr std::string_view kCommon = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < kCommon.size(); ++i) value[static_cast<unsigned char>(kCommon[i])] = static_cast<std::uint8_t>(i);
    value[static_cast<unsigned char>(plus)] = 62;
    value[static_cast<unsigned char>(slash)] = 63;
  }
};

constexpr DigitTable kStandardDigits('+', '/');
constexpr DigitTable kUrlSafeDigits('-', '_');

CryptoError not_canonical() { return CryptoError{CryptoError::Kind::kInvalidInput, "not canonical base64"}; }

#if defined(__x86_64__)
// Sixteen digits of the standard alphabet at a time into twelve bytes, after
// the published SSSE3 method (Muła and Lemire): a byte is a digit exactly when
// the class bits its high nibble selects are all clear in the mask its low
// nibble selects; the digit's value is the byte plus an offset chosen by its
// high nibble ('/' moved to a slot of its own). Returns how many digits were
// decoded, a multiple of 16: it stops before the first block holding a byte
// that is no digit, which the caller then refuses.
__attribute__((target("ssse3"))) std::size_t decode_standard_blocks(const char* in, std::size_t digits,
                                                                    std::uint8_t* out) {
  // Class bits by high nibble: 0x01 never a digit (0x00-0x1F, 0x80-0xFF),
  // 0x02 "+/" row, 0x04 "0-9" row, 0x08 "A-O" and "a-o" rows, 0x10 "P-Z" and "p-z" rows.
  const __m128i classes =
      _mm_setr_epi8(0x01, 0x01, 0x02, 0x04, 0x08, 0x10, 0x08, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01);
  // The classes in which each low nibble is no digit.
  const __m128i refused =
      _mm_setr_epi8(0x0B, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x03, 0x07, 0x15, 0x17, 0x17, 0x17, 0x15);
  // Offsets by high nibble, '/' (0x2F) at slot 1: '/' → 63, '+' → 62, '0' → 52, 'A' → 0, 'a' → 26.
  const __m128i offsets = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i low_nibble = _mm_set1_epi8(0x0F);
  const __m128i slash = _mm_set1_epi8('/');
  // Big-endian 24-bit groups out of each 32-bit lane, the last four bytes unused.
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  std::size_t done = 0;
  for (; done + 16 <= digits; done += 16) {
    const __m128i text = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(text, 4), low_nibble);
    const __m128i low = _mm_and_si128(text, low_nibble);
    const __m128i clash = _mm_and_si128(_mm_shuffle_epi8(classes, high), _mm_shuffle_epi8(refused, low));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(clash, _mm_setzero_si128())) != 0xFFFF) return done;
    const __m128i slot = _mm_add_epi8(high, _mm_cmpeq_epi8(text, slash));
    const __m128i values = _mm_add_epi8(text, _mm_shuffle_epi8(offsets, slot));
    // Pairs of 6-bit values into 12 bits, pairs of those into 24.
    const __m128i twelve = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i groups = _mm_madd_epi16(twelve, _mm_set1_epi32(0x00011000));
    alignas(16) std::uint8_t bytes[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_shuffle_epi8(groups, pack));
    std::memcpy(out + done / 4 * 3, bytes, 12);
  }
  return done;
}

bool has_ssse3() {
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
}
#endif

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
  detail::ensure_sodium();
  const int variant = variant_of(form);
  // sodium_base64_encoded_len counts the terminating NUL.
  std::string text(sodium_base64_encoded_len(bytes.size(), variant), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(), variant);
  text.pop_back();
  return text;
}

std::string base64_encode(std::string_view bytes, Base64Form form) {
  return base64_encode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), form);
}

std::string base64_encode_public(std::span<const std::uint8_t> bytes, Base64Form form) {
  const bool padded = form == Base64Form::kStandard || form == Base64Form::kUrlSafe;
  const std::string_view alphabet = form == Base64Form::kStandard || form == Base64Form::kStandardUnpadded
                                        ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::size_t groups = bytes.size() / 3;
  const std::size_t rest = bytes.size() % 3;
  std::string text(groups * 4 + (rest == 0 ? 0 : padded ? 4 : rest + 1), '=');
  const std::uint8_t* in = bytes.data();
  char* out = text.data();
  for (std::size_t i = 0; i < groups; ++i, in += 3, out += 4) {
    const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    out[0] = alphabet[group >> 18];
    out[1] = alphabet[(group >> 12) & 63];
    out[2] = alphabet[(group >> 6) & 63];
    out[3] = alphabet[group & 63];
  }
  if (rest > 0) {
    // The missing bytes count as zero; padding, where the form has it, was
    // written with the text.
    const std::uint32_t group = (std::uint32_t{in[0]} << 16) | (rest == 2 ? std::uint32_t{in[1]} << 8 : 0);
    out[0] = alphabet[group >> 18];
    out[1] = alphabet[(group >> 12) & 63];
    if (rest == 2) out[2] = alphabet[(group >> 6) & 63];
  }
  return text;
}

std::string base64_encode_public(std::string_view bytes, Base64Form form) {
  return base64_encode_public(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), form);
}

tl::expected<std::vector<std::uint8_t>, CryptoError> base64_decode(std::string_view text, Base64Form form) {
  detail::ensure_sodium();
  // libsodium reads a byte of 0x80 and above as a digit (63) instead of
  // stopping there; such a byte is never part of the alphabet.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      return tl::unexpected(CryptoError{CryptoError::Kind::kInvalidInput, "not canonical base64"});
    }
  }
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // No characters are ignored; libsodium refuses non-zero unused bits and wrong
  // padding, and `end` shows whether it stopped before the end of the text.
  const int rc = sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                                   variant_of(form));
  if (rc != 0 || end != text.data() + text.size()) {
    return tl::unexpected(CryptoError{CryptoError::Kind::kInvalidInput, "not canonical base64"});
  }
  bytes.resize(length);
  return bytes;
}

tl::expected<std::vector<std::uint8_t>, CryptoError> base64_decode_public(std::string_view text,
                                                                           Base64Form form) {
  const bool padded = form == Base64Form::kStandard || form == Base64Form::kUrlSafe;
  const auto& digits =
      (form == Base64Form::kStandard || form == Base64Form::kStandardUnpadded ? kStandardDigits : kUrlSafeDigits).value;
  std::string_view body = text;
  if (padded) {
    if (text.size() % 4 != 0) return tl::unexpected(not_canonical());
    std::size_t padding = 0;
    while (padding < 2 && !body.empty() && body.back() == '=') {
      body.remove_suffix(1);
      ++padding;
    }
  }
  // A lone last digit holds fewer than 8 bits: no encoding ends that way.
  if (body.size() % 4 == 1) return tl::unexpected(not_canonical());

  std::vector<std::uint8_t> bytes(body.size() / 4 * 3 + (body.size() % 4 == 0 ? 0 : body.size() % 4 - 1));
  const auto digit = [&](std::size_t at) { return digits[static_cast<unsigned char>(body[at])]; };
  std::size_t in = 0, out = 0;
#if defined(__x86_64__)
  // Long texts of the standard alphabet go sixteen digits at a time; a block
  // with a byte that is no digit is refused by the loop below.
  if (&digits == &kStandardDigits.value && body.size() >= 16 && has_ssse3()) {
    in = decode_standard_blocks(body.data(), body.size() - body.size() % 4, bytes.data());
    out = in / 4 * 3;
  }
#endif
  for (; in + 4 <= body.size(); in += 4, out += 3) {
    const std::uint8_t a = digit(in), b = digit(in + 1), c = digit(in + 2), d = digit(in + 3);
    if ((a | b | c | d) > 63) return tl::unexpected(not_canonical());  // kNotDigit has the high bits set
    const std::uint32_t group = (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    bytes[out] = static_cast<std::uint8_t>(group >> 16);
    bytes[out + 1] = static_cast<std::uint8_t>(group >> 8);
    bytes[out + 2] = static_cast<std::uint8_t>(group);
  }
  const std::size_t rest = body.size() - in;
  if (rest > 0) {
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      const std::uint8_t v = digit(in + i);
      if (v == kNotDigit) return tl::unexpected(not_canonical());
      group = (group << 6) | v;
    }
    // The unused low bits of the last digit must be zero.
    const unsigned unused = rest == 2 ? 4 : 2;
    if ((group & ((1U << unused) - 1U)) != 0) return tl::unexpected(not_canonical());
    group >>= unused;
    if (rest == 3) bytes[out++] = static_cast<std::uint8_t>(group >> 8);
    bytes[out] = static_cast<std::uint8_t>(group);
  }
  return bytes;
}

}  // namespace platform::crypto
