#include "platform/crypto/base64.hpp"

#include <array>

#include <sodium.h>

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
