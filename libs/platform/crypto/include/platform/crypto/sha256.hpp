#pragma once
// SHA-256 over OpenSSL's EVP interface.
//
//   auto digest = platform::crypto::sha256("abc");
//   if (digest) std::string text = platform::crypto::to_hex(*digest);
//
// `Sha256` hashes a message given in pieces. It is movable, not copyable, and
// used by one thread at a time.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "platform/crypto/error.hpp"

namespace platform::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

class Sha256 {
 public:
  [[nodiscard]] static tl::expected<Sha256, CryptoError> create();

  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  [[nodiscard]] tl::expected<void, CryptoError> update(std::span<const std::uint8_t> bytes);
  [[nodiscard]] tl::expected<void, CryptoError> update(std::string_view bytes);
  // Ends the message; the hasher is spent afterwards (a further update fails).
  [[nodiscard]] tl::expected<Sha256Digest, CryptoError> finish();

  struct Context;

 private:
  explicit Sha256(std::unique_ptr<Context> context);
  std::unique_ptr<Context> context_;
};

[[nodiscard]] tl::expected<Sha256Digest, CryptoError> sha256(std::span<const std::uint8_t> bytes);
[[nodiscard]] tl::expected<Sha256Digest, CryptoError> sha256(std::string_view bytes);

}  // namespace platform::crypto
