// The Secret Service backend against a real gnome-keyring-daemon. Run through
// run_in_keyring.sh, which gives this process a private session bus with an
// unlocked login keyring.

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>
#include <platform/process/process.hpp>
#include <testing_support/temp_dir.hpp>

#include "brenvik_auth/secret_service_vault.hpp"
#include "brenvik_auth/storage.hpp"

namespace brenvik_auth {
namespace {

using secret_service_vault::SecretServiceBackend;
namespace async = platform::async;

constexpr const char* kService = "ostrel.vovi.keyring-tests";

// Each test gets an item of its own by using its name as the account, so leftovers of one test do
// not show in another. The backend is the code under test, while items() counts through a separate
// program and so does not rely on the backend's own view.
class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping returns from SetUp at once and the test body does not run, so a plain run without a
    // session bus reports skips, not failures.
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) GTEST_SKIP() << "run through run_in_keyring.sh";
    account_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Each call makes a new backend for the same item. An empty account stands for the test's own
  // name, so this helper cannot pass on an empty one.
  std::shared_ptr<SecretServiceBackend> backend(std::string account = {}) const {
    return SecretServiceBackend::for_user_default(kService, account.empty() ? account_ : account);
  }

  // How many items the keyring holds for (service, account), as secret-tool sees them.
  static int items(const std::string& service, const std::string& account) {
    platform::process::Command command{"secret-tool", {"search", "--all", "service", service, "account", account}};
    command.stderr_mode = platform::process::Stdio::kPipe;
    auto child = platform::process::Child::spawn(command);
    // Not 0, or a machine without secret-tool would seem to have an empty keyring.
    if (!child) return -1;
    auto err = child->take_stderr()->read_to_end(1 << 20, async::CancellationToken::none());
    auto out = child->take_stdout()->read_to_end(1 << 20, async::CancellationToken::none());
    (void)child->wait(async::CancellationToken::none());
    // One "[path]" line per item, on standard output or error depending on the version.
    const std::string text = "\n" + (out ? *out : "") + "\n" + (err ? *err : "");
    int count = 0;
    // The line feed put before each output lets a `[` on its very first line match too, so two
    // items give 2. A secret with a line starting with `[` would also be counted, so tests that
    // count items should not store one.
    for (std::size_t at = text.find("\n["); at != std::string::npos; at = text.find("\n[", at + 1)) ++count;
    return count;
  }

  std::string account_;
};

TEST_F(SecretServiceTest, StoresLoadsReplacesAndDeletesTheBytesOfOneItem) {
  auto vault = backend();
  ASSERT_NE(vault, nullptr);
  auto fresh = vault->load();
  ASSERT_TRUE(fresh.has_value()) << fresh.error().detail();
  // A missing item is a successful load without a value; errors are kept for a keyring that cannot
  // be used.
  EXPECT_EQ(*fresh, std::nullopt);

  // The explicit length keeps the zero byte, the sixth of the ten; measuring the secret with
  // strlen anywhere on the way would bring back only five.
  const std::string ten("{\"a\":\0\"b\"}", 10);  // bytes, not a C string
  ASSERT_TRUE(vault->save(ten).has_value());
  auto loaded = vault->load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().detail();
  EXPECT_EQ(*loaded, ten);

  ASSERT_TRUE(vault->save("{\"b\":2}").has_value());
  EXPECT_EQ(*vault->load(), "{\"b\":2}");
  // The second save must replace the item. A load alone could not show a stale duplicate left
  // beside it.
  EXPECT_EQ(items(kService, account_), 1);

  ASSERT_TRUE(vault->delete_secret().has_value());
  EXPECT_EQ(*vault->load(), std::nullopt);
  EXPECT_EQ(items(kService, account_), 0);
  EXPECT_TRUE(vault->delete_secret().has_value()) << "deleting a missing item succeeds";
}

TEST_F(SecretServiceTest, RefusesEmptyAndOversizedSecretsAndKeepsTheItem) {
  auto vault = backend();
  // The limit is inclusive: 65536 bytes are stored, while 65537 and 0 are refused.
  const std::string largest(65536, 'x');
  ASSERT_TRUE(vault->save(largest).has_value());
  EXPECT_EQ(*vault->load(), largest);

  for (const std::string& refused : {std::string(), std::string(65537, 'y')}) {
    SCOPED_TRACE(refused.size());
    auto saved = vault->save(refused);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AuthError::Kind::Unavailable);
    // A refused save must leave the earlier item whole, so the size has to be checked before
    // anything is replaced.
    EXPECT_EQ(*vault->load(), largest);
  }
  ASSERT_TRUE(vault->delete_secret().has_value());
}

