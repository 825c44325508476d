/*
 * Gives a test a disk of limited size and a way to use it up. mount_small_disk() moves the caller
 * into a private mount namespace and mounts a tmpfs on the folder there; fill_disk() then writes
 * until not one more byte fits. Linux refuses a new user namespace to a process with several
 * threads, so without root the mount has to come before any thread is started.
 */
#include "testing_support/small_disk.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace testing_support {
namespace {

tl::unexpected<std::string> failed(std::string_view what, int error_number) {
  return tl::unexpected(std::string(what) + ": " + std::strerror(error_number));
}

tl::expected<void, std::string> write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return failed(path, errno);
  // The kernel takes an id map in a single write, so a short write counts as a failure and is not
  // resumed.
  const ssize_t n = ::write(fd, text.data(), text.size());
  const int error_number = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) return failed(path, error_number);
  return {};
}

}  // namespace

tl::expected<void, std::string> mount_small_disk(const std::filesystem::path& folder, std::uint64_t bytes) {
  // Read before unshare(): in a new user namespace without a map, these calls return the overflow
  // id instead.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // Root needs only a mount namespace; anyone else becomes root of a user
  // namespace of its own first, which may mount a tmpfs there.
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) return failed("unshare", errno);
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return failed("unshare", errno);
    // An unprivileged process may write gid_map only after setgroups has been denied.
    if (auto r = write_proc("/proc/self/setgroups", "deny"); !r) return r;
    // The id keeps its number: "1000 1000 1" maps the single id 1000 to itself.
    if (auto r = write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1\n"); !r)
      return r;
    if (auto r = write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1\n"); !r)
      return r;
  }
  // Nothing mounted from here on reaches the namespace this one came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return failed("private mounts", errno);
  // `bytes` must be above 0, because tmpfs reads size=0 as no limit.
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0700,uid=" + std::to_string(uid) +
                              ",gid=" + std::to_string(gid);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    return failed("mount tmpfs", errno);
  return {};
}

tl::expected<void, std::string> fill_disk(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return failed(file.string(), errno);
  const std::vector<char> zeros(64 * 1024, 0);
  std::size_t chunk = zeros.size();
  for (;;) {
    const ssize_t n = ::write(fd, zeros.data(), chunk);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress is treated as a full disk, so the loop cannot spin on it.
    const int error_number = n == 0 ? ENOSPC : errno;
    if (error_number != ENOSPC) {
      ::close(fd);
      return failed(file.string(), error_number);
    }
    // Smaller writes take what a large one could not.
    if (chunk == 1) break;
    // From 65536 down to 1, halving at each refusal; the file is left in place to hold the space.
    chunk /= 2;
  }
  ::close(fd);
  return {};
}

}  // namespace testing_support
