/*
 * Tests sealing, opening and key derivation against a fixture file, in round trips and with
 * deliberately broken input. The helpers decode hex, read the fixture and assemble sealed nodes by
 * hand, which lets a test encrypt contents that `seal` itself would not produce. Each broken input
 * is matched to the exact error text, so the tests also fix the order in which `open` makes its
 * checks.
 */
#include "memory_sync_codec/codec.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <platform/crypto/aes_gcm.hpp>
#include <platform/crypto/ed25519.hpp>
#include <platform/crypto/hex.hpp>
#include <platform/json/parse.hpp>

namespace memory_sync_codec {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unhex(std::string_view text) { return platform::crypto::from_hex(text).value(); }

// The text must hold at least N bytes of hex, since `copy_n` does not check the length; further
// bytes are ignored.
template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  const Bytes bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  std::copy_n(bytes.begin(), N, out.begin());
  return out;
}

SyncKey key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return SyncKey::from_bytes(bytes);
}

// `OV_FIXTURES_DIR` has to be defined for the test build as the directory holding golden.json.
platform::json::Value golden() {
  std::ifstream in(std::string(OV_FIXTURES_DIR) + "/golden.json");
  std::stringstream text;
  text << in.rdbuf();
  return platform::json::parse(text.str()).value();
}

// The member must exist and be a string: the result of `find` is dereferenced unchecked.
std::string member(const platform::json::Value& value, std::string_view name) {
  return std::string(value.find(name)->as_string().value());
}

