/*
 * Exercises the secret backend that keeps a profile's secrets in one file,
 * `coordination/vault.key`: alone, with its writer killed, and beneath the credential store. The
 * fixture gives each of its tests a temporary profile, and its helpers look at the file directly,
 * so what the backend reports is checked against what is on disk. A separate test covers the
 * environment variable that selects this backend.
 */
#include "ostrel_vovi/native_access/file_vault.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brenvik_auth/storage.hpp>
#include <platform/async/runtime.hpp>
#include <platform/log/log.hpp>
#include <platform/process/process.hpp>
#include <testing_support/temp_dir.hpp>

namespace ostrel_vovi::native_access::file_vault {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using brenvik_auth::AuthError;

// lstat describes a symbolic link itself and not its target. The mask drops the file type but
// keeps the setuid, setgid and sticky bits, so a comparison with 0600 notices those too. A failed
// call gives 0, which no test here expects.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void write_file(const fs::path& path, std::string_view bytes, mode_t mode) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  // A fatal assertion in a helper only returns from the helper; the failure is recorded and the
  // calling test goes on.
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  // The mode is set after writing, because fopen creates a file subject to the umask and leaves
  // the mode of an existing one alone.
  std::fclose(f);
  ::chmod(path.c_str(), mode);
}

class FileVaultTest : public ::testing::Test {
 protected:
  fs::path vault_file() const { return profile_ / "coordination" / "vault.key"; }
  std::optional<std::string> on_disk() const { return testing_support::read_file(vault_file()); }

  testing_support::TempDir temp_{"ostrel-vault-"};
  // Links in the temporary directory's own path are resolved here, so the only link a test meets
  // is one it makes. The three members must stay in this order, since each initializer reads the
  // one before.
  fs::path profile_ = fs::canonical(temp_.path());
  std::shared_ptr<FileSecretBackend> vault_ = FileSecretBackend::for_profile(profile_);
};

TEST_F(FileVaultTest, SavesTheExactBytesOwnerOnlyAndLoadsAndDeletesThem) {
  EXPECT_EQ(vault_->identity(), "file-vault:" + vault_file().string());
  auto missing = vault_->load();
  // No file is a success with an empty value, not an error.
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, std::nullopt);

  // The explicit length keeps the embedded NUL: the text is 10 bytes, but a plain literal would
  // end after the first 6.
  const std::string bytes("{\"a\":\"\0k\"}", 10);
  ASSERT_TRUE(vault_->save(bytes).has_value());
  EXPECT_EQ(on_disk(), bytes);
  EXPECT_EQ(mode_of(vault_file()), 0600);
  EXPECT_EQ(*vault_->load(), bytes);

  ASSERT_TRUE(vault_->delete_secret().has_value());
  EXPECT_FALSE(fs::exists(vault_file()));
  EXPECT_EQ(*vault_->load(), std::nullopt);
  EXPECT_TRUE(vault_->delete_secret().has_value()) << "a missing vault counts as removed";
}

TEST_F(FileVaultTest, SizeBoundsLeaveThePreviousFileUntouched) {
  // 65536 bytes is the largest size accepted; the loop then tries 0 and 65537, just outside the
  // two bounds.
  const std::string largest(65536, 'x');
  ASSERT_TRUE(vault_->save(largest).has_value());
  EXPECT_EQ(*vault_->load(), largest);
  for (const std::string& refused : {std::string(), std::string(65537, 'y')}) {
    SCOPED_TRACE(refused.size());
    auto saved = vault_->save(refused);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().kind(), AuthError::Kind::Unavailable);
    EXPECT_EQ(on_disk(), largest);
  }
}

TEST_F(FileVaultTest, ExistingFileOfAnotherModeBecomesOwnerOnly) {
  // 0644 lets others read the file, so a save that kept the existing mode would fail here.
  write_file(vault_file(), "{}", 0644);
  ASSERT_TRUE(vault_->save("{\"a\":1}").has_value());
  EXPECT_EQ(mode_of(vault_file()), 0600);
  EXPECT_EQ(on_disk(), "{\"a\":1}");
}

TEST_F(FileVaultTest, LinkInPlaceOfTheVaultIsNotFollowed) {
  const fs::path elsewhere = profile_ / "elsewhere";
  write_file(elsewhere, "{\"x\":1}", 0600);
  fs::create_directories(vault_file().parent_path());
  fs::create_symlink(elsewhere, vault_file());
  auto loaded = vault_->load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), AuthError::Kind::Unavailable);
  // Saving has to fail as well, and the target must keep its text, which shows that nothing was
  // written through the link.
  EXPECT_FALSE(vault_->save("{\"y\":2}").has_value());
  EXPECT_EQ(testing_support::read_file(elsewhere), "{\"x\":1}");
}

