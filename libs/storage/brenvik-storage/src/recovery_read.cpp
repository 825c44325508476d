/*
 * Reads a whole file into memory, provided it fits the caller's bound. The file is opened either
 * directly by path or through the verified walk below the root, and the later checks look at the
 * open descriptor, not at the path again. A missing file is a success holding no string, which
 * callers must tell apart from an empty file.
 */
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "brenvik_storage/recovery/adapter.hpp"
#include "verified_read_adapter.hpp"
#include "posix.hpp"

namespace brenvik_storage::recovery::adapter {

namespace {

StorageError too_large() { return StorageError::invalid_key("LegacySessionTooLarge"); }

}  // namespace

Result<std::optional<std::string>> read_bounded_blocking(const std::filesystem::path& root,
                                                         const std::filesystem::path& path, std::uint64_t bound,
                                                         ReadAccess access) {
  if (bound == kRefusedBound) return fail(StorageError::invalid_key("Invalid recovery size bound"));
  Descriptor file;
  if (access == ReadAccess::Ordinary) {
    // The system call stops at the first NUL, so such a path would open a different, shorter name.
    if (path.native().find('\0') != std::string::npos) return fail(StorageError::io(EINVAL));
    auto opened = posix::open_at(AT_FDCWD, path.native(), O_RDONLY | O_CLOEXEC);
    if (!opened) {
      if (opened.error() == ENOENT) return std::optional<std::string>();
      return fail(StorageError::io(opened.error()));
    }
    file = std::move(*opened);
  } else {
    auto opened = verified_read_adapter::open(root, path);
    if (!opened) {
      if (opened.error().is_io(IoKind::NotFound)) return std::optional<std::string>();
      return fail(opened.error());
    }
    file = std::move(*opened);
  }
  auto st = posix::stat_fd(file.get());
  if (!st) return fail(verified_read_adapter::unix::io(st.error()));
  // The mode must be exactly 0600 and the file must have one name: 0640, 0400 or a second hard
  // link is refused.
  if (access == ReadAccess::Private && ((st->st_mode & 0777) != 0600 || st->st_nlink != 1)) {
    return fail(StorageError::invalid_key("PrivateStateUnsafe"));
  }
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size > bound) return fail(too_large());
  // One byte more than the bound is requested to catch growth after the stat. With a bound of 100,
  // a file that was 100 bytes and has grown yields 101 and is refused below.
  auto bytes = posix::read_up_to(file.get(), bound + 1, size);
  if (!bytes) return fail(StorageError::io(bytes.error()));
  if (bytes->size() > bound) return fail(too_large());
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace brenvik_storage::recovery::adapter
