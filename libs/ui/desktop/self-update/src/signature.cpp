/*
 * Checks a minisign signature over a run of bytes. Key and signature may each arrive as minisign
 * text or as base64 of that text; text() brings both to plain form before minisign parses them,
 * and the bytes are checked last. The first step that fails ends the check with a signature error.
 */
#include "ostrel_self_update/signature.hpp"

#include <platform/crypto/base64.hpp>
#include <platform/crypto/minisign.hpp>
#include <platform/text/utf8.hpp>

namespace ostrel_self_update::signature {

namespace minisign = platform::crypto::minisign;

tl::expected<std::string, std::string> text(std::string_view configured) {
  const std::string_view trimmed = platform::text::trim(configured);
  // Text that opens with the minisign prefix is returned as is, so it does not reach the base64
  // decoder.
  if (trimmed.size() >= minisign::kUntrustedPrefix.size() && trimmed.starts_with(minisign::kUntrustedPrefix)) {
    return std::string(trimmed);
  }
  auto decoded = platform::crypto::base64_decode(trimmed);
  if (!decoded) return tl::unexpected("neither minisign text nor base64 (" + decoded.error().detail + ")");
  std::string out(decoded->begin(), decoded->end());
  // Base64 can decode to arbitrary bytes; binary is refused here with a message of its own instead
  // of going to the minisign parser.
  if (!platform::text::is_valid_utf8(out)) return tl::unexpected(std::string("the base64 does not decode to text"));
  return out;
}

tl::expected<void, UpdateError> verify(std::string_view bytes, std::string_view signature,
                                       std::string_view public_key) {
  const auto key_text = text(public_key);
  if (!key_text) return tl::unexpected(UpdateError::signature("public key: " + key_text.error()));
  const auto key = minisign::read_public_key(*key_text);
  if (!key) return tl::unexpected(UpdateError::signature("public key: " + key.error()));
  const auto signature_text = text(signature);
  if (!signature_text) return tl::unexpected(UpdateError::signature("signature: " + signature_text.error()));
  const auto parsed = minisign::read_signature(*signature_text);
  if (!parsed) return tl::unexpected(UpdateError::signature("signature: " + parsed.error()));
  if (auto verified = minisign::verify(bytes, *key, *parsed); !verified) {
    return tl::unexpected(UpdateError::signature(verified.error()));
  }
  return {};
}

}  // namespace ostrel_self_update::signature
