#include "ostrel_request_phases/admission.hpp"

#include <array>

#include "platform/crypto/hex.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/log/log.hpp"

namespace ostrel_request_phases::admission {
namespace {

const platform::log::Logger kLog{"ostrel_request_phases::admission"};

// Fixed labels of the hashed byte string. Changing one changes every identity,
// so they never change.
constexpr std::string_view kDerivationTag = "ostrel.request-admission.1";  // 26 characters
constexpr std::string_view kSlotMarker = "slot";
constexpr std::string_view kAccountMarker = "account";
static_assert(kDerivationTag.size() == 26 && kSlotMarker.size() == 4 && kAccountMarker.size() == 7);

// Sources whose credential lives in one known slot: the identity is ignored.
constexpr std::array<std::string_view, 8> kSlotSources = {
    "configured", "stored_key", "host_managed", "varn_login",
    "ostrel_login", "ostrel_api_key", "ai_gateway_api_key", "vercel_oidc_token"};
// Sources that stand for one of several accounts: the identity tells them apart.
constexpr std::array<std::string_view, 2> kAccountSources = {"chatgpt_subscription", "grok_subscription"};

bool contains(std::span<const std::string_view> names, std::string_view name) {
  for (std::string_view n : names) {
    if (n == name) return true;
  }
  return false;
}

}  // namespace

std::optional<CredentialAuthority> derive(std::string_view source, std::optional<std::string_view> identity) {
  const bool slot = contains(kSlotSources, source);
  if (!slot) {
    if (!contains(kAccountSources, source) || !identity || identity->empty()) return std::nullopt;
  }
  constexpr std::string_view kZero("\0", 1);
  auto hasher = platform::crypto::Sha256::create();
  bool ok = hasher && hasher->update(kDerivationTag) && hasher->update(kZero) && hasher->update(source) &&
            hasher->update(kZero);
  if (ok && slot) {
    ok = hasher->update(kSlotMarker) && hasher->update(kZero);
  } else if (ok) {
    ok = hasher->update(kAccountMarker) && hasher->update(kZero) && hasher->update(*identity);
  }
  tl::expected<platform::crypto::Sha256Digest, platform::crypto::CryptoError> digest =
      tl::unexpected(hasher ? platform::crypto::CryptoError{platform::crypto::CryptoError::Kind::kBackend, "update"}
                            : hasher.error());
  if (ok) digest = hasher->finish();
  if (!digest) {
    // Only an exhausted crypto library gets here; no record means the caller
    // refuses the connection with its own error.
    kLog.warn("Credential authority could not be hashed", {{"error", digest.error().message()}});
    return std::nullopt;
  }
  return CredentialAuthority{std::string(source), platform::crypto::to_hex(*digest)};
}

}  // namespace ostrel_request_phases::admission
