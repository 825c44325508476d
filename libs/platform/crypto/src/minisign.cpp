/*
 * Reads minisign public keys and signatures from their text form and checks data against them. The
 * readers split the text into lines, decode the base64 ones and cut the bytes into fields at fixed
 * offsets. Checking compares the key ids, then verifies the Ed25519 signature over the data or its
 * hash, then the global signature over the first signature and its comment. A Verifier takes the
 * data in pieces through update and gives its verdict in finish; the verify functions do the same
 * for data held in one piece.
 */
#include "platform/crypto/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/crypto/base64.hpp"
#include "sodium_init.hpp"

namespace platform::crypto::minisign {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Two algorithm letters, the eight-byte key id and the 32-byte key, 42 in all. The offsets 2 and
// 10 in the readers follow from this layout.
constexpr std::size_t kKeyBytes = 2 + 8 + 32;
// The same head followed by a 64-byte Ed25519 signature: 74 bytes.
constexpr std::size_t kSignatureBytes = 2 + 8 + 64;

// The text's lines without their line ends ("\n" or "\r\n"); a final empty
// line after the last line end is not a line.
std::vector<std::string_view> minisign_lines(std::string_view text) {
  // The views point into the caller's text and are valid only as long as it is.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without "\n", end is npos: substr then takes the whole rest, and the loop
    // stops before npos + 1 could be used.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // Blank lines at the end carry nothing.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::optional<std::vector<std::uint8_t>> minisign_base64(std::string_view line) {
  auto bytes = base64_decode(line, Base64Form::kStandard);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string key_id_hex(const KeyId& id) {
  // minisign prints key ids as upper-case hex of the little-endian number.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The test runs before the decrement, so i goes from 7 down to 0 without the unsigned index
  // wrapping inside the loop. An id stored as 01 02 03 04 05 06 07 08 prints as
  // "0807060504030201".
  for (std::size_t i = id.size(); i-- > 0;) {
    out += kDigits[id[i] >> 4];
    out += kDigits[id[i] & 0xf];
  }
  return out;
}

}  // namespace

tl::expected<PublicKey, std::string> read_public_key(std::string_view text) {
  const auto lines = minisign_lines(text);
  // Blank lines at the end are already dropped, but one at the start or between the two lines
  // still counts and makes the text refused.
  if (lines.size() != 2) {
    return tl::unexpected(std::string("a public key is a comment line followed by one base64 key line"));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return tl::unexpected(std::string("the public key's first line does not begin with \"untrusted comment:\""));
  }
  const auto bytes = minisign_base64(lines[1]);
  if (!bytes) return tl::unexpected(std::string("the public key line is not base64"));
  // The exact length is checked before any byte is indexed, so the copies below stay within the
  // decoded bytes.
  if (bytes->size() != kKeyBytes) return tl::unexpected(std::string("the public key line has the wrong length"));
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return tl::unexpected(std::string("the public key is not an Ed25519 key"));
  }
  PublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

tl::expected<Signature, std::string> read_signature(std::string_view text) {
  const auto lines = minisign_lines(text);
  if (lines.size() != 4) {
    return tl::unexpected(std::string(
        "a signature has four lines: a comment, the signature, a trusted comment and the global signature"));
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) {
    return tl::unexpected(std::string("the signature's first line does not begin with \"untrusted comment:\""));
  }
  const auto bytes = minisign_base64(lines[1]);
  if (!bytes) return tl::unexpected(std::string("the signature line is not base64"));
  if (bytes->size() != kSignatureBytes) return tl::unexpected(std::string("the signature line has the wrong length"));
  Signature signature;
  // Only the case of the second letter differs: "ED" means the signature covers the BLAKE2b hash
  // of the data, "Ed" the data itself.
  if ((*bytes)[0] == 'E' && (*bytes)[1] == 'D') {
    signature.algorithm = Algorithm::kPrehashed;
  } else if ((*bytes)[0] == 'E' && (*bytes)[1] == 'd') {
    signature.algorithm = Algorithm::kLegacy;
  } else {
    return tl::unexpected(std::string("the signature uses an unknown algorithm"));
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return tl::unexpected(std::string("the signature's third line does not begin with \"trusted comment: \""));
  }
  // Copied out byte for byte without its prefix, because the global signature covers exactly this
  // text; trimming or re-encoding it would make that check fail.
  signature.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  const auto global = minisign_base64(lines[3]);
  if (!global) return tl::unexpected(std::string("the global signature is not base64"));
  if (global->size() != 64) return tl::unexpected(std::string("the global signature has the wrong length"));
  std::copy_n(global->begin(), 64, signature.global_signature.begin());
  return signature;
}

namespace {

tl::expected<void, std::string> check_key_id(const PublicKey& key, const Signature& signature) {
  // Compared before any signature is checked, so that a wrong key is reported with both ids
  // instead of as data that does not match.
  if (signature.key_id == key.key_id) return {};
  return tl::unexpected("the signature was made with another key (key id " + key_id_hex(signature.key_id) +
                        ", expected " + key_id_hex(key.key_id) + ")");
}

// The Ed25519 signature over `message` (the data or its hash), then the
// global signature over the signature and the trusted comment.
tl::expected<void, std::string> check_signatures(std::span<const std::uint8_t> message, const PublicKey& key,
                                                 const Signature& signature) {
  if (crypto_sign_verify_detached(signature.signature.data(), message.data(), message.size(), key.key.data()) != 0) {
    return tl::unexpected(std::string("the signature does not match the data"));
  }
  // The 64 raw signature bytes are followed directly by the comment text: a ten-byte comment gives
  // a 74-byte message.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0) {
    return tl::unexpected(std::string("the global signature does not match the trusted comment"));
  }
  return {};
}

}  // namespace

