/*
 * Checks how a device's key seed is kept in the profile's `device_key` document and rebuilt from
 * it later. Most expectations go through identity_by, so that the one-call, two-step and blocking
 * entry points are held to the same results. What comes back is compared with stored_seed, which
 * parses the document on its own instead of asking the code under test. Cases that must not
 * influence each other get a new AccessFixture, because a document left behind would decide the
 * next outcome.
 */
#include "ostrel_vovi/memory_sync/device_identity.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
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
  // A missing document and one of another shape both give nullopt, so comparing the result
  // straight with a secret() also fails when nothing usable was stored.
  auto text = f.read_doc("device_key");
  if (!text) return std::nullopt;
  auto parsed = platform::json::parse(*text);
  if (!parsed || !parsed->is_array() || parsed->array().size() != 32) return std::nullopt;
  memory_sync_codec::DeviceIdentity::Bytes seed{};
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(*parsed->array()[i].as_u64());
  return seed;
}

// `device_identity` in one call, started and finished in two, or on the
// calling thread.
enum class Form { kOneCall, kTwoSteps, kOnThisThread };
// The racing test indexes this array by i % 3, so its six callers use each form twice.
constexpr Form kForms[] = {Form::kOneCall, Form::kTwoSteps, Form::kOnThisThread};

std::string name_of(Form form) {
  switch (form) {
    case Form::kOneCall:
      return "one call";
    case Form::kTwoSteps:
      return "two steps";
    case Form::kOnThisThread:
      return "on this thread";
  }
  return "";
}

// The two-step form does nothing between start and finish; StartingWritesNothing looks at the
// first half alone.
tl::expected<memory_sync_codec::DeviceIdentity, std::string> identity_by(Form form, const AccessFixture& f) {
  switch (form) {
    case Form::kOneCall:
      return device_identity(f.profile, Token::none());
    case Form::kTwoSteps:
      return finish_device_identity(start_device_identity(f.profile, Token::none()), f.profile, Token::none());
    case Form::kOnThisThread:
      return device_identity_blocking(f.profile, Token::none());
  }
  return tl::unexpected(std::string("no form"));
}

TEST(DeviceIdentity, FirstUseSavesTheSeedAndLaterUsesRebuildIt) {
  for (const Form form : kForms) {
    SCOPED_TRACE(name_of(form));
    AccessFixture f;
    auto first = identity_by(form, f);
    ASSERT_TRUE(first) << first.error();
    const auto text = f.read_doc("device_key");
    ASSERT_TRUE(text);
    EXPECT_THAT(*text, testing::StartsWith("[\n  "));
    // The opening bracket and the 32 numbers each end in a newline, 1 + 32 = 33, and the closing
    // bracket has none after it.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 33);
    EXPECT_EQ(stored_seed(f), first->secret());
    auto second = identity_by(form, f);
    // The seed is in the document by now, so this call has to rebuild the same key pair and not
    // make another.
    ASSERT_TRUE(second);
    EXPECT_EQ(second->public_key(), first->public_key());
  }
}

TEST(DeviceIdentity, StartingWritesNothing) {
  AccessFixture f;
  auto started = start_device_identity(f.profile, Token::none()).get(Token::none());
  // Three layers are peeled off here: the wait, the started step with its own error, and the value
  // inside, which is empty in a profile without a document.
  ASSERT_TRUE(started);
  ASSERT_TRUE(*started) << started->error();
  EXPECT_FALSE(**started);
  EXPECT_FALSE(f.has_doc("device_key"));
}

// A list of the wrong length is replaced, while a text that cannot be read as a list of bytes is
// an error. "[-1]" has both defects and gives the error, so a bad element counts before the length
// does.
TEST(DeviceIdentity, DocumentsOfOtherShapes) {
  std::string thirty_one = "[";
  for (int i = 0; i < 31; ++i) thirty_one += std::string(i ? "," : "") + "7";
  thirty_one += "]";
  // 256 followed by 31 ones has the right length of 32, so only the range of a byte can refuse it.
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
  for (const Form form : kForms) {
    for (const Case& c : cases) {
      SCOPED_TRACE(name_of(form) + ": " + std::string(c.name));
      AccessFixture f;
      f.write_doc("device_key", c.text);
      auto got = identity_by(form, f);
      if (c.error.empty()) {
        ASSERT_TRUE(got) << got.error();
        // stored_seed needs 32 entries to give a value, so this also proves that the old text was
        // replaced.
        EXPECT_EQ(stored_seed(f), got->secret());
      } else {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), c.error);
        // A refused document has to stay as it was, character for character.
        EXPECT_EQ(f.read_doc("device_key"), c.text);
      }
    }
  }
}

// All steps share one fixture on purpose: a result remembered from an earlier call would show up
// as the wrong key in a later step.
TEST(DeviceIdentity, EachCallUsesTheSeedStoredAtThatCall) {
  auto seed_text = [](std::uint8_t first) {
    std::string text = "[" + std::to_string(first);
    for (int i = 1; i < 32; ++i) text += "," + std::to_string(i);
    return text + "]";
  };
  AccessFixture f;
  const struct {
    std::string_view name;
    std::optional<std::string> text;  // none: the document is removed
  } steps[] = {
      {"seed A", seed_text(200)},
      {"seed B", seed_text(201)},
      {"seed A again", seed_text(200)},
      {"removed", std::nullopt},
      {"seed B again", seed_text(201)},
  };
  std::vector<memory_sync_codec::DeviceIdentity::Bytes> seen;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.text) {
      f.write_doc("device_key", *step.text);
    } else {
      std::filesystem::remove(f.doc("device_key"));
    }
    auto got = device_identity(f.profile, Token::none());
    ASSERT_TRUE(got) << got.error();
    const auto seed = stored_seed(f);
    ASSERT_TRUE(seed);
    EXPECT_EQ(got->secret(), *seed);
    EXPECT_EQ(got->public_key(), memory_sync_codec::DeviceIdentity::from_secret(*seed).public_key());
    seen.push_back(got->public_key());
  }
  // The indexes follow the steps: 0 and 2 are seed A, 1 and 4 are seed B, and 3 is the identity
  // made after the removal.
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_EQ(seen[1], seen[4]);
  EXPECT_NE(seen[3], seen[0]);
  EXPECT_NE(seen[3], seen[1]);
}

TEST(DeviceIdentity, CallersRacingOnFirstUseGetTheStoredIdentity) {
  AccessFixture f;
  // Sized before the threads start and written one slot per thread, so the vector never moves and
  // needs no lock. A failed call leaves its slot empty, which the comparison at the end reports.
  std::vector<std::optional<memory_sync_codec::DeviceIdentity::Bytes>> keys(6);
  std::vector<std::thread> threads;
  // Every form takes part: the pooled ones and the one on its own thread meet
  // at the same lease.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    threads.emplace_back([&, i] {
      auto got = identity_by(kForms[i % std::size(kForms)], f);
      if (got) keys[i] = got->public_key();
    });
  }
  for (auto& t : threads) t.join();
  const auto seed = stored_seed(f);
  ASSERT_TRUE(seed);
  const auto stored = memory_sync_codec::DeviceIdentity::from_secret(*seed).public_key();
  // Comparing with the stored key, and not only among the callers, also catches six callers that
  // agree on a key nobody saved.
  for (const auto& key : keys) EXPECT_EQ(key, stored);
}

}  // namespace
}  // namespace ostrel_vovi::memory_sync
