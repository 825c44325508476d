#pragma once
// Hexadecimal text of byte strings: lower-case, two digits per byte, in byte order.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "platform/crypto/error.hpp"

namespace platform::crypto {

std::string to_hex(std::span<const std::uint8_t> bytes);

// Accepts upper- and lower-case digits; an odd length or a non-hex character is
// `kInvalidInput`.
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> from_hex(std::string_view text);

}  // namespace platform::crypto
