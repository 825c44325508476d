/*
 * Checks SHA-256 against known digests, then checks that hashing in two pieces agrees with the
 * one-shot function and that a finished hasher stays finished. A hasher goes through create,
 * update and finish, each of which can fail. Digests are compared as hex, so the hex conversion
 * gets its own test in both directions.
 */
#include "platform/crypto/sha256.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/hex.hpp"

namespace platform::crypto {
namespace {

std::string hex_of(std::string_view message) {
  auto digest = sha256(message);
  EXPECT_TRUE(digest.has_value());
  // A failed hash is already recorded above; the empty string then fails the caller's comparison
  // too, without reading a digest that is not there.
  return digest ? to_hex(*digest) : std::string();
}

TEST(Sha256, PublishedVectors) {
  const struct {
    std::string_view name;
    // This field owns its text because the million letters come from a temporary, which a view
    // would outlive.
    std::string message;
    std::string_view digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1'000'000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"embedded zero bytes", std::string("a\0b", 3),
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_of(c.message), c.digest);
  }
}

TEST(Sha256, PiecesGiveTheSameDigestAtEverySplit) {
  const std::string message = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq and some more bytes";
  const std::string whole = hex_of(message);
  // Both ends are included, so one update is empty at split 0 and at split 76. The message is
  // longer than SHA-256's 64-byte block, so splits fall before, on and after the block's end.
  for (std::size_t split = 0; split <= message.size(); ++split) {
    auto hasher = Sha256::create();
    ASSERT_TRUE(hasher);
    ASSERT_TRUE(hasher->update(std::string_view(message).substr(0, split)));
    ASSERT_TRUE(hasher->update(std::string_view(message).substr(split)));
    auto digest = hasher->finish();
    ASSERT_TRUE(digest);
    EXPECT_EQ(to_hex(*digest), whole) << "split at " << split;
  }
}

TEST(Sha256, SpentHasherRefusesFurtherUse) {
  auto hasher = Sha256::create();
  ASSERT_TRUE(hasher);
  ASSERT_TRUE(hasher->finish());
  // finish uses the hasher up: later calls return an error, and another message needs a new
  // hasher.
  EXPECT_FALSE(hasher->update("x"));
  EXPECT_FALSE(hasher->finish());
}

TEST(Hex, RoundTripsAndRefusesMalformedText) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x01, 0x7f, 0x80, 0xab, 0xff};
  EXPECT_EQ(to_hex(bytes), "00017f80abff");
  EXPECT_EQ(to_hex({}), "");
  // Reading takes either case while writing gives lower case, so bytes survive the round trip but
  // the spelling of the text may not.
  auto back = from_hex("00017F80abFF");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);

  const struct {
    std::string_view name;
    std::string_view text;
    // Offsets count characters from zero, so the "g" of "0g" is at 1.
    std::string_view message;
  } bad[] = {
      {"odd length", "abc", "Invalid crypto input: hex text of odd length"},
      {"non-digit", "0g", "Invalid crypto input: not a hex digit at offset 1"},
      {"space", " 0", "Invalid crypto input: not a hex digit at offset 0"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    auto result = from_hex(c.text);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, CryptoError::Kind::kInvalidInput);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

}  // namespace
}  // namespace platform::crypto
