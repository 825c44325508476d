#pragma once
// `DeviceIdentity`: this device's Ed25519 key pair for memory sync: the
// 32-byte secret seed and the 32-byte public key derived from it (RFC 8032).
// The public key travels in sealed nodes; the seed never leaves the device.
// The seed is wiped from memory when the identity goes (and by `wipe`).
//
// Plain value (copies hold their own seed); any thread.

#include <array>
#include <cstdint>

namespace memory_sync_codec {

class DeviceIdentity {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  // A new identity from 32 bytes of the operating system's random source.
  static DeviceIdentity generate();
  // The identity a seed determines; never fails.
  static DeviceIdentity from_secret(const Bytes& seed);

  DeviceIdentity(const DeviceIdentity& other);
  DeviceIdentity& operator=(const DeviceIdentity& other);
  ~DeviceIdentity();

  const Bytes& secret() const { return seed_; }
  const Bytes& public_key() const { return public_; }

  // Overwrites the seed with zeros; the public key stays.
  void wipe();

 private:
  DeviceIdentity() = default;
  Bytes seed_{};
  Bytes public_{};
};

}  // namespace memory_sync_codec
