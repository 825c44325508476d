/*
 * Converts bytes to lower-case hex text and back, accepting digits of either case and refusing
 * malformed text with an invalid-input error instead of a partial result.
 */
#include "platform/crypto/hex.hpp"

namespace platform::crypto {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The high four bits come first, so the byte 0xAF at index 1 fills places 2 and 3 with "a" and
    // "f".
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
  }
  return out;
}

tl::expected<std::vector<std::uint8_t>, CryptoError> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) {
    return tl::unexpected(CryptoError{CryptoError::Kind::kInvalidInput, "hex text of odd length"});
  }
  std::vector<std::uint8_t> out(text.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int high = digit_value(text[2 * i]);
    int low = digit_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      // The offset counts characters of the text, and the earlier bad one is named: "000g" reports
      // 3, "00gg" reports 2.
      return tl::unexpected(CryptoError{CryptoError::Kind::kInvalidInput,
                                        "not a hex digit at offset " + std::to_string(high < 0 ? 2 * i : 2 * i + 1)});
    }
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
  }
  return out;
}

}  // namespace platform::crypto
