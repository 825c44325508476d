// Connecting over the Secret Service backend of a real keyring daemon.
#include <gtest/gtest.h>

#include <string>

#include <brenvik_auth/secret_service_vault.hpp>
#include <platform/async/runtime.hpp>
#include <testing_support/account_service/account_service.hpp>
#include <testing_support/temp_dir.hpp>

#include "../access_fixture.hpp"
#include "ostrel_vovi/native_access/access_profile.hpp"
#include "ostrel_vovi/native_access/profile.hpp"

namespace ostrel_vovi::native_access {
namespace {

// The key is saved through one AccessProfile and read through another, so the second read can't
// come from the first object's memory. Both use the same folder and the same keyring account, and
// the second also signs out, after which reading the key gives kNoActive.
TEST(AccessProfileKeyring, AConnectedKeyIsReadBackFromTheKeyring) {
  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  testing_support::account_service::AccountService service;
  service.require_key("ov_keyring");
  // The process id in the account name keeps this run's keyring entry apart from those of other
  // processes using the same daemon.
  const std::string account = "vovi_keyring_" + std::to_string(::getpid());
  // Each call builds a new backend and a new profile. EXPECT records a failure and goes on, so the
  // lambda returns null itself and the caller's ASSERT_TRUE stops the test.
  auto open = [&]() -> std::shared_ptr<AccessProfile> {
    auto backend = brenvik_auth::secret_service_vault::SecretServiceBackend::for_user_default(
        std::string(profile::kCredentialService), account);
    EXPECT_TRUE(backend);
    if (!backend) return nullptr;
    auto opened = AccessProfile::with_native_backend(dir.path(), std::move(backend), runtime.handle(),
                                                     access_testing::settings_for(service));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error());
    return opened ? *opened : nullptr;
  };
  auto first = open();
  ASSERT_TRUE(first);
  // The spaces stand for a sloppy paste: the account service is told to require "ov_keyring", and
  // the key read back below has no spaces.
  auto made = first->connect_ostrel(" ov_keyring ", platform::async::CancellationToken::none());
  ASSERT_TRUE(made) << made.error();
  // The file vault keeps its key at this path, as the next test shows, so its absence means that
  // the keyring backend was used.
  EXPECT_FALSE(std::filesystem::exists(dir / "coordination" / "vault.key"));

  auto second = open();
  ASSERT_TRUE(second);
  auto key = second->active_key(platform::async::CancellationToken::none());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(*key, "ov_keyring");
  ASSERT_TRUE(second->sign_out(platform::async::CancellationToken::none()));
  EXPECT_EQ(second->active_key(platform::async::CancellationToken::none()).error(), text::kNoActive);
}

// OSTREL_VOVI_DEV_VAULT chooses the backend by being set, not by its value: unset gives the
// keyring, and set to an empty text gives the file vault. The presence of vault.key tells the two
// apart.
TEST(AccessProfileKeyring, TheConnectorOpensTheAccessProfileOverTheSelectedBackend) {
  testing_support::TempDir dir;
  platform::async::Runtime runtime;
  testing_support::account_service::AccountService service;
  auto connector = profile::ProfileConnector::empty();
  connect_openers(connector, runtime.handle(), access_testing::settings_for(service));
  ::unsetenv("OSTREL_VOVI_DEV_VAULT");
  auto opened = profile::open(dir.path(), connector, runtime.handle(), platform::async::CancellationToken::none());
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_TRUE(opened->access);
  EXPECT_EQ(opened->access->settings().hosted_endpoint, service.api_base());
  auto made = opened->access->connect_ostrel("ov_key", platform::async::CancellationToken::none());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*opened->access->active_key(platform::async::CancellationToken::none()), "ov_key");
  EXPECT_FALSE(std::filesystem::exists(dir / "coordination" / "vault.key"));

  ::setenv("OSTREL_VOVI_DEV_VAULT", "", 1);
  // A folder of its own, so the vault.key found at the end can come from this opening alone.
  testing_support::TempDir vault_dir;
  auto vaulted = profile::open(vault_dir.path(), connector, runtime.handle(), platform::async::CancellationToken::none());
  ::unsetenv("OSTREL_VOVI_DEV_VAULT");
  ASSERT_TRUE(vaulted) << vaulted.error();
  ASSERT_TRUE(vaulted->access);
  ASSERT_TRUE(vaulted->access->connect_ostrel("ov_key", platform::async::CancellationToken::none()));
  EXPECT_TRUE(std::filesystem::exists(vault_dir / "coordination" / "vault.key"));
}

}  // namespace
}  // namespace ostrel_vovi::native_access
