#include "platform/crypto/ed25519.hpp"

#include <openssl/bn.h>
#include <sodium.h>

#include <algorithm>
#include <memory>

#include "sodium_init.hpp"

namespace platform::crypto::ed25519 {
namespace {

struct BnFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn make_bn() { return Bn(BN_new()); }

}  // namespace

PublicKey public_key_of(const Seed& seed) {
  detail::ensure_sodium();
  PublicKey key{};
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.data(), secret_key, seed.data());
  sodium_memzero(secret_key, sizeof secret_key);
  return key;
}

Signature sign(std::span<const std::uint8_t> message, const Seed& seed) {
  detail::ensure_sodium();
  PublicKey key{};
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(key.data(), secret_key, seed.data());
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key);
  sodium_memzero(secret_key, sizeof secret_key);
  return signature;
}

Signature sign(std::span<const std::uint8_t> message, const Seed& seed, const PublicKey& key) {
  detail::ensure_sodium();
  // libsodium's secret key is the seed followed by its public key: with the
  // public key known, nothing is derived.
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  static_assert(sizeof secret_key == 64);
  std::copy(seed.begin(), seed.end(), secret_key);
  std::copy(key.begin(), key.end(), secret_key + seed.size());
  Signature signature{};
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), secret_key);
  sodium_memzero(secret_key, sizeof secret_key);
  return signature;
}

bool verify(std::span<const std::uint8_t> message, const Signature& signature, const PublicKey& key) {
  detail::ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

bool decodes(const PublicKey& key) {
  // Every real key is a canonical point of the main subgroup, which libsodium
  // checks quickly; what it refuses (small-order points among them, which do
  // decode) takes the full check below.
  detail::ensure_sodium();
  if (crypto_core_ed25519_is_valid_point(key.data()) == 1) return true;

  // RFC 8032 §5.1.3: y is the little-endian number without the top bit, which
  // is the sign of x.
  std::array<std::uint8_t, 32> y_bytes = key;
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7F;

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
  Bn p = make_bn(), y = make_bn(), d = make_bn(), u = make_bn(), v = make_bn(), t = make_bn(), x2 = make_bn(),
     root = make_bn();
  if (!ctx || !p || !y || !d || !u || !v || !t || !x2 || !root) return false;

  // p = 2^255 - 19
  if (!BN_set_bit(p.get(), 255) || !BN_sub_word(p.get(), 19)) return false;
  if (!BN_lebin2bn(y_bytes.data(), static_cast<int>(y_bytes.size()), y.get())) return false;
  if (BN_cmp(y.get(), p.get()) >= 0) return false;

  // d = -121665 / 121666 mod p
  Bn num = make_bn(), den = make_bn();
  if (!num || !den) return false;
  if (!BN_copy(num.get(), p.get()) || !BN_sub_word(num.get(), 121665)) return false;
  if (!BN_set_word(den.get(), 121666)) return false;
  if (!BN_mod_inverse(t.get(), den.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(d.get(), num.get(), t.get(), p.get(), ctx.get())) return false;

  // u = y² − 1, v = d·y² + 1
  Bn yy = make_bn(), one = make_bn();
  if (!yy || !one || !BN_one(one.get())) return false;
  if (!BN_mod_sqr(yy.get(), y.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_sub(u.get(), yy.get(), one.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(v.get(), d.get(), yy.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get())) return false;

  // x² = u / v; v is never 0 since d is not a square.
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return false;
  if (!BN_mod_mul(x2.get(), u.get(), t.get(), p.get(), ctx.get())) return false;
  if (BN_is_zero(x2.get())) return !x_sign;
  // BN_mod_sqrt checks its result and fails for a non-residue.
  return BN_mod_sqrt(root.get(), x2.get(), p.get(), ctx.get()) != nullptr;
}

}  // namespace platform::crypto::ed25519
