/*
 * Creates folders, takes flock locks and syncs folders through ordinary paths. lock_file takes the
 * lock first and records the holder second; the PlainLock destructor undoes these in reverse
 * order.
 */
#include "plain_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <platform/log/log.hpp>

#include "path_parts.hpp"
#include "posix.hpp"

namespace brenvik_storage::plain_files {

Result<void> create_folders(const std::filesystem::path& folder) {
  std::string so_far;
  for (const auto& part : path_parts::split(folder.native())) {
    if (part.kind == path_parts::PartKind::Root) {
      so_far = "/";
      continue;
    }
    if (!so_far.empty() && so_far.back() != '/') so_far += '/';
    so_far += part.text;
    // "." and ".." extend the path but are never created themselves.
    if (part.kind != path_parts::PartKind::Name) continue;
    if (::mkdir(so_far.c_str(), 0777) == 0) continue;
    // Saved at once, because the stat below may overwrite errno.
    const int error_number = errno;
    struct stat st {};
    // EEXIST is also given for a plain file, so the type decides. stat follows links, so a link to
    // a folder passes.
    if (error_number == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(StorageError::io(error_number));
  }
  return {};
}

PlainLock::~PlainLock() {
  if (!file) return;
  // The record goes while the lock is still held, so it does not outlive the lock.
  holding = held_locks::Holding();
  (void)posix::lock_fd(file.get(), LOCK_UN);
}

Result<PlainLock> lock_file(const std::filesystem::path& path, LockWait wait, leases::Record record) {
  if (path.native().find('\0') != std::string::npos) return fail(StorageError::io(EINVAL));
  auto opened = posix::open_at(AT_FDCWD, path.native(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (!opened) return fail(StorageError::io(opened.error()));
  auto st = posix::stat_fd(opened->get());
  if (!st) return fail(StorageError::io(st.error()));
  const held_locks::Owner owner = held_locks::current_owner();
  // flock treats two opens of one file as rivals even within a task, so a blocking wait here would
  // never return. Device and inode identify the file whatever path led to it. A non-blocking
  // request needs no such check, as it fails at once.
  if (wait == LockWait::Blocking && held_locks::held_by(st->st_dev, st->st_ino, owner)) {
    platform::log::Logger("brenvik_storage::transaction")
        .error("Lock already held by this task; waiting for it would never end", {{"path", path.string()}});
    return fail(StorageError::lock_poisoned("lock already held by this task: " + path.string()));
  }
  if (auto locked = posix::lock_fd(opened->get(), wait == LockWait::NonBlocking ? LOCK_EX | LOCK_NB : LOCK_EX);
      !locked) {
    if (locked.error() == EWOULDBLOCK) return fail(StorageError::concurrent_modification());
    return fail(StorageError::io(locked.error()));
  }
  PlainLock lock;
  lock.file = std::move(*opened);
  if (record == leases::Record::AsHeldByTask) lock.holding = held_locks::Holding(st->st_dev, st->st_ino, owner);
  return lock;
}

Result<void> sync_parent(const std::filesystem::path& path) {
  const std::filesystem::path parent = path.parent_path();
  // A bare file name has an empty parent, which stands for the current directory.
  auto folder = posix::open_at(AT_FDCWD, parent.empty() ? std::string(".") : parent.native(),
                               O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!folder) return fail(StorageError::io(folder.error()));
  if (auto ok = posix::sync(folder->get()); !ok) return fail(StorageError::io(ok.error()));
  return {};
}

}  // namespace brenvik_storage::plain_files
