#pragma once
// Argon2id, version 0x13, on libsodium's crypto_pwhash (one lane, no secret
// value, no associated data), and the wiping of secret buffers. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/crypto/error.hpp"

namespace platform::crypto {

inline constexpr std::size_t kArgon2SaltSize = 16;

struct Argon2Cost {
  unsigned long long iterations = 2;
  std::size_t memory_bytes = std::size_t{19456} * 1024;
};

// Fills `out` with the key Argon2id derives from `password` and `salt`. A
// failure (memory, parameters out of libsodium's range) leaves `out` zeroed.
[[nodiscard]] tl::expected<void, CryptoError> argon2id(std::span<std::uint8_t> out, std::string_view password,
                                                       std::span<const std::uint8_t, kArgon2SaltSize> salt,
                                                       Argon2Cost cost = {});

// Overwrites `bytes` with zeros in a way the compiler does not drop.
void wipe(std::span<std::uint8_t> bytes);
void wipe(std::span<char> bytes);

}  // namespace platform::crypto
