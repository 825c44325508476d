/*
 * Creates stores, removes documents, lists keys and remembers the size of the last versioned
 * document. Removing and listing check the key on the calling thread, then pass the file work to
 * the blocking pool. There a private store goes through the verified adapters, while a plain store
 * uses the system calls made here.
 */
#include "brenvik_storage/json.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <cerrno>

#include <memory>
#include <mutex>

#include <platform/log/log.hpp>

#include "brenvik_storage/verified_write_adapter.hpp"
#include "jobs.hpp"
#include "plain_files.hpp"
#include "platform/text/utf8.hpp"
#include "posix.hpp"
#include "verified_read_adapter.hpp"

namespace brenvik_storage::json {

namespace {

const platform::log::Logger kLog{"brenvik_storage::json"};

// The plain store's listing: entries whose extension is exactly "json" and
// whose stem is valid UTF-8 (a file named ".json" has no extension).
Result<std::vector<Key>> list_plain(const std::filesystem::path& folder, const Key& prefix) {
  // A C string ends at the first NUL, so such a path would open a different, shorter one.
  if (folder.native().find('\0') != std::string::npos) return fail(StorageError::io(EINVAL));
  auto opened = posix::open_at(AT_FDCWD, folder.native(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!opened) {
    // A folder that does not exist lists as empty instead of failing.
    if (opened.error() == ENOENT) return std::vector<Key>{};
    return fail(StorageError::io(opened.error()));
  }
  DIR* dir = ::fdopendir(opened->get());
  if (dir == nullptr) return fail(StorageError::io(errno));
  // From here the stream owns the descriptor and closedir closes it; keeping it in the guard as
  // well would close it twice.
  opened->release();
  std::vector<Key> keys;
  for (;;) {
    // readdir returns null both at the end and on failure, and errno alone tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      // Saved before closedir, which may change errno.
      const int error_number = errno;
      ::closedir(dir);
      if (error_number != 0) return fail(StorageError::io(error_number));
      return keys;
    }
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    const std::size_t dot = name.rfind('.');
    // The last dot decides: "a.b.json" gives the stem "a.b", while "a.json.tmp" and "notes" are
    // skipped.
    if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "json") continue;
    const std::string_view stem = name.substr(0, dot);
    if (!platform::text::is_valid_utf8(stem)) continue;
    // Keys are complete, not relative: prefix {"a"} and file "b.json" give {"a", "b"}.
    Key key = prefix;
    key.emplace_back(stem);
    keys.push_back(std::move(key));
  }
}

Result<void> remove_plain(const std::filesystem::path& path) {
  if (path.native().find('\0') != std::string::npos) return fail(StorageError::io(EINVAL));
  if (::unlink(path.c_str()) != 0) {
    // Nothing was removed, so there is no change in the folder to sync.
    if (errno == ENOENT) return {};
    return fail(StorageError::io(errno));
  }
  // Without this a removed document can return after a power loss.
  return plain_files::sync_parent(path);
}

}  // namespace

// One entry: a store rewrites one large versioned document at a time (the
// conversation it holds), and a stale entry only sizes a buffer.
struct JsonStorage::LastVersioned {
  std::mutex mutex;
  Key key;               // guarded by `mutex`
  std::size_t size = 0;  // guarded by `mutex`
};

// There is one entry, so noting another key makes this return none for the earlier one. Callers
// must cope without a size.
std::optional<std::size_t> JsonStorage::last_versioned_size(const Key& key) const {
  std::lock_guard lock(last_versioned_->mutex);
  if (last_versioned_->key != key) return std::nullopt;
  return last_versioned_->size;
}

void JsonStorage::note_versioned_size(const Key& key, std::size_t size) const {
  std::lock_guard lock(last_versioned_->mutex);
  // Rewriting the same document skips the key copy. Key and size change under one lock, so a
  // reader cannot pair a key with another document's size.
  if (last_versioned_->key != key) last_versioned_->key = key;
  last_versioned_->size = size;
}

JsonStorage::JsonStorage(std::filesystem::path root, StoreKind kind, platform::async::RuntimeHandle runtime)
    : root_(kind == StoreKind::Private ? key::canonical_root(root) : std::move(root)),
      kind_(kind),
      runtime_(std::move(runtime)),
      last_versioned_(std::make_shared<LastVersioned>()) {}

Pending<void> JsonStorage::remove(const Key& key) const {
  auto path = key_to_path(key);
  // A refused key comes back as a finished result and no job is started.
  if (!path) return done<void>(fail(path.error()));
  kLog.debug("Removing from storage", {{"path", path->string()}});
  if (!is_private()) {
    // The job owns a copy of the path, so it does not depend on the store outliving it.
    return jobs::run_blocking<void>(
        runtime_, "storage remove", [path = *path] { return remove_plain(path); }, IncompleteAs::BackgroundTaskFailed);
  }
  // Policy::Plain even though the store is private: the target need not be at mode 0600, but it
  // must still be a regular file with one hard link and a write bit.
  return jobs::run_blocking<void>(runtime_, "storage remove", [root = root_, path = *path] {
    return verified_write_adapter::remove_with_policy(root, path, verified_write_adapter::Policy::Plain);
  });
}

Pending<std::vector<Key>> JsonStorage::list(const Key& prefix) const {
  // An empty prefix means the root folder itself and skips the key check.
  if (!prefix.empty()) {
    if (auto checked = key_to_path(prefix); !checked) return done<std::vector<Key>>(fail(checked.error()));
  }
  const IncompleteAs incomplete = is_private() ? IncompleteAs::LockPoisoned : IncompleteAs::BackgroundTaskFailed;
  return jobs::run_blocking<std::vector<Key>>(
      runtime_, "storage list", [store = *this, prefix] { return store.list_blocking(prefix); }, incomplete);
}

// Checks the prefix itself, so a direct call gets the same refusal as one through list.
Result<std::vector<Key>> JsonStorage::list_blocking(const Key& prefix) const {
  if (!prefix.empty()) {
    if (auto checked = key_to_path(prefix); !checked) return fail(checked.error());
  }
  if (is_private()) return verified_read_adapter::list(root_, prefix);
  std::filesystem::path folder = root_;
  // Prefix {"a", "b"} gives root/a/b. The check has to come first, because appending an absolute
  // component would replace the whole path, root included.
  for (const std::string& component : prefix) folder /= component;
  kLog.debug("Listing storage", {{"path", folder.string()}});
  return list_plain(folder, prefix);
}

}  // namespace brenvik_storage::json
