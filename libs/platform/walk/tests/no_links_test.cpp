#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/walk/ignore_walker.hpp"
#include "platform/walk/no_links.hpp"
#include "testing_support/temp_dir.hpp"

namespace platform::walk {
namespace {

namespace fs = std::filesystem;

// Both routes (openat2, and the component walk for kernels without it) give
// the same answers: a path with a link anywhere is ELOOP, other failures keep
// their own errno, and a path without links opens.
TEST(NoLinks, BothRoutesRefuseALinkAnywhereInThePath) {
  testing_support::TempDir dir;
  dir.write_file("real/sub/file.txt", "text");
  dir.make_dir("elsewhere");
  dir.write_file("elsewhere/file.txt", "elsewhere");
  fs::create_directory_symlink(dir / "real", dir / "folder-link");
  fs::create_symlink(dir / "real/sub/file.txt", dir / "real/file-link");
  fs::create_symlink(dir / "missing", dir / "real/dangling");
  const struct {
    std::string_view name;
    fs::path path;
    int flags;
    int error;  // 0: opens
  } cases[] = {
      {"plain file", dir / "real/sub/file.txt", O_RDONLY, 0},
      {"plain folder", dir / "real/sub", O_RDONLY | O_DIRECTORY, 0},
      {"root folder", "/", O_RDONLY | O_DIRECTORY, 0},
      {"link as the last name", dir / "real/file-link", O_RDONLY, ELOOP},
      {"dangling link as the last name", dir / "real/dangling", O_RDONLY, ELOOP},
      {"link to a folder on the way", dir / "folder-link/sub/file.txt", O_RDONLY, ELOOP},
      {"link to a folder as the last name", dir / "folder-link", O_RDONLY | O_DIRECTORY, ELOOP},
      {"missing file", dir / "real/sub/none.txt", O_RDONLY, ENOENT},
      {"file used as a folder", dir / "real/sub/file.txt/more", O_RDONLY, ENOTDIR},
      {"relative path", "real/sub/file.txt", O_RDONLY, EINVAL},
  };
  using Open = int (*)(const fs::path&, int);
  const struct {
    std::string_view name;
    Open open;
  } routes[] = {{"kernel", &open_without_links}, {"stepwise", &detail::open_without_links_stepwise}};
  for (const auto& route : routes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route.name) + ": " + std::string(c.name));
      errno = 0;
      const int fd = route.open(c.path, c.flags);
      if (c.error == 0) {
        EXPECT_GE(fd, 0) << std::strerror(errno);
        if (fd >= 0) {
          EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
          ::close(fd);
        }
      } else {
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(errno, c.error) << std::strerror(errno);
      }
    }
  }
}

// A walk whose root must not be reached through links ends at once with the
// error when its root is (or passes through) a link; the default follows it.
TEST(NoLinks, AWalkRootReachedThroughALinkIsRefusedWhenAsked) {
  testing_support::TempDir dir;
  dir.write_file("real/a.txt", "a");
  fs::create_directory_symlink(dir / "real", dir / "link");
  IgnoreOptions refused;
  refused.root_through_links = false;
  IgnoreWalker strict(dir / "link", refused);
  auto first = strict.next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().error, ELOOP);
  EXPECT_FALSE(strict.next().has_value());

  IgnoreWalker followed(dir / "link", IgnoreOptions{});
  std::vector<std::string> names;
  while (auto item = followed.next()) {
    if (item->has_value()) names.push_back((*item)->relative);
  }
  EXPECT_EQ(names, std::vector<std::string>{"a.txt"});

  IgnoreWalker direct(dir / "real", refused);
  auto entry = direct.next();
  ASSERT_TRUE(entry.has_value() && entry->has_value());
  EXPECT_EQ((*entry)->relative, "a.txt");
}

}  // namespace
}  // namespace platform::walk
