#include "platform/crypto/base64.hpp"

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

}  // namespace platform::crypto
