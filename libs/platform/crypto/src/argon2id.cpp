/*
 * Derives keys through libsodium's `crypto_pwhash`, initialising the library first, and zeroes
 * buffers with `sodium_memzero`.
 */
#include "platform/crypto/argon2id.hpp"

#include <sodium.h>

#include "sodium_init.hpp"

namespace platform::crypto {

tl::expected<void, CryptoError> argon2id(std::span<std::uint8_t> out, std::string_view password,
                                         std::span<const std::uint8_t, kArgon2SaltSize> salt, Argon2Cost cost) {
  // libsodium takes the salt as a bare pointer and reads its own fixed length from it, so the two
  // sizes must agree.
  static_assert(kArgon2SaltSize == crypto_pwhash_SALTBYTES);
  detail::ensure_sodium();
  if (crypto_pwhash(out.data(), out.size(), password.data(), password.size(), salt.data(), cost.iterations,
                    cost.memory_bytes, crypto_pwhash_ALG_ARGON2ID13) != 0) {
    sodium_memzero(out.data(), out.size());
    return tl::unexpected(CryptoError{CryptoError::Kind::kBackend, "Argon2id derivation failed"});
  }
  return {};
}

void wipe(std::span<std::uint8_t> bytes) {
  // An empty span may carry a null pointer, so it is skipped.
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

void wipe(std::span<char> bytes) {
  if (!bytes.empty()) sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace platform::crypto
