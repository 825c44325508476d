/*
 * Checks Ed25519 and AES-256-GCM against known answers and refusals, and Argon2id against its own
 * repeated runs. Two helpers turn hex literals into byte vectors or fixed arrays, and results go
 * back to hex for comparison with the tables. The signature vectors carry one seed through key
 * derivation, signing, decoding and verification. The GCM tests feed sealed output to both open
 * functions, first intact and then damaged, cut short or under another key.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/aes_gcm.hpp"
#include "platform/crypto/argon2id.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hex.hpp"

namespace platform::crypto {
namespace {

// value() throws when the text is not valid hex, so a mistyped literal ends the test instead of
// supplying wrong bytes.
std::vector<std::uint8_t> unhex(std::string_view text) { return from_hex(text).value(); }

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  const auto bytes = unhex(text);
  std::array<std::uint8_t, N> out{};
  EXPECT_EQ(bytes.size(), N);
  // A wrong length is reported above but does not stop the test, so the copy takes the shorter of
  // the two sizes: long text cannot write past the array, and short text leaves zeros at its end.
  std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
  return out;
}

TEST(Ed25519, SignsAndVerifiesTheRfc8032Vectors) {
  struct Case {
    std::string_view name, seed, public_key, message, signature;
  } cases[] = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seed = unhex_array<32>(c.seed);
    const auto key = ed25519::public_key_of(seed);
    EXPECT_EQ(to_hex(key), c.public_key);
    const auto message = unhex(c.message);
    const auto signature = ed25519::sign(message, seed);
    EXPECT_EQ(to_hex(signature), c.signature);
    // This overload is given the public key instead of deriving it from the seed. Ed25519
    // signatures are deterministic, so both routes must agree byte for byte.
    EXPECT_EQ(ed25519::sign(message, seed, key), signature);
    EXPECT_TRUE(ed25519::decodes(key));
    EXPECT_TRUE(ed25519::verify(message, signature, key));
    auto altered = message;
    // Appending alters a message of any length, an empty one included, where flipping a bit would
    // need a byte to flip.
    altered.push_back(0);
    EXPECT_FALSE(ed25519::verify(altered, signature, key));
  }
}

TEST(Ed25519, DecodingFollowsRfc8032) {
  // Keys are little-endian: the first byte is the lowest of y, and the top bit of the last byte is
  // the sign of x. With p = 2^255 - 19, a key starting with ed and ending in 7f is y = p, out of
  // range, while ec in its place gives p - 1, which decodes. Ending that one in ff sets the sign
  // bit, which is refused because x is 0 and has no negative form.
  struct Case {
    std::string_view name, key;
    bool decodes;
  } cases[] = {
      {"identity point", "0100000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 3 has a root", "0300000000000000000000000000000000000000000000000000000000000000", true},
      {"y = 2 has no root", "0200000000000000000000000000000000000000000000000000000000000000", false},
      {"y = p", "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", false},
      {"y = p + 1, with the sign bit", "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"x = 0 with the sign bit", "0100000000000000000000000000000000000000000000000000000000000080", false},
      {"y = p - 1 (x = 0) without the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f", true},
      {"y = p - 1 (x = 0) with the sign bit", "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ed25519::decodes(unhex_array<32>(c.key)), c.decodes);
  }
}

TEST(Ed25519, SmallOrderKeysDecodeButNeverVerify) {
  const auto identity = unhex_array<32>("0100000000000000000000000000000000000000000000000000000000000000");
  ed25519::Signature signature{};
  signature[0] = 1;  // R = identity, S = 0: "valid" for the identity key in a lax verifier
  EXPECT_TRUE(ed25519::decodes(identity));
  // With the identity as key, S*B = R + k*A holds whatever the message is, since all its terms are
  // the identity. The refusal therefore has to come from a separate rule about small-order points,
  // and decodes() does not apply that rule.
  EXPECT_FALSE(ed25519::verify({}, signature, identity));
}

TEST(AesGcm, MatchesTheGcmSpecificationsAes256Cases) {
  struct Case {
    std::string_view name, key, iv, plaintext, ciphertext, tag;
  } cases[] = {
      {"test case 13", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"test case 14", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"test case 15", "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad",
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto key = unhex_array<32>(c.key);
    const auto iv = unhex_array<12>(c.iv);
    const auto sealed = aes_gcm::seal(key, iv, unhex(c.plaintext));
    ASSERT_TRUE(sealed);
    // Sealing returns the ciphertext with the tag appended in one buffer, so the expected value is
    // the two joined; without plaintext it is the tag alone.
    EXPECT_EQ(to_hex(*sealed), std::string(c.ciphertext) + std::string(c.tag));
    const auto opened = aes_gcm::open(key, iv, *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(to_hex(*opened), c.plaintext);
    // open_into needs a buffer of exactly the plaintext's size: the 80 sealed bytes of test case
    // 15 less the 16-byte tag give 64. The 0xAA filling keeps an unwritten buffer from passing as
    // an all-zero plaintext.
    std::vector<std::uint8_t> into(sealed->size() - aes_gcm::kTagSize, 0xAA);
    ASSERT_TRUE(aes_gcm::open_into(key, iv, *sealed, into));
    EXPECT_EQ(to_hex(into), c.plaintext);
  }
}

TEST(AesGcm, RefusesAlteredShortOrWronglyKeyedInput) {
  // The braces set only the first byte and the rest are zero, so the two keys differ in a single
  // byte.
  const std::array<std::uint8_t, 32> key{1};
  const std::array<std::uint8_t, 32> other_key{2};
  const std::array<std::uint8_t, 12> iv{3};
  const std::vector<std::uint8_t> plaintext(40, 7);
  const auto sealed = aes_gcm::seal(key, iv, plaintext).value();
  // 40 bytes of plaintext seal to 56, so offsets 0 and 39 are the ends of the ciphertext, and 40
  // and 55 the ends of the tag.
  for (std::size_t at : {std::size_t{0}, std::size_t{39}, std::size_t{40}, sealed.size() - 1}) {
    SCOPED_TRACE(at);
    auto altered = sealed;
    altered[at] ^= 0x01;
    const auto opened = aes_gcm::open(key, iv, altered);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, CryptoError::Kind::kInvalidInput);
  }
  EXPECT_FALSE(aes_gcm::open(other_key, iv, sealed));
  // 15 bytes cannot even hold the 16-byte tag.
  EXPECT_FALSE(aes_gcm::open(key, iv, std::span(sealed).first(15)));

  // Into a buffer: a failed tag leaves none of the decrypted bytes there, and
  // a buffer of any other size than the plaintext's is refused untouched.
  auto altered = sealed;
  altered[5] ^= 0x01;
  // The 0xAA filling tells the two kinds of failure apart: zeros afterwards mean the buffer was
  // cleared, 0xAA that it was never written.
  std::vector<std::uint8_t> into(plaintext.size(), 0xAA);
  EXPECT_FALSE(aes_gcm::open_into(key, iv, altered, into));
  EXPECT_EQ(into, std::vector<std::uint8_t>(plaintext.size(), 0));
  for (std::size_t size : {plaintext.size() - 1, plaintext.size() + 1}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> wrong(size, 0xAA);
    const auto refused = aes_gcm::open_into(key, iv, sealed, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, CryptoError::Kind::kInvalidInput);
    EXPECT_EQ(wrong, std::vector<std::uint8_t>(size, 0xAA));
  }
  // An input shorter than its tag has no plaintext size to match, and 15 - 16 in unsigned
  // arithmetic would wrap to a huge one, so even an empty buffer must be refused.
  EXPECT_FALSE(aes_gcm::open_into(key, iv, std::span(sealed).first(15), std::span<std::uint8_t>()));
}

TEST(Argon2id, DerivesRepeatablyAndBySalt) {
  // The salts differ in their first byte only, and the password is the same throughout, so a
  // difference between a and c can come from the salt alone.
  std::array<std::uint8_t, 16> salt{};
  std::array<std::uint8_t, 16> other_salt{1};
  std::array<std::uint8_t, 32> a{}, b{}, c{};
  ASSERT_TRUE(argon2id(a, "correct horse", salt));
  ASSERT_TRUE(argon2id(b, "correct horse", salt));
  ASSERT_TRUE(argon2id(c, "correct horse", other_salt));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Wiping comes last because it destroys the derived key that both comparisons need.
  wipe(a);
  EXPECT_EQ(a, (std::array<std::uint8_t, 32>{}));
}

}  // namespace
}  // namespace platform::crypto
