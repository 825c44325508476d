// Signing in on a fresh profile: the card, its messages for a malformed
// e-mail and a wrong code, the frame after the right code, and the one access
// key the account then holds under this device's name.
#include <algorithm>
#include <cctype>
#include <cstdio>

#include <platform/crypto/ed25519.hpp>
#include <platform/json/parse.hpp>

#include "journey.hpp"

namespace ostrel_vovi::journeys {
namespace signin_journey {

// The name this device gives its access keys, from the device key the
// program saved in the profile: the product name, a middle dot and the first
// four bytes of the device's public key in hexadecimal.
std::optional<std::string> device_key_name(const fs::path& profile) {
  const auto text = testing_support::read_file(profile / "access" / "device_key.json");
  if (!text) return std::nullopt;
  auto parsed = platform::json::parse(*text);
  if (!parsed || !parsed->is_array() || parsed->array().size() != 32) return std::nullopt;
  platform::crypto::ed25519::Seed seed{};
  for (std::size_t i = 0; i < seed.size(); ++i) {
    const auto byte = parsed->array()[i].as_i64();
    if (!byte) return std::nullopt;
    seed[i] = static_cast<std::uint8_t>(*byte);
  }
  const auto key = platform::crypto::ed25519::public_key_of(seed);
  char hex[9];
  std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x", key[0], key[1], key[2], key[3]);
  return "Ostrel Vovi \u00b7 " + std::string(hex);
}

const std::string kError = ".login-error[role=alert]";

TEST_F(Journey, SignInOnAFreshProfile) {
  // Another device's key on the account, which this sign-in leaves alone.
  const std::string other_device = account.add_api_key("Ostrel Vovi \u00b7 0badc0de");
  Program& app = start();
  ASSERT_NO_FATAL_FAILURE();
  EXPECT_TRUE(app.has_text(".login-title", "Sign in to Ostrel Vovi"));
  // The card covers the window: no chat is listed behind it.
  EXPECT_PAGE(app, "const s=document.querySelector('.login-screen');return !!s && "
                   "getComputedStyle(s).position==='fixed' && !!s.querySelector('#login-email') && "
                   "!document.querySelector('.chat-row')");

  // A malformed address is refused on the card; nothing reaches the service.
  ASSERT_TRUE(app.type("#login-email", "someone.example.com"));
  ASSERT_TRUE(app.click("#login-email-send"));
  EXPECT_TRUE(app.has_text(kError, "Enter a valid email address"));
  EXPECT_TRUE(account.requests_to(Endpoint::kOtpGenerate).empty());

  // Spaces around the address go neither into the request nor, as the
  // e-mail field itself drops them, into the code step's label.
  ASSERT_TRUE(app.fill("#login-email", "  user@example.com "));
  ASSERT_TRUE(app.click("#login-email-send"));
  EXPECT_TRUE(app.has_text("label[for=login-code]", "Enter the code sent to user@example.com"));
  EXPECT_PAGE(app, "return !document.querySelector('.login-error')");
  ASSERT_EQ(account.requests_to(Endpoint::kOtpGenerate).size(), 1u);
  EXPECT_NE(account.requests_to(Endpoint::kOtpGenerate)[0].body.find(R"("email":"user@example.com")"),
            std::string::npos);

  // A wrong code, typed in lower case with spaces: its message, and the code
  // stays in the field for correcting.
  ASSERT_TRUE(app.type("#login-code", " a1b2c4 "));
  ASSERT_TRUE(app.click("#login-code-verify"));
  EXPECT_TRUE(app.has_text(kError, "That code is incorrect or expired. Try again."));
  EXPECT_PAGE(app, "return document.getElementById('login-code').value.trim().toUpperCase() === 'A1B2C4' && "
                   "!document.getElementById('login-code-verify').disabled");
  ASSERT_EQ(account.requests_to(Endpoint::kOtpVerify).size(), 1u);
  EXPECT_NE(account.requests_to(Endpoint::kOtpVerify)[0].body.find(R"("token":"A1B2C4")"), std::string::npos);

  // The attempt gave the device its key: an earlier key of this device, and
  // one whose name differs only in case, are on the account now.
  const auto name = device_key_name(app.profile());
  ASSERT_TRUE(name.has_value()) << "no device key in the profile after a verification";
  const std::string earlier = account.add_api_key(*name);
  std::string shouted = *name;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string other_case = account.add_api_key(shouted);

  ASSERT_TRUE(app.fill("#login-code", "A1B2C3"));
  ASSERT_TRUE(app.click("#login-code-verify"));
  EXPECT_PAGE(app, "return !document.querySelector('.login-screen') && !!document.getElementById('message-input') "
                   "&& !!document.getElementById('conversation-sidebar')");

  // Exactly one key has this device's name, and it is the one just minted:
  // the earlier one is gone, the program uses the new one, the others stay.
  std::vector<testing_support::account_service::ApiKey> named;
  std::vector<std::string> ids;
  for (const auto& key : account.api_keys()) {
    ids.push_back(key.id);
    if (key.name == *name) named.push_back(key);
  }
  ASSERT_EQ(named.size(), 1u);
  EXPECT_NE(named[0].id, earlier);
  EXPECT_NE(std::find(ids.begin(), ids.end(), other_device), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), other_case), ids.end());
  const auto models = account.requests_to(Endpoint::kModels);
  ASSERT_FALSE(models.empty());
  EXPECT_EQ(models.back().header("Authorization"), "Bearer " + named[0].secret);
  stop(app);
}

}  // namespace signin_journey
}  // namespace ostrel_vovi::journeys