// A sealed node built by hand: `plain` encrypted under `key` with a zero nonce.
Bytes sealed_plaintext(const SyncKey& key, const Bytes& plain) {
  // Calling the cipher directly gives a valid tag whatever `plain` holds, so `open` gets past
  // decryption and reaches its later checks.
  const std::array<std::uint8_t, 12> nonce{};
  Bytes out(nonce.begin(), nonce.end());
  const Bytes body = platform::crypto::aes_gcm::seal(key.bytes(), nonce, plain).value();
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Public key ‖ signature ‖ node, with the key and signature given.
Bytes signed_node(const std::array<std::uint8_t, 32>& public_key, const std::array<std::uint8_t, 64>& signature,
                  std::string_view node) {
  Bytes out(public_key.begin(), public_key.end());
  out.insert(out.end(), signature.begin(), signature.end());
  out.insert(out.end(), node.begin(), node.end());
  return out;
}

TEST(SyncCodec, MatchesTheGoldenSealedNodeAndDerivedKeys) {
  const platform::json::Value g = golden();
  const DeviceIdentity device = DeviceIdentity::from_secret(unhex_array<32>(member(g, "seed")));
  ASSERT_EQ(platform::crypto::to_hex(device.public_key()), member(g, "public_key"));
  const SyncKey key = SyncKey::from_bytes(unhex_array<32>(member(g, "key")));
  const std::string node = member(g, "node");

  // Ed25519 signatures are deterministic, so with the nonce fixed too, the whole output can be
  // compared byte for byte.
  const auto sealed = detail::seal_with_nonce(node, key, device, unhex_array<12>(member(g, "nonce")));
  ASSERT_TRUE(sealed);
  EXPECT_EQ(platform::crypto::to_hex(*sealed), member(g, "sealed"));
  // Opens the fixture's bytes rather than `sealed`, so reading is tested independently of what was
  // just written.
  EXPECT_EQ(open(unhex(member(g, "sealed")), key).value(), node);

  for (const auto& entry : g.find("derived")->array()) {
    const std::string id = member(entry, "memory_id");
    SCOPED_TRACE(id);
    const auto derived = SyncKey::from_passphrase(member(g, "passphrase"), id);
    ASSERT_TRUE(derived);
    EXPECT_EQ(platform::crypto::to_hex(derived->bytes()), member(entry, "key"));
  }
}

// The limit is on bytes: three characters of three bytes make 9 and pass, while two make 6 and
// fail.
TEST(SyncCodec, PassphrasesNeedEightUtf8Bytes) {
  struct Case {
    std::string_view name, passphrase;
    bool accepted;
  } cases[] = {
      {"7 bytes", "1234567", false},
      {"8 bytes", "12345678", true},
      {"three characters of three bytes", "\xE2\x98\x95\xE2\x98\x95\xE2\x98\x95", true},
      {"two such characters", "\xE2\x98\x95\xE2\x98\x95", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = SyncKey::from_passphrase(c.passphrase, "mem");
    EXPECT_EQ(key.has_value(), c.accepted);
    if (!key) {
      EXPECT_EQ(key.error(), kShortPassphrase);
    }
  }
  // Used exactly as given: a trailing blank is a different passphrase.
  EXPECT_NE(SyncKey::from_passphrase("12345678", "mem")->bytes(),
            SyncKey::from_passphrase("12345678 ", "mem")->bytes());
}

TEST(SyncCodec, SealsFreshlyAndOpensAnywhereTheKeyIs) {
  const DeviceIdentity a = DeviceIdentity::generate();
  const SyncKey key = key_of(7);
  const auto first = seal("node bytes", key, a).value();
  const auto second = seal("node bytes", key, a).value();
  // Node, key and device are the same, and so is the signature; the random nonce alone makes the
  // two results differ.
  EXPECT_NE(first, second);
  EXPECT_EQ(first.size(), std::string_view("node bytes").size() + kSealOverhead);
  EXPECT_EQ(open(first, key).value(), "node bytes");
  EXPECT_EQ(open(second, key).value(), "node bytes");

  const auto empty = seal("", key, a).value();
  // The overhead does not depend on the node, so an empty node seals to exactly that size.
  EXPECT_EQ(empty.size(), kSealOverhead);
  EXPECT_EQ(open(empty, key).value(), "");

  const DeviceIdentity b = DeviceIdentity::generate();
  const std::vector<PublicKey> only_a{a.public_key()};
  const std::vector<PublicKey> only_b{b.public_key()};
  EXPECT_EQ(open(first, key, std::span<const PublicKey>(only_a)).value(), "node bytes");
  // The key still decrypts this node; it is refused because its signer is not on the list.
  EXPECT_EQ(open(first, key, std::span<const PublicKey>(only_b)).error(), kUnknownDevice);
}

TEST(SyncCodec, OpenChecksInOrderAndNamesTheFirstFault) {
  const DeviceIdentity device = DeviceIdentity::generate();
  const SyncKey key = key_of(1);
  const Bytes good = seal("a node", key, device).value();
  // A genuine signature over the node's 6 bytes, reused below with other public keys and with a
  // changed node.
  const auto signature = platform::crypto::ed25519::sign(
      std::span(reinterpret_cast<const std::uint8_t*>("a node"), 6), device.secret());
  const DeviceIdentity other = DeviceIdentity::generate();
  const auto other_signature = platform::crypto::ed25519::sign(
      std::span(reinterpret_cast<const std::uint8_t*>("a node"), 6), other.secret());

  // Flips one bit in a copy of the good node. The nonce fills bytes 0 to 11, so 3 falls in it; 40
  // falls in the encrypted public key, and the second last byte belongs to the tag.
  auto flipped = [&](std::size_t at) {
    Bytes out = good;
    out[at] ^= 0x10;
    return out;
  };
  // Lists just the other device, so nodes signed by `device` count as untrusted.
  const auto untrusted_list = std::vector<PublicKey>{other.public_key()};
  // The cases follow the order of the checks in `open`. The lengths sit on its limits: 11 bytes is
  // one short of a nonce, 27 leaves 15 for a 16-byte tag, and 95 plain bytes is one short of the
  // header. An invalid key that is also unlisted must give the unknown-device error, which shows
  // that the list is consulted first. The identity point does decode, so it has to fail later, at
  // the signature.
  struct Case {
    std::string name;
    Bytes sealed;
    std::string_view text;
    bool with_trusted = false;
  } cases[] = {
      {"empty", {}, kTooShort},
      {"11 bytes", Bytes(11, 0), kTooShort},
      {"12 bytes", Bytes(12, 0), kDecryptFailed},
      {"27 bytes", Bytes(27, 0), kDecryptFailed},
      {"bit in the nonce", flipped(3), kDecryptFailed},
      {"bit in the ciphertext", flipped(40), kDecryptFailed},
      {"bit in the tag", flipped(good.size() - 2), kDecryptFailed},
      {"under 96 plain bytes", sealed_plaintext(key, Bytes(95, 1)), kMalformed},
      {"untrusted signer", good, kUnknownDevice, true},
      {"untrusted signer with an invalid key",
       sealed_plaintext(key, signed_node(unhex_array<32>("0200000000000000000000000000000000000000000000000000000000000000"),
                                         signature, "a node")),
       kUnknownDevice, true},
      {"y >= p",
       sealed_plaintext(key, signed_node(unhex_array<32>("edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),
                                         signature, "a node")),
       kInvalidSigningKey},
      {"no square root",
       sealed_plaintext(key, signed_node(unhex_array<32>("0200000000000000000000000000000000000000000000000000000000000000"),
                                         signature, "a node")),
       kInvalidSigningKey},
      {"x = 0 with the sign bit",
       sealed_plaintext(key, signed_node(unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000080"),
                                         signature, "a node")),
       kInvalidSigningKey},
      {"identity point",
       sealed_plaintext(key, signed_node(unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000"),
                                         signature, "a node")),
       kBadSignature},
      {"re-signed by another device", sealed_plaintext(key, signed_node(device.public_key(), other_signature, "a node")),
       kBadSignature},
      {"node changed after signing", sealed_plaintext(key, signed_node(device.public_key(), signature, "a nodf")),
       kBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = c.with_trusted ? open(c.sealed, key, std::span<const PublicKey>(untrusted_list))
                                       : open(c.sealed, key);
    // Stops here on an unexpected success, as there would be no error to read below.
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), c.text);
  }
  // A wrong key gives the same error as damaged data, because in both cases the tag does not
  // match.
  EXPECT_EQ(open(good, key_of(2)).error(), kDecryptFailed);
  // The control case: the same helpers with nothing altered give a node that opens, so the
  // failures above come from the altered parts.
  EXPECT_EQ(open(sealed_plaintext(key, signed_node(device.public_key(), signature, "a node")), key).value(), "a node");
}

// The memory id feeds the salt, so one passphrase gives unrelated keys for different memories, and
// a node sealed for one does not open with the key of another.
TEST(SyncCodec, OneSecretGivesOneKeyPerMemory) {
  const auto a1 = SyncKey::from_passphrase("a passphrase", "memory-a").value();
  const auto a2 = SyncKey::from_passphrase("a passphrase", "memory-a").value();
  const auto b = SyncKey::from_passphrase("a passphrase", "memory-b").value();
  EXPECT_EQ(a1.bytes(), a2.bytes());
  EXPECT_NE(a1.bytes(), b.bytes());
  const DeviceIdentity device = DeviceIdentity::generate();
  EXPECT_EQ(open(seal("x", a1, device).value(), b).error(), kDecryptFailed);
}

}  // namespace
}  // namespace memory_sync_codec
