/*
 * Packs one memory node for syncing and unpacks it again. Sealing signs the node with the device's
 * key, puts the public key and signature in front, encrypts all of that with AES-GCM under the
 * shared `SyncKey`, and puts the nonce in front of the result. `open` undoes these steps in
 * reverse, and each failed step returns its own kind of error text. A `SyncKey` comes either from
 * raw bytes or from a passphrase, and its bytes are wiped on destruction.
 */
#include "memory_sync_codec/codec.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <platform/crypto/aes_gcm.hpp>
#include <platform/crypto/argon2id.hpp>
#include <platform/crypto/blake3.hpp>
#include <platform/crypto/ed25519.hpp>
#include <platform/crypto/random.hpp>

namespace memory_sync_codec {
namespace {

namespace gcm = platform::crypto::aes_gcm;
namespace ed = platform::crypto::ed25519;

constexpr std::size_t kNonceBytes = gcm::kNonceSize;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;
// The encrypted part starts with the 32-byte public key and the 64-byte signature, 96 bytes in
// all, and the node follows directly.
constexpr std::size_t kSignedHeader = kKeyBytes + kSignatureBytes;

std::span<const std::uint8_t> bytes_of_text(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Whether `signer` decodes as a curve point. The check costs about as much as
// a verification and a memory's nodes come from a few devices, so the last
// key found to decode is remembered, per thread.
bool signer_decodes(const ed::PublicKey& signer) {
  // A key that fails to decode is not stored, so it is checked again each time; being
  // thread-local, the cache needs no lock.
  thread_local std::optional<ed::PublicKey> last;
  if (last && *last == signer) return true;
  if (!ed::decodes(signer)) return false;
  last = signer;
  return true;
}

}  // namespace

SyncKey SyncKey::from_bytes(std::span<const std::uint8_t, 32> bytes) {
  SyncKey key;
  std::copy(bytes.begin(), bytes.end(), key.bytes_.begin());
  return key;
}

tl::expected<SyncKey, std::string> SyncKey::from_passphrase(std::string_view passphrase,
                                                            std::string_view salt_source) {
  // Counts bytes, not characters, and refuses before the costly derivation starts.
  if (passphrase.size() < 8) return tl::unexpected(std::string(kShortPassphrase));
  // Argon2 gets a salt of fixed size, while `salt_source` can have any length, so the salt is the
  // front of its hash. The same passphrase and source give the same key on each device.
  const platform::crypto::Blake3Digest digest = platform::crypto::blake3(salt_source);
  std::array<std::uint8_t, platform::crypto::kArgon2SaltSize> salt{};
  std::copy_n(digest.begin(), salt.size(), salt.begin());
  SyncKey key;
  if (!platform::crypto::argon2id(key.bytes_, passphrase, salt)) return tl::unexpected(std::string(kDeriveFailed));
  return key;
}

SyncKey::SyncKey(const SyncKey& other) : bytes_(other.bytes_) {}

SyncKey& SyncKey::operator=(const SyncKey& other) {
  if (this != &other) bytes_ = other.bytes_;
  return *this;
}

SyncKey::~SyncKey() { platform::crypto::wipe(bytes_); }

namespace detail {

// The caller supplies the nonce, which makes the output reproducible. A nonce must not be used
// twice with one key: in GCM that reveals how the two plaintexts differ and breaks the
// authentication.
tl::expected<std::vector<std::uint8_t>, std::string> seal_with_nonce(std::string_view node, const SyncKey& key,
                                                                     const DeviceIdentity& device,
                                                                     std::span<const std::uint8_t, 12> nonce) {
  const auto node_bytes = bytes_of_text(node);
  const ed::Signature signature = ed::sign(node_bytes, device.secret(), device.public_key());
  std::vector<std::uint8_t> signed_node;
  signed_node.reserve(kSignedHeader + node.size());
  signed_node.insert(signed_node.end(), device.public_key().begin(), device.public_key().end());
  signed_node.insert(signed_node.end(), signature.begin(), signature.end());
  signed_node.insert(signed_node.end(), node_bytes.begin(), node_bytes.end());

  auto encrypted = gcm::seal(key.bytes(), nonce, signed_node);
  if (!encrypted) return tl::unexpected(std::string(kEncryptFailed));
  std::vector<std::uint8_t> out;
  out.reserve(kNonceBytes + encrypted->size());
  out.insert(out.end(), nonce.begin(), nonce.end());
  out.insert(out.end(), encrypted->begin(), encrypted->end());
  return out;
}

}  // namespace detail

tl::expected<std::vector<std::uint8_t>, std::string> seal(std::string_view node, const SyncKey& key,
                                                          const DeviceIdentity& device) {
  std::array<std::uint8_t, kNonceBytes> nonce{};
  platform::crypto::random_fill(nonce);
  return detail::seal_with_nonce(node, key, device, nonce);
}

tl::expected<std::string, std::string> open(std::span<const std::uint8_t> sealed, const SyncKey& key,
                                            std::optional<std::span<const PublicKey>> trusted) {
  if (sealed.size() < kNonceBytes) return tl::unexpected(std::string(kTooShort));
  const auto nonce = sealed.first<kNonceBytes>();
  const auto body = sealed.subspan(kNonceBytes);
  // Also keeps the unsigned subtraction below from wrapping to a huge size.
  if (body.size() < gcm::kTagSize) return tl::unexpected(std::string(kDecryptFailed));
  // Decrypted straight into the text that is returned; the signed header in
  // front is cut off once the signature holds.
  std::string plain(body.size() - gcm::kTagSize, '\0');
  const std::span<std::uint8_t> plain_bytes(reinterpret_cast<std::uint8_t*>(plain.data()), plain.size());
  if (!gcm::open_into(key.bytes(), nonce, body, plain_bytes)) return tl::unexpected(std::string(kDecryptFailed));
  // Data that decrypts can still be shorter than the header, and the copies below would then run
  // past its end. Exactly 96 bytes is an empty node.
  if (plain.size() < kSignedHeader) return tl::unexpected(std::string(kMalformed));

  PublicKey signer{};
  std::copy_n(plain_bytes.begin(), kKeyBytes, signer.begin());
  // Without a list this check is skipped; an empty list refuses every signer. It runs before the
  // key is decoded, so an unlisted key is reported as unknown even if it is also invalid.
  if (trusted && std::find(trusted->begin(), trusted->end(), signer) == trusted->end()) {
    return tl::unexpected(std::string(kUnknownDevice));
  }
  if (!signer_decodes(signer)) return tl::unexpected(std::string(kInvalidSigningKey));
  ed::Signature signature{};
  std::copy_n(plain_bytes.begin() + kKeyBytes, kSignatureBytes, signature.begin());
  if (!ed::verify(plain_bytes.subspan(kSignedHeader), signature, signer)) {
    return tl::unexpected(std::string(kBadSignature));
  }
  // `plain_bytes` views this string, so it must not be used once the header is erased.
  plain.erase(0, kSignedHeader);
  return plain;
}

}  // namespace memory_sync_codec
