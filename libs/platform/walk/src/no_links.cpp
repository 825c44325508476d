#include "platform/walk/no_links.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

namespace platform::walk {

namespace {

// Set once the kernel has answered ENOSYS: every later open goes stepwise.
std::atomic<bool> g_no_openat2{false};

int close_keeping_errno(int fd) {
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return -1;
}

}  // namespace

int open_without_links(const std::filesystem::path& path, int flags) {
  if (!path.is_absolute()) {
    errno = EINVAL;
    return -1;
  }
#ifdef SYS_openat2
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno != ENOSYS) return -1;
    g_no_openat2.store(true, std::memory_order_relaxed);
  }
#endif
  return detail::open_without_links_stepwise(path, flags);
}

namespace detail {

int open_without_links_stepwise(const std::filesystem::path& path, int flags) {
  if (!path.is_absolute()) {
    errno = EINVAL;
    return -1;
  }
  int folder = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return -1;
  // The components after the root; "." and ".." would let the walk leave the
  // resolved path, so a path holding them is refused like a link.
  std::vector<std::string> names;
  for (const auto& part : path.relative_path()) {
    const std::string name = part.native();
    if (name.empty()) continue;
    if (name == "." || name == "..") {
      errno = ELOOP;
      return close_keeping_errno(folder);
    }
    names.push_back(name);
  }
  if (names.empty()) {
    const int fd = ::openat(folder, ".", flags | O_CLOEXEC);
    const int saved = errno;
    ::close(folder);
    errno = saved;
    return fd;
  }
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const int next = ::openat(folder, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // O_PATH with O_NOFOLLOW on a link gives ENOTDIR: say what it was.
      struct stat st {};
      if (errno == ENOTDIR && ::fstatat(folder, names[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        errno = ELOOP;
      }
      return close_keeping_errno(folder);
    }
    ::close(folder);
    folder = next;
  }
  const int fd = ::openat(folder, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    struct stat st {};
    if (errno != ELOOP && ::fstatat(folder, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      errno = ELOOP;
    }
    return close_keeping_errno(folder);
  }
  ::close(folder);
  return fd;
}

}  // namespace detail

}  // namespace platform::walk
