#pragma once
// The sealed form in which a memory's ledger node travels to the account
// service, and the memory's sync key.
//
//   auto key = SyncKey::from_passphrase(passphrase, memory_id);
//   auto sealed = seal(node_bytes, *key, identity);
//   auto node = open(*sealed, *key, std::nullopt);
//
// A sealed node is nonce (12) ‖ AES-256-GCM(key, nonce, public key (32) ‖
// Ed25519 signature of the node (64) ‖ node) ‖ tag (16): 124 bytes more than
// the node. The signature covers the node bytes alone; the encryption covers
// all three. Failures are the fixed user-facing texts below. Stateless; any
// thread.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "memory_sync_codec/device_identity.hpp"

namespace memory_sync_codec {

inline constexpr std::size_t kSealOverhead = 124;

inline constexpr std::string_view kShortPassphrase = "Choose a sync passphrase of at least 8 characters";
inline constexpr std::string_view kDeriveFailed = "Could not derive the sync key";
inline constexpr std::string_view kEncryptFailed = "Could not encrypt the memory node";
inline constexpr std::string_view kTooShort = "Sealed memory node is too short";
inline constexpr std::string_view kDecryptFailed = "Could not decrypt a synced memory node (wrong passphrase?)";
inline constexpr std::string_view kMalformed = "Synced memory node is malformed";
inline constexpr std::string_view kUnknownDevice = "Synced memory node was signed by an unknown device";
inline constexpr std::string_view kInvalidSigningKey = "Synced memory node has an invalid signing key";
inline constexpr std::string_view kBadSignature = "Synced memory node failed signature verification";

// A memory's 32-byte AES-256 key. It has no text form; copies hold their own
// bytes, and every copy's bytes are wiped when it goes.
class SyncKey {
 public:
  using Bytes = std::array<std::uint8_t, 32>;

  // The key the account service handed out.
  static SyncKey from_bytes(std::span<const std::uint8_t, 32> bytes);
  // Argon2id (v19, 19456 KiB, 2 passes, 1 lane) over the passphrase exactly as
  // given, salted with the first 16 bytes of BLAKE3(`salt_source`). The
  // passphrase must hold at least 8 UTF-8 bytes.
  static tl::expected<SyncKey, std::string> from_passphrase(std::string_view passphrase,
                                                            std::string_view salt_source);

  SyncKey(const SyncKey& other);
  SyncKey& operator=(const SyncKey& other);
  ~SyncKey();

  const Bytes& bytes() const { return bytes_; }

 private:
  SyncKey() = default;
  Bytes bytes_{};
};

using PublicKey = DeviceIdentity::Bytes;

// The sealed form of `node` under `key`, signed by `device`, with a fresh
// random nonce.
tl::expected<std::vector<std::uint8_t>, std::string> seal(std::string_view node, const SyncKey& key,
                                                          const DeviceIdentity& device);

// The node bytes of a sealed node. With `trusted`, only nodes signed by one of
// those keys are accepted; without, any signer that holds the key is.
tl::expected<std::string, std::string> open(std::span<const std::uint8_t> sealed, const SyncKey& key,
                                            std::optional<std::span<const PublicKey>> trusted = std::nullopt);

namespace detail {
// `seal` with a given nonce, for golden files; never for real traffic.
tl::expected<std::vector<std::uint8_t>, std::string> seal_with_nonce(std::string_view node, const SyncKey& key,
                                                                     const DeviceIdentity& device,
                                                                     std::span<const std::uint8_t, 12> nonce);
}  // namespace detail

}  // namespace memory_sync_codec
