/*
 * Tests how a write path is followed through links to its real target, and how that target is
 * remembered so that a change on disk can be noticed before the write. The fixture builds a small
 * folder tree with links of several awkward kinds. The resolving tests read the tree as it is,
 * while the revalidation test binds a path, swaps links or folders, and checks the binding again.
 * Path comparison is tested without a file system.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brenvik_tools/write_authorization.hpp"
#include "testing_support/temp_dir.hpp"

namespace brenvik_tools::write_authorization {
namespace {

namespace fs = std::filesystem;
using Kind = brenvik_tools_core::ToolError::Kind;

class WriteAuthorization : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary folder may itself lie behind a link. Resolved paths come back without links,
    // so the expected ones must start from the canonical root.
    root_ = fs::canonical(dir_.path());
    dir_.make_dir("a/b");
    dir_.make_dir("elsewhere");
    dir_.write_file("a/file.txt", "x");
    dir_.write_file("elsewhere/target.txt", "y");
    fs::create_symlink(root_ / "elsewhere", root_ / "a/link");
    // Leads from the linked folder back to a/b, so a path can cross two links in a row.
    fs::create_symlink(root_ / "a/b", root_ / "elsewhere/back");
    fs::create_symlink(root_ / "elsewhere/target.txt", root_ / "a/file-link");
    fs::create_symlink(root_ / "missing", root_ / "a/dangling");
    // A link to itself, which no amount of following can resolve.
    fs::create_symlink(root_ / "loop", root_ / "loop");
  }
  testing_support::TempDir dir_;
  fs::path root_;
};

TEST_F(WriteAuthorization, ResolvesExistingPartsAndKeepsTheMissingTail) {
  // Dot-dot applies to where a link leads, not to the written text. For a/link/../a/file.txt,
  // a/link is elsewhere, its parent is the root, and the result is a/file.txt; dropping "link/.."
  // from the text would give a/a/file.txt.
  const struct {
    std::string_view name;
    std::string path;
    std::string resolved;
  } cases[] = {
      {"dot and dot-dot", "a/./b/../file.txt", "a/file.txt"},
      {"missing tail literally", "a/new/dir/x.txt", "a/new/dir/x.txt"},
      {"link as last component", "a/file-link", "elsewhere/target.txt"},
      {"folder link inside the path", "a/link/target.txt", "elsewhere/target.txt"},
      {"dot-dot after a link leaves the link's target", "a/link/../a/file.txt", "a/file.txt"},
      {"a link inside a linked folder", "a/link/back/x.txt", "a/b/x.txt"},
      {"dot-dot after a link found below plain folders", "a/link/back/../file.txt", "a/file.txt"},
      {"repeated separators", "a//b///x", "a/b/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_write_path(root_ / c.path);
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(*resolved, root_ / c.resolved);
  }
  // Dot-dot at the top stays at the top. Both sides are resolved because /tmp may be a link on
  // some systems.
  EXPECT_EQ(*resolve_write_path("/../../tmp"), *resolve_write_path("/tmp"));
  EXPECT_EQ(normalize_path("/x/./y/../z"), fs::path("/x/z"));
  EXPECT_EQ(normalize_path("/../a"), fs::path("/a"));
}

// A missing tail is fine, but a link whose target is missing is not: the link exists, and where it
// leads cannot be settled. The system's error number must be kept.
TEST_F(WriteAuthorization, UnresolvablePathsAreIoErrors) {
  const struct {
    std::string_view name;
    std::string path;
    int error;
  } cases[] = {
      {"dangling link", "a/dangling/x", ENOENT},
      {"link loop", "loop", ELOOP},
      {"file used as a folder", "a/file.txt/x", ENOTDIR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto resolved = resolve_write_path(root_ / c.path);
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().kind(), Kind::Io);
    EXPECT_EQ(resolved.error().os_error(), c.error);
  }
}

TEST_F(WriteAuthorization, BindsTargetAndAnchor) {
  // Neither a/new nor anything below it exists, so the anchor is the nearest existing folder, a.
  auto relative = PreparedFileTarget::bind("a/new/deeper/x.txt", root_);
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->requested, root_ / "a/new/deeper/x.txt");
  EXPECT_EQ(relative->resolved, root_ / "a/new/deeper/x.txt");
  EXPECT_EQ(relative->anchor, root_ / "a");

  // An absolute path ignores the base folder, which need not exist. The anchor belongs to the
  // resolved target, not to the folder that holds the link.
  auto absolute = PreparedFileTarget::bind(root_ / "a/link/target.txt", "/nowhere");
  ASSERT_TRUE(absolute.has_value());
  EXPECT_EQ(absolute->resolved, root_ / "elsewhere/target.txt");
  EXPECT_EQ(absolute->anchor, root_ / "elsewhere");

  EXPECT_EQ(PreparedFileTarget::bind_existing("a/b", root_).error().message(),
            "Validation error: Read target must be an existing regular file");
  EXPECT_EQ(PreparedFileTarget::bind_existing("a/none.txt", root_).error().message(),
            "Validation error: Read target must be an existing regular file");
  // The link is followed first, and its target is a regular file, so it passes where a folder or a
  // missing file does not.
  EXPECT_TRUE(PreparedFileTarget::bind_existing("a/file-link", root_).has_value());
}

TEST_F(WriteAuthorization, RevalidateNoticesSwappedLinksAndFolders) {
  const std::string again = "Permission denied: File target changed during permission review; request approval again";
  auto linked = PreparedFileTarget::bind(root_ / "a/file-link", root_);
  ASSERT_TRUE(linked.has_value());
  EXPECT_TRUE(linked->revalidate().has_value());
  // The requested path stays the same and still leads to an existing file, but to a different one
  // than was approved.
  fs::remove(root_ / "a/file-link");
  fs::create_symlink(root_ / "a/file.txt", root_ / "a/file-link");
  EXPECT_EQ(linked->revalidate().error().message(), again);

  // A folder on the way replaced by a link to another folder.
  dir_.make_dir("swap/inner");
  // The target does not exist yet, so the swap has to be noticed through its folder: afterwards
  // the same path leads to elsewhere/new.txt.
  auto inside = PreparedFileTarget::bind(root_ / "swap/inner/new.txt", root_);
  ASSERT_TRUE(inside.has_value());
  EXPECT_EQ(inside->anchor, root_ / "swap/inner");
  fs::rename(root_ / "swap/inner", root_ / "moved");
  fs::create_symlink(root_ / "elsewhere", root_ / "swap/inner");
  EXPECT_EQ(inside->revalidate().error().message(), again);

  // A path component that became dangling fails with the system's error.
  auto through = PreparedFileTarget::bind(root_ / "swap/inner/x", root_);
  ASSERT_TRUE(through.has_value());
  fs::remove(root_ / "swap/inner");
  fs::create_symlink(root_ / "gone", root_ / "swap/inner");
  EXPECT_EQ(through->revalidate().error().kind(), Kind::Io);
}

// Whole components are compared, so /rootless is not inside /root although the text begins the
// same. Doubled and trailing separators do not count, and a path is within itself.
TEST(PathComparison, ComponentWise) {
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/b", "/a/bc"));
  EXPECT_TRUE(is_within("/root/x/y", "/root"));
  EXPECT_TRUE(is_within("/root", "/root/"));
  EXPECT_FALSE(is_within("/rootless/x", "/root"));
  EXPECT_FALSE(is_within("/root", "/root/x"));
}

}  // namespace
}  // namespace brenvik_tools::write_authorization
