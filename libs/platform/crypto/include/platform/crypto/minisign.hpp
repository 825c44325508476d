#pragma once
// minisign public keys and signatures, and verification on libsodium.
//
// A public-key text is an untrusted comment line and a base64 line of the
// algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key. A signature
// text has four lines: the untrusted comment, a base64 line of the algorithm
// ("ED": the Ed25519 signature covers the BLAKE2b-512 hash of the data;
// legacy "Ed": it covers the data itself), the key id and the signature, the
// trusted comment, and the base64 global signature over the signature and the
// trusted comment's text. Base64 is strict (canonical padding, no spaces).
//
// Errors are plain lower-case phrases, for callers to put behind their own
// prefix. Thread-safe.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace platform::crypto::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm { kLegacy, kPrehashed };

struct Signature {
  Algorithm algorithm = Algorithm::kPrehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

inline constexpr std::string_view kUntrustedPrefix = "untrusted comment:";

[[nodiscard]] tl::expected<PublicKey, std::string> read_public_key(std::string_view text);
[[nodiscard]] tl::expected<Signature, std::string> read_signature(std::string_view text);

// Checks the key id, the signature over `data` (or its prehash) and the
// global signature.
[[nodiscard]] tl::expected<void, std::string> verify(std::span<const std::uint8_t> data, const PublicKey& key,
                                                     const Signature& signature);
[[nodiscard]] tl::expected<void, std::string> verify(std::string_view data, const PublicKey& key,
                                                     const Signature& signature);

// Verification of data that arrives in pieces. Prehashed signatures are
// hashed as the data comes; legacy ones keep the data until `finish`.
class Verifier {
 public:
  Verifier(PublicKey key, Signature signature);
  ~Verifier();
  Verifier(Verifier&&) noexcept;
  Verifier& operator=(Verifier&&) noexcept;

  void update(std::span<const std::uint8_t> piece);
  [[nodiscard]] tl::expected<void, std::string> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::crypto::minisign