TEST_F(SecretServiceTest, NamesAreUsedUntrimmedAndItemsAreApart) {
  auto plain = backend("apart");
  auto spaced = backend("  apart");
  // Here the spaces are in the service and the account is plain. If the service were trimmed, this
  // backend would find the item saved by the first one.
  auto other = SecretServiceBackend::for_user_default(std::string("  ") + kService, "apart");
  ASSERT_NE(spaced, nullptr);
  ASSERT_TRUE(plain->save("plain").has_value());
  ASSERT_TRUE(spaced->save("spaced").has_value());
  EXPECT_EQ(*plain->load(), "plain");
  EXPECT_EQ(*spaced->load(), "spaced");
  EXPECT_EQ(*other->load(), std::nullopt);
  EXPECT_TRUE(plain->delete_secret().has_value());
  // Deleting `apart` must not match `  apart` as well. These accounts are fixed names, so the test
  // removes both items itself.
  EXPECT_EQ(*spaced->load(), "spaced");
  EXPECT_TRUE(spaced->delete_secret().has_value());
}

TEST_F(SecretServiceTest, OneBackendServesManyThreadsAtOnce) {
  auto vault = backend();
  ASSERT_TRUE(vault->save("shared").has_value());
  std::vector<std::thread> threads;
  // Sized before the threads start and with one slot for each, so no two threads write the same
  // element; the counts are read only after the joins.
  std::vector<int> good(6, 0);
  for (std::size_t t = 0; t < good.size(); ++t) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // outlives them through the joins below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto got = vault->load();
        if (got && *got == std::optional<std::string>("shared")) ++good[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int g : good) EXPECT_EQ(g, 5);
  ASSERT_TRUE(vault->delete_secret().has_value());
}

TEST_F(SecretServiceTest, CredentialStoreKeepsItsDocumentInTheKeyringAndLogsNoSecret) {
  testing_support::TempDir profile("ov-keyring-store-");
  async::Runtime runtime;
  // Opened at the trace level and before the store exists, so even the most detailed records of
  // its creation and calls are looked at.
  platform::log::Capture capture(platform::log::Level::kTrace);
  auto store = storage::AuthStorage::with_secret_backend(profile / "coordination/credentials", backend(),
                                                         runtime.handle());
  // This key and the cookie below both contain `keyring-secret`, so one search of the log covers
  // the two.
  const std::string key = "sk-keyring-secret-0123456789";
  const std::string cookie = "cookie-keyring-secret-abcdef";

  ASSERT_TRUE(store.set("conn:openai:https://api.example", storage::ApiKey{key}).get().has_value());
  // The three fields left empty are absent from the stored text below, not written as null.
  ASSERT_TRUE(store.set("account", storage::AccountSession{"https://app.example", cookie, {}, {}, {}}).get());
  auto all = store.all().get();
  ASSERT_TRUE(all.has_value()) << all.error().detail();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("conn:openai:https://api.example"), storage::AuthInfo(storage::ApiKey{key}));
  // Compact, keys in byte order at every level.
  EXPECT_EQ(*backend()->load(), R"({"account":{"cookie":")" + cookie +
                                    R"(","origin":"https://app.example","type":"session"},)"
                                    R"("conn:openai:https://api.example":{"key":")" + key + R"(","type":"api"}})");

  ASSERT_TRUE(store.remove("account").get().has_value());
  ASSERT_TRUE(store.remove("conn:openai:https://api.example").get().has_value());
  // This differs from file mode, where removing the last record leaves a file holding `{}`.
  EXPECT_EQ(*backend()->load(), std::nullopt) << "removing the last record deletes the item";
  EXPECT_EQ(items(kService, account_), 0);

  // Checked last, so the records of saving, loading and removing are all included.
  for (const auto& record : capture.records()) {
    EXPECT_THAT(record.formatted(), ::testing::Not(::testing::HasSubstr("keyring-secret")));
  }
}

}  // namespace
}  // namespace brenvik_auth
