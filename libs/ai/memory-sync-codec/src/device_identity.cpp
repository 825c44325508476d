/*
 * Creates Ed25519 identities with libsodium and clears their secrets. `generate` draws a random
 * seed and passes it to `from_secret`, so the public key is derived in one place.
 */
#include "memory_sync_codec/device_identity.hpp"

#include <cstdlib>

#include <sodium.h>

namespace memory_sync_codec {

namespace {
void ready_sodium() {
  // sodium_init is idempotent and thread-safe; it fails only without an
  // entropy source, where no identity can be made safely.
  if (sodium_init() < 0) std::abort();
}
}  // namespace

DeviceIdentity DeviceIdentity::generate() {
  ready_sodium();
  Bytes seed{};
  randombytes_buf(seed.data(), seed.size());
  DeviceIdentity identity = from_secret(seed);
  // The identity has its own copy by now; this one would otherwise stay on the stack.
  sodium_memzero(seed.data(), seed.size());
  return identity;
}

DeviceIdentity DeviceIdentity::from_secret(const Bytes& seed) {
  ready_sodium();
  DeviceIdentity identity;
  identity.seed_ = seed;
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(identity.public_.data(), secret_key, identity.seed_.data());
  // libsodium's secret key contains the seed, so this buffer is cleared as well.
  sodium_memzero(secret_key, sizeof secret_key);
  return identity;
}

DeviceIdentity::DeviceIdentity(const DeviceIdentity& other) : seed_(other.seed_), public_(other.public_) {}

DeviceIdentity& DeviceIdentity::operator=(const DeviceIdentity& other) {
  if (this != &other) {
    seed_ = other.seed_;
    public_ = other.public_;
  }
  return *this;
}

DeviceIdentity::~DeviceIdentity() { wipe(); }

void DeviceIdentity::wipe() { sodium_memzero(seed_.data(), seed_.size()); }

}  // namespace memory_sync_codec
