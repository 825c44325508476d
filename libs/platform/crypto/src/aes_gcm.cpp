/*
 * Seals and opens byte strings with a new EVP context for each call, so calls share only the
 * cipher object that is fetched once. `open` allocates the result and leaves the work to
 * `open_into`, which decrypts into the caller's buffer before the tag can be checked and wipes
 * that buffer if the check fails. Nothing here remembers nonces: the caller must never seal twice
 * with the same key and nonce, since GCM's guarantees rest on that.
 */
#include "platform/crypto/aes_gcm.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>

namespace platform::crypto::aes_gcm {
namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Empties the thread's OpenSSL error queue, so that a failure reported here is not later taken for
// the cause of an unrelated one.
CryptoError gcm_error(const char* what, CryptoError::Kind kind = CryptoError::Kind::kBackend) {
  ERR_clear_error();
  return CryptoError{kind, what};
}

// The cipher, fetched from the default provider once. Named by its legacy
// handle, OpenSSL 3 looks it up in the provider store on every set-up, under
// a lock all threads share; a fetched one is used as it is. Kept to the end.
const EVP_CIPHER* aes_256_gcm() {
  static const EVP_CIPHER* const cipher = [] {
    const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (fetched == nullptr) ERR_clear_error();
    // If the fetch fails, the legacy handle still names the same cipher.
    return fetched != nullptr ? fetched : EVP_aes_256_gcm();
  }();
  return cipher;
}

}  // namespace

tl::expected<std::vector<std::uint8_t>, CryptoError> seal(Key key, Nonce nonce,
                                                          std::span<const std::uint8_t> plaintext) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return tl::unexpected(gcm_error("EVP_CIPHER_CTX_new"));
  // The order matters: the nonce length is set on a context that already has its cipher, and the
  // nonce is read only after its length is known.
  if (EVP_EncryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return tl::unexpected(gcm_error("AES-256-GCM set-up"));
  }
  // Five bytes of plaintext give 21 bytes of output, with the tag at offset 5.
  std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
  int written = 0;
  // An empty plaintext skips the update, leaving `written` at 0; the final step still produces a
  // tag.
  if (!plaintext.empty() && EVP_EncryptUpdate(ctx.get(), out.data(), &written, plaintext.data(),
                                              static_cast<int>(plaintext.size())) != 1) {
    return tl::unexpected(gcm_error("AES-256-GCM encryption"));
  }
  int tail = 0;
  // GCM adds no padding, so the final step must leave the length equal to the plaintext's. The tag
  // exists only after that step.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1 ||
      static_cast<std::size_t>(written + tail) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out.data() + plaintext.size()) != 1) {
    return tl::unexpected(gcm_error("AES-256-GCM tag"));
  }
  return out;
}

tl::expected<void, CryptoError> open_into(Key key, Nonce nonce, std::span<const std::uint8_t> sealed,
                                          std::span<std::uint8_t> out) {
  if (sealed.size() < kTagSize) {
    return tl::unexpected(gcm_error("AES-256-GCM input shorter than its tag", CryptoError::Kind::kInvalidInput));
  }
  const std::size_t length = sealed.size() - kTagSize;
  // Checked before anything is written, so a buffer of the wrong size is left untouched.
  if (out.size() != length) {
    return tl::unexpected(gcm_error("AES-256-GCM output of the wrong size", CryptoError::Kind::kInvalidInput));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return tl::unexpected(gcm_error("EVP_CIPHER_CTX_new"));
  if (EVP_DecryptInit_ex(ctx.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1) {
    return tl::unexpected(gcm_error("AES-256-GCM set-up"));
  }
  int written = 0;
  if (length > 0 &&
      EVP_DecryptUpdate(ctx.get(), out.data(), &written, sealed.data(), static_cast<int>(length)) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return tl::unexpected(gcm_error("AES-256-GCM decryption"));
  }
  // The tag is set from a copy: OpenSSL's control call takes a mutable pointer.
  std::array<std::uint8_t, kTagSize> tag{};
  std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(length), sealed.end(), tag.begin());
  int tail = 0;
  // The expected tag must be in place before the final step, which does the comparison. Until that
  // succeeds, `out` holds unverified plaintext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    // Nothing of an unauthenticated plaintext stays.
    OPENSSL_cleanse(out.data(), out.size());
    return tl::unexpected(gcm_error("AES-256-GCM tag mismatch", CryptoError::Kind::kInvalidInput));
  }
  return {};
}

tl::expected<std::vector<std::uint8_t>, CryptoError> open(Key key, Nonce nonce, std::span<const std::uint8_t> sealed) {
  // Repeated from `open_into` because the subtraction below comes first: for a 10-byte input, 10 -
  // 16 would wrap to a huge size.
  if (sealed.size() < kTagSize) {
    return tl::unexpected(gcm_error("AES-256-GCM input shorter than its tag", CryptoError::Kind::kInvalidInput));
  }
  std::vector<std::uint8_t> out(sealed.size() - kTagSize);
  if (auto opened = open_into(key, nonce, sealed, out); !opened) return tl::unexpected(std::move(opened.error()));
  return out;
}

}  // namespace platform::crypto::aes_gcm
