#pragma once
// Base64 (RFC 4648) in its four common forms, over libsodium.
//
// Decoding is strict and canonical: every byte must belong to the alphabet (no
// white space, no other alphabet's characters), padding must be exactly what the
// form requires, and the unused low bits of the last character must be zero, so
// that one byte string has exactly one accepted text.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/crypto/error.hpp"

namespace platform::crypto {

enum class Base64Form {
  kStandard,          // "+/" with "=" padding
  kStandardUnpadded,  // "+/" without padding
  kUrlSafe,           // "-_" with "=" padding
  kUrlSafeUnpadded,   // "-_" without padding
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form = Base64Form::kStandard);
std::string base64_encode(std::string_view bytes, Base64Form form = Base64Form::kStandard);

// The same encoding, table-driven and several times faster, but its time
// depends on the bytes: only for bytes that are no secret (ciphertexts,
// signatures), never for keys.
std::string base64_encode_public(std::span<const std::uint8_t> bytes, Base64Form form = Base64Form::kStandard);
std::string base64_encode_public(std::string_view bytes, Base64Form form = Base64Form::kStandard);

// `kInvalidInput` for any text that `base64_encode` in the same form would not
// have produced.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> base64_decode(
    std::string_view text, Base64Form form = Base64Form::kStandard);

// The same decoding, table-driven and several times faster, but its time
// depends on the text: only for text that is no secret (ciphertexts,
// signatures), never for keys.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> base64_decode_public(
    std::string_view text, Base64Form form = Base64Form::kStandard);

}  // namespace platform::crypto
