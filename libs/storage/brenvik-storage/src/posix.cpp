/*
 * Passes names and descriptors to the system calls and hands failures back as the errno value read
 * right after the call. A name first goes through CName, which supplies the terminated copy the
 * calls need and flags an embedded NUL. The open, lock, sync, read and write loops restart after a
 * signal, and a read or write resumes where the last one stopped.
 */
#include "posix.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace brenvik_storage::posix {

const int kFolderFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer, so that the caller gets a
// descriptor to inspect.
const int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
const int kLockFlags = O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;
// O_EXCL makes an existing name fail with EEXIST, so the file opened is one this call created.
const int kTemporaryFlags = O_WRONLY | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC;

namespace {

// A NUL-terminated copy of a name; no name may hold a NUL of its own. Names are
// short, so the copy stays on the stack for all but unusual lengths.
class CName {
 public:
  explicit CName(std::string_view name) : valid_(name.find('\0') == std::string_view::npos) {
    // Strictly less leaves room for the terminator: 255 bytes still fit the array, 256 go to the
    // string.
    if (name.size() < sizeof small_) {
      std::memcpy(small_, name.data(), name.size());
      small_[name.size()] = '\0';
      text_ = small_;
    } else {
      large_.assign(name);
      text_ = large_.c_str();
    }
  }
  // To be checked before c_str(), which would show the system only the part before an embedded
  // NUL.
  bool valid() const { return valid_; }
  const char* c_str() const { return text_; }

 private:
  bool valid_;
  char small_[256];
  std::string large_;
  // May point into this very object, so a CName must stay where it was built and not be copied or
  // moved.
  const char* text_ = nullptr;
};

}  // namespace

Sys<Descriptor> open_at(int folder, std::string_view name, int flags, mode_t mode) {
  const CName c(name);
  if (!c.valid()) return sys_fail(EINVAL);
  for (;;) {
    const int fd = ::openat(folder, c.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Descriptor(fd);
    if (errno != EINTR) return sys_fail(errno);
  }
}

Sys<void> mkdir_at(int folder, std::string_view name, mode_t mode) {
  const CName c(name);
  if (!c.valid()) return sys_fail(EINVAL);
  if (::mkdirat(folder, c.c_str(), mode) != 0) return sys_fail(errno);
  return {};
}

Sys<struct stat> stat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_fail(errno);
  return st;
}

Sys<struct stat> stat_at(int folder, std::string_view name) {
  const CName c(name);
  if (!c.valid()) return sys_fail(EINVAL);
  struct stat st {};
  if (::fstatat(folder, c.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return sys_fail(errno);
  return st;
}

Sys<void> chmod_fd(int fd, mode_t mode) {
  if (::fchmod(fd, mode) != 0) return sys_fail(errno);
  return {};
}

// With LOCK_NB in `operation`, a lock held elsewhere comes back as EWOULDBLOCK.
Sys<void> lock_fd(int fd, int operation) {
  for (;;) {
    if (::flock(fd, operation) == 0) return {};
    if (errno != EINTR) return sys_fail(errno);
  }
}

// Both names are in the same folder, and an existing `to` is replaced in one step.
Sys<void> rename_at(int folder, std::string_view from, std::string_view to) {
  const CName a(from);
  const CName b(to);
  if (!a.valid() || !b.valid()) return sys_fail(EINVAL);
  if (::renameat(folder, a.c_str(), folder, b.c_str()) != 0) return sys_fail(errno);
  return {};
}

// `flags` is 0 for a file and AT_REMOVEDIR for an empty folder.
Sys<void> unlink_at(int folder, std::string_view name, int flags) {
  const CName c(name);
  if (!c.valid()) return sys_fail(EINVAL);
  if (::unlinkat(folder, c.c_str(), flags) != 0) return sys_fail(errno);
  return {};
}

Sys<void> sync(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return {};
    if (errno != EINTR) return sys_fail(errno);
  }
}

Sys<void> sync_folder(int folder) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return sys_fail(errno);
  // Closes only the duplicate; the caller's descriptor stays open.
  const Descriptor owned(copy);
  return sync(owned.get());
}

Sys<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    // A write may take only part: if 6 of 10 bytes went out, the next call offers the last 4.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Sys<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint) {
  std::string out;
  // Room for the expected size and the one byte that shows the file grew.
  const std::uint64_t first = std::min<std::uint64_t>(limit, size_hint == UINT64_MAX ? size_hint : size_hint + 1);
  // One byte even for a limit of 0; the final resize cuts off what was not filled.
  out.resize(static_cast<std::size_t>(std::max<std::uint64_t>(first, 1)));
  std::size_t used = 0;
  while (used < limit) {
    if (used == out.size()) {
      // With a limit of 10000 and a hint of 100, a file that keeps giving data sees buffers of
      // 101, 4096, 8192 and 10000 bytes.
      const std::uint64_t grown = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(out.size() * 2, 4096));
      out.resize(static_cast<std::size_t>(grown));
    }
    // Never zero here, so a read of zero bytes can only mean end of file.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size() - used, limit - used));
    const ssize_t n = ::read(fd, out.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail(errno);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace brenvik_storage::posix
