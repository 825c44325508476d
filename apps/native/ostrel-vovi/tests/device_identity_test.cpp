#include "ostrel_vovi/memory_sync/device_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <platform/json/parse.hpp>

#include "access_fixture.hpp"

namespace ostrel_vovi::memory_sync {
namespace {

using access_testing::AccessFixture;
using access_testing::Token;

// The seed the document holds, when it is a list of 32 bytes.
std::optional<memory_sync_codec::DeviceIdentity::Bytes> stored_seed(const AccessFixture& f) {
  auto text = f.read_doc("device_key");
  if (!text) return std::nullopt;
  auto parsed = platform::json::parse(*text);
  if (!parsed || !parsed->is_array() || parsed->array().size() != 32) return std::nullopt;
  memory_sync_codec::DeviceIdentity::Bytes seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(*parsed->array()[i].as_u64());
  return seed;
}

TEST(DeviceIdentity, FirstUseSavesTheSeedAndLaterUsesRebuildIt) {
  AccessFixture f;
  auto first = device_identity(f.profile, Token::none());
  ASSERT_TRUE(first) << first.error();
  const auto text = f.read_doc("device_key");
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::StartsWith("[\n  "));
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 33);
  EXPECT_EQ(stored_seed(f), first->secret());
  auto second = device_identity(f.profile, Token::none());
  ASSERT_TRUE(second);
  EXPECT_EQ(second->public_key(), first->public_key());
}

TEST(DeviceIdentity, DocumentsOfOtherShapes) {
  std::string thirty_one = "[";
  for (int i = 0; i < 31; ++i) thirty_one += std::string(i ? "," : "") + "7";
  thirty_one += "]";
  std::string with_256 = "[256";
  for (int i = 1; i < 32; ++i) with_256 += ",1";
  with_256 += "]";
  struct Case {
    std::string_view name;
    std::string text;
    std::string error;  // empty: a new identity replaces the document
  } cases[] = {
      {"31 numbers", thirty_one, ""},
      {"empty list", "[]", ""},
      {"an object", R"({"seed":[1,2]})", std::string(kDeviceKeyUnreadable)},
      {"null", "null", std::string(kDeviceKeyUnreadable)},
      {"a byte over 255", with_256, std::string(kDeviceKeyUnreadable)},
      {"a negative number", "[-1]", std::string(kDeviceKeyUnreadable)},
      {"not JSON", "[1,", std::string(kDeviceKeyUnreadable)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AccessFixture f;
    f.write_doc("device_key", c.text);
    auto got = device_identity(f.profile, Token::none());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(stored_seed(f), got->secret());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
      EXPECT_EQ(f.read_doc("device_key"), c.text);
    }
  }
}

TEST(DeviceIdentity, CallersRacingOnFirstUseGetTheStoredIdentity) {
  AccessFixture f;
  std::vector<std::optional<memory_sync_codec::DeviceIdentity::Bytes>> keys(6);
  std::vector<std::thread> threads;
  for (auto& key : keys) {
    threads.emplace_back([&] {
      auto got = device_identity(f.profile, Token::none());
      if (got) key = got->public_key();
    });
  }
  for (auto& t : threads) t.join();
  const auto seed = stored_seed(f);
  ASSERT_TRUE(seed);
  const auto stored = memory_sync_codec::DeviceIdentity::from_secret(*seed).public_key();
  for (const auto& key : keys) EXPECT_EQ(key, stored);
}

}  // namespace
}  // namespace ostrel_vovi::memory_sync
