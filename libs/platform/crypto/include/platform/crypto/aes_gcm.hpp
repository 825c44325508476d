#pragma once
// AES-256-GCM (NIST SP 800-38D) on OpenSSL's EVP interface: a 32-byte key, a
// 12-byte nonce, a 16-byte tag after the ciphertext, no associated data.
// Thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <tl/expected.hpp>

#include "platform/crypto/error.hpp"

namespace platform::crypto::aes_gcm {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

using Key = std::span<const std::uint8_t, kKeySize>;
using Nonce = std::span<const std::uint8_t, kNonceSize>;

// The ciphertext followed by the tag (plaintext size + 16 bytes).
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> seal(Key key, Nonce nonce,
                                                                        std::span<const std::uint8_t> plaintext);
// The plaintext of ciphertext-and-tag; `kInvalidInput` when the input is
// shorter than a tag or the tag does not match (nothing partial is returned).
[[nodiscard]] tl::expected<std::vector<std::uint8_t>, CryptoError> open(Key key, Nonce nonce,
                                                                        std::span<const std::uint8_t> sealed);
// `open` into `out`, which must hold exactly the plaintext's size (the input
// less 16 bytes); when the tag does not match, `out` is wiped.
[[nodiscard]] tl::expected<void, CryptoError> open_into(Key key, Nonce nonce, std::span<const std::uint8_t> sealed,
                                                        std::span<std::uint8_t> out);

}  // namespace platform::crypto::aes_gcm
