#pragma once
// Ed25519 (RFC 8032, pure: no prehash, no context) on libsodium, and the
// RFC 8032 decoding check of a public key on OpenSSL's big numbers.
//
// `decodes` answers only whether 32 bytes are the encoding of a curve point
// (y < p, x² = (y² − 1)/(d·y² + 1) has a root, and not x = 0 with the sign
// bit set). It accepts small-order points such as the identity, which
// `verify` then refuses like any bad signature. Thread-safe.

#include <array>
#include <cstdint>
#include <span>

namespace platform::crypto::ed25519 {

using Seed = std::array<std::uint8_t, 32>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The public key a seed determines.
PublicKey public_key_of(const Seed& seed);
// The signature of `message` with the key pair of `seed`. The expanded secret
// key exists only inside the call and is wiped before it returns.
Signature sign(std::span<const std::uint8_t> message, const Seed& seed);
// The same signature when `key` is already known to be `public_key_of(seed)`
// (which is not checked: another key gives a signature nothing verifies),
// without deriving it again, which costs about as much as the signing.
Signature sign(std::span<const std::uint8_t> message, const Seed& seed, const PublicKey& key);
// Whether `signature` is a valid signature of `message` under `key`.
bool verify(std::span<const std::uint8_t> message, const Signature& signature, const PublicKey& key);
// Whether `key` decodes to a point of the curve (see above).
bool decodes(const PublicKey& key);

}  // namespace platform::crypto::ed25519
