/*
 * Computes SHA-256 through OpenSSL's EVP interface, in pieces or in one call. A hasher comes from
 * create, which reports a failed setup as an error; it then takes any number of updates and a
 * single finish. Its context records whether it has finished, and later calls are refused with an
 * error. The sha256 functions run this whole sequence for data held in one piece.
 */
#include "platform/crypto/sha256.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

namespace platform::crypto {

struct Sha256::Context {
  EVP_MD_CTX* ctx = nullptr;
  bool finished = false;

  // EVP_MD_CTX_free accepts null, so a Context whose allocation failed can be destroyed like any
  // other.
  ~Context() { EVP_MD_CTX_free(ctx); }
};

namespace {

// The failing call and OpenSSL's own reason, when it queued one.
CryptoError backend_error(const char* what) {
  std::string detail = what;
  unsigned long code = ERR_get_error();
  if (code != 0) {
    char reason[256];
    ERR_error_string_n(code, reason, sizeof reason);
    detail += ": ";
    detail += reason;
  }
  // Only the oldest queued error was taken above; the rest are dropped so that a later failure
  // does not report a reason left over from this one.
  ERR_clear_error();
  return CryptoError{CryptoError::Kind::kBackend, std::move(detail)};
}

}  // namespace

Sha256::Sha256(std::unique_ptr<Context> context) : context_(std::move(context)) {}
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

tl::expected<Sha256, CryptoError> Sha256::create() {
  auto context = std::make_unique<Context>();
  context->ctx = EVP_MD_CTX_new();
  if (context->ctx == nullptr) return tl::unexpected(backend_error("EVP_MD_CTX_new"));
  if (EVP_DigestInit_ex(context->ctx, EVP_sha256(), nullptr) != 1) {
    return tl::unexpected(backend_error("EVP_DigestInit_ex"));
  }
  return Sha256(std::move(context));
}

tl::expected<void, CryptoError> Sha256::update(std::span<const std::uint8_t> bytes) {
  // The pointer is null after the hasher has been moved from; that case gets the same error as a
  // finished one instead of a null dereference.
  if (!context_ || context_->finished) {
    return tl::unexpected(CryptoError{CryptoError::Kind::kBackend, "SHA-256 hasher already finished"});
  }
  if (EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) != 1) {
    return tl::unexpected(backend_error("EVP_DigestUpdate"));
  }
  return {};
}

tl::expected<void, CryptoError> Sha256::update(std::string_view bytes) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

tl::expected<Sha256Digest, CryptoError> Sha256::finish() {
  if (!context_ || context_->finished) {
    return tl::unexpected(CryptoError{CryptoError::Kind::kBackend, "SHA-256 hasher already finished"});
  }
  // Set before the digest is taken, so a hasher whose finish failed is closed as well and cannot
  // be updated or finished again.
  context_->finished = true;
  Sha256Digest digest{};
  unsigned int size = 0;
  // OpenSSL reports how many bytes it wrote; a count other than the digest's size is treated as a
  // failure.
  if (EVP_DigestFinal_ex(context_->ctx, digest.data(), &size) != 1 || size != digest.size()) {
    return tl::unexpected(backend_error("EVP_DigestFinal_ex"));
  }
  return digest;
}

tl::expected<Sha256Digest, CryptoError> sha256(std::span<const std::uint8_t> bytes) {
  auto hasher = Sha256::create();
  if (!hasher) return tl::unexpected(hasher.error());
  if (auto ok = hasher->update(bytes); !ok) return tl::unexpected(ok.error());
  return hasher->finish();
}

tl::expected<Sha256Digest, CryptoError> sha256(std::string_view bytes) {
  return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace platform::crypto
