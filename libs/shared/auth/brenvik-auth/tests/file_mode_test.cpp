/*
 * Runs the file-backed credential store on real files in a temporary profile folder and checks
 * both the returned results and what is on disk: text, mode, inode and lock file. Most tests first
 * put a starting text at the credentials path without going through the store, then change or read
 * it through the store and wait for each result. Every call to store() makes a new handle on the
 * same path, so a later call is checked against what the earlier one left in the file.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/async/runtime.hpp>
#include <testing_support/temp_dir.hpp>

#include "auth_test_support.hpp"
#include "brenvik_auth/file.hpp"
#include "brenvik_auth/storage.hpp"

namespace brenvik_auth {
namespace {

namespace async = platform::async;
namespace fs = std::filesystem;
using storage::ApiKey;
using storage::AuthStorage;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  // The mask drops the file type, so a private regular file gives 0600 and not 0100600; setuid,
  // setgid and sticky bits stay in and would fail the comparison.
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

class FileModeTest : public ::testing::Test {
 protected:
  AuthStorage store() const { return AuthStorage::in_file(profile_.credentials(), runtime_.handle()); }
  // A fresh profile has no `coordination` folder yet, so it is made here before the file.
  void write(std::string_view bytes) const {
    fs::create_directories(profile_.credentials().parent_path());
    write_private(profile_.credentials(), bytes);
  }
  // Returns void because ASSERT_NE needs that; a failure ends this helper but not the calling
  // test. The mode is set after writing, since what fopen creates depends on the umask.
  static void write_private(const fs::path& path, std::string_view bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    ::chmod(path.c_str(), 0600);
  }
  // An unreadable file becomes a text that no test expects, so it shows up in the comparison.
  std::string content() const { return testing_support::read_file(profile_.credentials()).value_or("<missing>"); }

  // Declared before the runtime, so the runtime is destroyed first and the folder is still there
  // while it shuts down.
  auth_test::Profile profile_;
  async::Runtime runtime_;
};

TEST_F(FileModeTest, WritesIndentedJsonInByteOrderPrivatelyBesideItsLockFile) {
  ASSERT_TRUE(store().set("b", ApiKey{"2"}).get().has_value());
  ASSERT_TRUE(store().set("a", storage::CliSignIn{}).get().has_value());
  // `b` was stored first but `a` is written first, and inside a record `key` comes before `type`:
  // the order is by bytes at both levels, with no line feed at the end.
  EXPECT_EQ(content(),
            "{\n  \"a\": {\n    \"type\": \"cli\"\n  },\n  \"b\": {\n    \"key\": \"2\",\n    \"type\": \"api\"\n  }\n}");
  EXPECT_EQ(mode_of(profile_.credentials()), 0600);
  EXPECT_TRUE(fs::exists(profile_ / "coordination/credentials.lock"));
  auto all = store().all().get();
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(FileModeTest, BlankFileIsAnEmptyDocumentAndIsReplacedOnTheNextChange) {
  write(" \n\t ");
  auto all = store().all().get();
  ASSERT_TRUE(all.has_value());
  EXPECT_TRUE(all->empty());
  ASSERT_TRUE(store().set("a", ApiKey{"k"}).get().has_value());
  EXPECT_EQ(content(), "{\n  \"a\": {\n    \"key\": \"k\",\n    \"type\": \"api\"\n  }\n}");
}

TEST_F(FileModeTest, OnlyRemovalsOfMissingSlotsReturnFalseAndStillRewriteTheFile) {
  write(R"({"a":{"type":"cli"}})");
  const ino_t before = inode_of(profile_.credentials());
  // A slot paired with no value is a removal. The result is false because `missing` was not there
  // to remove, yet the call still succeeds.
  auto result = file::patch(store().target(), {{"missing", std::nullopt}});
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result);
  EXPECT_EQ(content(), "{\n  \"a\": {\n    \"type\": \"cli\"\n  }\n}");
  // A rename needs the new file to exist beside the old one, so the two cannot share an inode
  // number; writing in place would have kept it.
  EXPECT_NE(inode_of(profile_.credentials()), before) << "replaced by a rename";

  // An emptied file stays, as an empty object.
  ASSERT_TRUE(store().remove("a").get().has_value());
  EXPECT_EQ(content(), "{}");
}

TEST_F(FileModeTest, DamagedFileIsNeverOverwritten) {
  // The first text is cut off; the other two are valid JSON but not objects. Unlike a blank file,
  // none of them counts as an empty document.
  for (std::string_view damaged : {"{\"a\":", "[]", "\"text\""}) {
    SCOPED_TRACE(damaged);
    write(damaged);
    auto set = store().set("a", ApiKey{"k"}).get();
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().kind(), AuthError::Kind::Json);
    auto all = store().all().get();
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(all.error().kind(), AuthError::Kind::Json);
    EXPECT_EQ(content(), damaged);
  }
}

TEST_F(FileModeTest, LinkInPlaceOfTheFileIsRefusedAndItsTargetLeftAlone) {
  const fs::path elsewhere = profile_ / "elsewhere.json";
  write_private(elsewhere, R"({"x":"y"})");
  fs::create_directories(profile_.credentials().parent_path());
  fs::create_symlink(elsewhere, profile_.credentials());

  auto read = file::persistence::read_optional(profile_.credentials());
  ASSERT_FALSE(read.has_value());
  auto set = store().set("a", ApiKey{"k"}).get();
  ASSERT_FALSE(set.has_value());
  // The direct read and the change through the store must both report the link in the same way.
  for (const AuthError& error : {read.error(), set.error()}) {
    EXPECT_EQ(error.kind(), AuthError::Kind::Io);
    // The store's own error travels as the typed cause, not only as text.
    ASSERT_NE(error.cause(), nullptr);
    const auto* storage = error.cause()->find_cause<brenvik_storage::StorageError>();
    ASSERT_NE(storage, nullptr);
    EXPECT_EQ(error.message(), "IO error: " + storage->message());
  }
  EXPECT_EQ(testing_support::read_file(elsewhere), R"({"x":"y"})");
}

// A credential file whose mode was changed by hand still reads, and each
// change replaces it through a new private file: signing in and out keep
// working, and the file is private again afterwards.
TEST_F(FileModeTest, AFileOfAnotherModeIsReplacedByAPrivateOne) {
  // The trace prints these in decimal, so 0644 appears as 420. With 0400 the owner cannot write
  // the file itself, but replacing it by a rename needs write access only to the folder.
  for (const ::mode_t mode : {0644, 0400, 0660}) {
    SCOPED_TRACE(mode);
    // The round before left the file at 0600, so it can be opened for writing again even after the
    // 0400 round.
    write(R"({"a":{"key":"1","type":"api"}})");
    ASSERT_EQ(::chmod(profile_.credentials().c_str(), mode), 0);
    ASSERT_TRUE(store().all().get().has_value());
    auto set = store().set("b", ApiKey{"2"}).get();
    ASSERT_TRUE(set.has_value()) << set.error().message();
    auto removed = store().remove("a").get();
    ASSERT_TRUE(removed.has_value()) << removed.error().message();
    EXPECT_EQ(content(), "{\n  \"b\": {\n    \"key\": \"2\",\n    \"type\": \"api\"\n  }\n}");
    struct stat st {};
    ASSERT_EQ(::stat(profile_.credentials().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

TEST_F(FileModeTest, ReadOptionalGivesNoneForAMissingFileOrFolder) {
  auto missing = file::persistence::read_optional(profile_ / "no/such/credentials");
  ASSERT_TRUE(missing.has_value());
  // Success with no value inside: a missing file is an answer here, not an error.
  EXPECT_EQ(*missing, std::nullopt);
}

}  // namespace
}  // namespace brenvik_auth