// The hash is set up for both algorithms but fed only for a prehashed signature; raw grows only
// for a legacy one.
struct Verifier::State {
  PublicKey key;
  Signature signature;
  crypto_generichash_state hash;
  std::vector<std::uint8_t> raw;  // the data of a legacy signature
};

Verifier::Verifier(PublicKey key, Signature signature) : state_(std::make_unique<State>()) {
  // Has to come before the hash is set up; update and finish make no such call themselves and rely
  // on this one.
  detail::ensure_sodium();
  state_->key = key;
  state_->signature = std::move(signature);
  // Unkeyed, with a 64-byte output. BLAKE2b mixes the output length into its starting state, so
  // finish must ask for the same length.
  crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

// Defaulted here rather than where the class is declared, since destroying the State needs its
// full definition.
Verifier::~Verifier() = default;
Verifier::Verifier(Verifier&&) noexcept = default;
Verifier& Verifier::operator=(Verifier&&) noexcept = default;

// The pieces may be cut anywhere, as only their concatenation counts. A legacy signature keeps all
// of them in memory until finish, because Ed25519 verification needs the whole message at once.
void Verifier::update(std::span<const std::uint8_t> piece) {
  if (state_->signature.algorithm == Algorithm::kPrehashed) {
    crypto_generichash_update(&state_->hash, piece.data(), piece.size());
  } else {
    state_->raw.insert(state_->raw.end(), piece.begin(), piece.end());
  }
}

// To be called once, after the last piece: taking the digest ends the hash state. On a key id
// mismatch it returns before the digest is taken.
tl::expected<void, std::string> Verifier::finish() {
  if (auto id = check_key_id(state_->key, state_->signature); !id) return id;
  if (state_->signature.algorithm == Algorithm::kLegacy) {
    return check_signatures(state_->raw, state_->key, state_->signature);
  }
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state_->hash, digest.data(), digest.size());
  return check_signatures(digest, state_->key, state_->signature);
}

tl::expected<void, std::string> verify(std::span<const std::uint8_t> data, const PublicKey& key,
                                       const Signature& signature) {
  if (signature.algorithm == Algorithm::kLegacy) {
    // The data is signed as it is: no copy.
    detail::ensure_sodium();
    if (auto id = check_key_id(key, signature); !id) return id;
    return check_signatures(data, key, signature);
  }
  // Building the Verifier also initialises libsodium, which the legacy branch does for itself.
  Verifier verifier(key, signature);
  verifier.update(data);
  return verifier.finish();
}

tl::expected<void, std::string> verify(std::string_view data, const PublicKey& key, const Signature& signature) {
  return verify(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()), key,
                signature);
}

}  // namespace platform::crypto::minisign
