/*
 * Checks that a temporary folder is created where TMPDIR says, is removed with all it holds, and
 * never reaches outside itself. Inner scopes end a TempDir's life early, so the test can look at
 * the disk afterwards. The environment and the umask belong to the whole process, so tests that
 * change them put them back.
 */
#include "testing_support/temp_dir.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace testing_support {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the permission,
// set-id and sticky bits; a missing path gives 0, the same as a mode of 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // Copied into a string because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) {
      old_ = old;
    }
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Not copied, so the name must outlive the object; a string literal does.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(TempDir, IsMadeUnderTmpdirAndRemovedWithItsContent) {
  TempDir base;
  fs::path made;
  {
    // Declared before dir and so destroyed after it: TMPDIR still points at base while dir is
    // removed.
    ScopedEnv tmpdir("TMPDIR", base.path().string());
    TempDir dir("case-");
    made = dir.path();
    ASSERT_TRUE(fs::is_directory(made));
    EXPECT_EQ(made.parent_path(), base.path());
    EXPECT_TRUE(made.filename().string().starts_with("case-"));
    EXPECT_EQ(mode_of(made), 0700u);

    dir.write_file("a/b/c.txt", "deep");
    dir.make_dir("empty");
    // Folders a test locked down are still removed.
    dir.write_file("locked/inner/file", "x");
    // Mode 0 stops the folder from being listed, and 0500 on its parent stops entries from being
    // deleted, so removal has to restore access first.
    ASSERT_EQ(::chmod((dir / "locked/inner").c_str(), 0), 0);
    ASSERT_EQ(::chmod((dir / "locked").c_str(), 0500), 0);
  }
  // symlink_status does not follow links, so even a dangling link left at this path would count as
  // existing.
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
}

TEST(TempDir, RemovalLeavesTheTargetsOfLinksAlone) {
  TempDir outside;
  const auto kept_file = outside.write_file("kept.txt", "still here");
  const auto kept_dir = outside.make_dir("kept-dir");
  outside.write_file("kept-dir/inner.txt", "also here");
  {
    TempDir dir;
    fs::create_symlink(kept_file, dir / "file-link");
    fs::create_directory_symlink(kept_dir, dir / "dir-link");
    dir.make_dir("sub");
    // A link one level down checks that the recursive removal unlinks it too, instead of walking
    // into its target.
    fs::create_directory_symlink(kept_dir, dir / "sub/dir-link");
  }
  EXPECT_EQ(read_file(kept_file), "still here");
  EXPECT_EQ(read_file(kept_dir / "inner.txt"), "also here");
}

TEST(TempDir, WriteFileSetsContentAndExactMode) {
  TempDir dir;
  // This umask would cut 0664 to 0600 and 0775 to 0700, so the modes match only if they are set
  // explicitly after creation.
  const mode_t old_umask = ::umask(077);
  const auto path = dir.write_file("config/settings.json", "{}", 0664);
  const auto secret = dir.write_file("secret", "s", 0600);
  const auto dir_path = dir.make_dir("shared", 0775);
  ::umask(old_umask);

  EXPECT_EQ(path, dir.path() / "config/settings.json");
  EXPECT_EQ(read_file(path), "{}");
  EXPECT_EQ(mode_of(path), 0664u);
  EXPECT_EQ(mode_of(secret), 0600u);
  EXPECT_EQ(mode_of(dir_path), 0775u);

  dir.write_file("config/settings.json", "replaced", 0644);
  EXPECT_EQ(read_file(path), "replaced");
  EXPECT_EQ(read_file(dir / "no-such-file"), std::nullopt);
  EXPECT_EQ(read_file(dir.write_file("empty", "")), "");
}

TEST(TempDir, RefusesPathsOutsideItAndLinksInPlaceOfAFile) {
  TempDir dir;
  TempDir outside;
  const auto target = outside.write_file("target", "untouched");
  fs::create_symlink(target, dir / "link");

  // The macro passes only if the statement reports exactly one non-fatal failure with this text.
  EXPECT_NONFATAL_FAILURE(dir.write_file("../escape", "x"), "not a path inside");
  EXPECT_NONFATAL_FAILURE(dir.write_file("/etc/escape", "x"), "not a path inside");
  // Starts inside the folder but climbs out: "a/.." is the folder itself, and the next ".." leaves
  // it.
  EXPECT_NONFATAL_FAILURE(dir.make_dir("a/../../b"), "not a path inside");
  EXPECT_NONFATAL_FAILURE(dir.write_file("link", "x"), "Cannot open");
  EXPECT_EQ(read_file(target), "untouched");
  EXPECT_FALSE(fs::exists(dir.path().parent_path() / "escape"));
}

TEST(TempDir, MovesOwnership) {
  TempDir first;
  const fs::path path = first.path();
  TempDir second = std::move(first);
  // The moved-from object has no path left, so its destructor does not remove the folder that
  // second now owns.
  EXPECT_TRUE(first.path().empty());
  EXPECT_EQ(second.path(), path);

  TempDir third;
  const fs::path replaced = third.path();
  third = std::move(second);
  EXPECT_FALSE(fs::exists(replaced));  // the folder it held before is gone
  EXPECT_EQ(third.path(), path);
  EXPECT_TRUE(third.remove());
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace testing_support
