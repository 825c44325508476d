#pragma once
// Thin wrappers of the descriptor-relative system calls. Each returns its result
// or the error number (errno); callers map numbers to `StorageError`. A name
// holding a NUL byte fails with EINVAL instead of being cut at the NUL. Calls
// that may be interrupted by a signal are retried on EINTR.

#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>
#include <tl/expected.hpp>

#include "brenvik_storage/descriptor.hpp"

namespace brenvik_storage::posix {

template <class T>
using Sys = tl::expected<T, int>;

inline tl::unexpected<int> sys_fail(int error_number) { return tl::unexpected<int>(error_number); }

// Open-flag sets; every one carries O_NOFOLLOW and O_CLOEXEC.
extern const int kFolderFlags;     // O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC
extern const int kReadFlags;       // O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC
extern const int kLockFlags;       // O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC
extern const int kTemporaryFlags;  // O_WRONLY | O_NOFOLLOW | O_CREAT | O_EXCL | O_CLOEXEC

Sys<Descriptor> open_at(int folder, std::string_view name, int flags, mode_t mode = 0);
Sys<void> mkdir_at(int folder, std::string_view name, mode_t mode);
Sys<struct stat> stat_fd(int fd);
Sys<struct stat> stat_at(int folder, std::string_view name);  // AT_SYMLINK_NOFOLLOW
Sys<void> chmod_fd(int fd, mode_t mode);
Sys<void> lock_fd(int fd, int operation);                        // flock
Sys<void> rename_at(int folder, std::string_view from, std::string_view to);
Sys<void> unlink_at(int folder, std::string_view name, int flags);

// fsync, repeated while it fails with EINTR (durable on Linux file systems).
Sys<void> sync(int fd);
// Syncs a folder through a close-on-exec duplicate of its descriptor.
Sys<void> sync_folder(int folder);

Sys<void> write_all(int fd, std::string_view bytes);
// Reads until end of file, but at most `limit` bytes. `size_hint` sizes the
// first allocation (the file's size from fstat).
Sys<std::string> read_up_to(int fd, std::uint64_t limit, std::uint64_t size_hint);

}  // namespace brenvik_storage::posix