TEST_F(FileVaultTest, KilledWhileSavingLeavesTheOldDocumentOrTheNewOneWhole) {
  // Both sizes are within the limit, and they differ so that a mixture shows: writing 40000 'b'
  // over 60000 'a' in place would leave 20000 'a' at the end, which matches neither document.
  const std::size_t size_a = 60000;
  const std::size_t size_b = 40000;
  // The kill lands at an uncontrolled moment, so several rounds are run. The vault is not removed
  // between them, so later rounds begin with a document in place.
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    platform::process::Command command{OSTREL_VOVI_TEST_HELPER,
                                       {vault_file().string(), std::to_string(size_a), std::to_string(size_b)}};
    auto writer = platform::process::Child::spawn(command);
    ASSERT_TRUE(writer.has_value());
    auto out = writer->take_stdout();
    auto line = out->read_line(64, async::CancellationToken::none(), async::Deadline::after(std::chrono::seconds{30}));
    // The kill waits for this line, so that a complete document is expected to exist when the
    // vault is loaded afterwards.
    ASSERT_EQ(line.value_or("<none>"), "saved");
    writer->kill_group();
    (void)writer->wait(async::CancellationToken::none());

    auto loaded = vault_->load();
    ASSERT_TRUE(loaded.has_value());
    ASSERT_TRUE(loaded->has_value());
    const std::string& text = **loaded;
    EXPECT_TRUE(text == std::string(size_a, 'a') || text == std::string(size_b, 'b')) << text.size() << " bytes";
  }
  // Temporary files of interrupted saves are hidden and private; none is the vault.
  for (const auto& entry : fs::directory_iterator(vault_file().parent_path())) {
    if (entry.path() == vault_file()) continue;
    EXPECT_EQ(entry.path().filename().string().front(), '.');
    EXPECT_EQ(mode_of(entry.path()), 0600);
  }
}

TEST_F(FileVaultTest, CredentialStoreOverTheVault) {
  async::Runtime runtime;
  // Starts before the store exists, so that the loop at the end searches the log of the whole test
  // for the marker inside the key.
  platform::log::Capture capture(platform::log::Level::kTrace);
  auto store = brenvik_auth::storage::AuthStorage::with_secret_backend(profile_ / "coordination" / "credentials",
                                                                       vault_, runtime.handle());
  const std::string key = "sk-vault-SECRET-42";
  ASSERT_TRUE(store.set("connection_1:openai:https://api.example", brenvik_auth::storage::ApiKey{key}).get());
  // Compares the exact text, including the order of the members and the absence of spaces.
  EXPECT_EQ(on_disk(), R"({"connection_1:openai:https://api.example":{"key":")" + key + R"(","type":"api"}})");
  EXPECT_EQ(mode_of(vault_file()), 0600);
  EXPECT_TRUE(fs::exists(profile_ / "coordination" / "credentials.lock"));

  // A vault deleted by hand means no records; an empty or non-object vault is unusable.
  fs::remove(vault_file());
  auto none = store.all().get();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  for (std::string_view damaged : {"", "[1]", "  \n"}) {
    SCOPED_TRACE(damaged);
    write_file(vault_file(), damaged, 0600);
    auto all = store.all().get();
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind(), AuthError::Kind::Unavailable);
    // A set on a damaged vault must fail too, because writing would replace a document that could
    // not be read.
    EXPECT_FALSE(store.set("x", brenvik_auth::storage::CliSignIn{}).get().has_value());
    EXPECT_EQ(on_disk(), std::string(damaged));
  }
  ASSERT_TRUE(fs::remove(vault_file()));
  ASSERT_TRUE(store.set("only", brenvik_auth::storage::ApiKey{key}).get().has_value());
  ASSERT_TRUE(store.remove("only").get().has_value());
  EXPECT_FALSE(fs::exists(vault_file())) << "the last record removed deletes the vault";

  for (const auto& record : capture.records()) {
    EXPECT_THAT(record.formatted(), ::testing::Not(::testing::HasSubstr("SECRET")));
  }
}

// Presence alone counts, so an empty value and "0" both select the vault. The variable belongs to
// the whole process, so it is cleared first, whatever the test was started with, and again at the
// end.
TEST(FileVaultSelectionTest, AnyValueOfTheVariableSelectsTheVault) {
  ::unsetenv(kSelectingVariable);
  EXPECT_FALSE(selected_by_environment());
  ::setenv(kSelectingVariable, "", 1);
  EXPECT_TRUE(selected_by_environment());
  ::setenv(kSelectingVariable, "0", 1);
  EXPECT_TRUE(selected_by_environment());
  ::unsetenv(kSelectingVariable);
}

}  // namespace
}  // namespace ostrel_vovi::native_access::file_vault
