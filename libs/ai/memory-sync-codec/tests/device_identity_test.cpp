/*
 * Tests that an identity is fully determined by its seed, using the RFC 8032 vectors and freshly
 * generated identities, and that wiping removes the seed alone. The two hex helpers convert
 * between the vectors' text and byte arrays.
 */
#include "memory_sync_codec/device_identity.hpp"

#include <gtest/gtest.h>

#include <string>


namespace memory_sync_codec {
namespace {

// Expects at least 64 hex digits and reads two per byte, so "9d" becomes 157.
DeviceIdentity::Bytes bytes_of(std::string_view hex) {
  DeviceIdentity::Bytes out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i * 2, 2)), nullptr, 16));
  }
  return out;
}

// Writes the high half of each byte first and in lower case, so the result can be compared
// directly with the vectors.
std::string hex_of(const DeviceIdentity::Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
  return out;
}

TEST(DeviceIdentity, SeedsGiveTheirRfc8032PublicKeys) {
  struct Case {
    std::string_view name, seed, public_key;
  } cases[] = {
      {"test 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"},
      {"test 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c"},
      {"test 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DeviceIdentity identity = DeviceIdentity::from_secret(bytes_of(c.seed));
    EXPECT_EQ(hex_of(identity.public_key()), c.public_key);
    EXPECT_EQ(hex_of(identity.secret()), c.seed);
  }
}

TEST(DeviceIdentity, GeneratedIdentitiesDifferAndRebuildFromTheirSeed) {
  const DeviceIdentity a = DeviceIdentity::generate();
  const DeviceIdentity b = DeviceIdentity::generate();
  EXPECT_NE(a.secret(), b.secret());
  // Storing the seed is therefore enough to restore the identity.
  EXPECT_EQ(DeviceIdentity::from_secret(a.secret()).public_key(), a.public_key());
}

TEST(DeviceIdentity, WipeClearsTheSeedAndKeepsThePublicKey) {
  DeviceIdentity identity = DeviceIdentity::generate();
  // `auto` makes a copy here. A reference would point into `identity`, and the last check would
  // compare the key with itself.
  const auto public_key = identity.public_key();
  identity.wipe();
  EXPECT_EQ(identity.secret(), DeviceIdentity::Bytes{});
  EXPECT_EQ(identity.public_key(), public_key);
}

}  // namespace
}  // namespace memory_sync_codec
