/*
 * Keeps memories as folders under one root and hands out shared stores for them. Every id passes
 * `check_name` before it becomes a path, so it stays a single segment below its parent folder.
 * `open_` caches one store per id, and `mutex_` is held over both the disk work and the cache
 * update, so the two change together. A memory can also be built in the staging folder, outside
 * the cache and the listing, until `publish_staged` renames it into place or `discard_staged`
 * deletes it. Trashing is a rename too, while purging deletes the folder.
 */
#include "memory_storage/catalog.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <platform/log/log.hpp>
#include <platform/text/utf8.hpp>

#include "memory_storage/files.hpp"
#include "memory_storage/store.hpp"

namespace memory_storage::catalog {

namespace {

const platform::log::Logger kCatalogLog{"memory_storage::catalog"};

// Local time to the second, 15 characters for a four-digit year. Two calls within one second give
// the same text, so `trash` still has to look for a free name.
std::string local_stamp(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buffer[32];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y%m%d-%H%M%S", &tm);
  return std::string(buffer, n);
}

// `lstat` does not follow links, so a dangling symlink counts as taken too.
bool exists_at(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The test for a folder being a memory, shared by `list_ids` and `trash`. It follows symlinks, and
// any `stat` failure, not only a missing file, counts as no.
bool holds_meta(const fs::path& folder) {
  struct stat st {};
  return ::stat((folder / "meta.json").c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

StorageError unknown_memory(std::string_view id) { return StorageError::not_found("memory '" + std::string(id) + "'"); }

}  // namespace

// The two folders are built from `root_`, not from the moved-from parameter, so `root_` must stay
// declared before them.
FsCatalog::FsCatalog(fs::path root, WallClock clock)
    : root_(std::move(root)), memories_(root_ / "memories"), staging_(root_ / "staging"), clock_(std::move(clock)) {}

Result<std::unique_ptr<FsCatalog>> FsCatalog::create(fs::path root, WallClock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<FsCatalog> catalog(new FsCatalog(std::move(root), std::move(clock)));
  const fs::path experiments = catalog->root_ / "experiments";
  const fs::path& memories = catalog->memories_;
  struct stat st {};
  // Runs only while `experiments` is a real folder and nothing is at `memories`. After the move it
  // is a symlink, or absent if linking failed, so later starts skip this block.
  if (::lstat(experiments.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !exists_at(memories)) {
    std::error_code ec;
    fs::rename(experiments, memories, ec);
    if (ec) return fail(StorageError::io(experiments, ec));
    kCatalogLog.info("moved " + error::display(experiments) + " to " + error::display(memories));
    // The link target is relative, so it still resolves if the whole root is moved. Failing to
    // make the link is only a warning because the memories are already in their new place.
    fs::create_directory_symlink("memories", experiments, ec);
    if (ec) {
      kCatalogLog.warn("could not link " + error::display(experiments) + " to the new folder: " + ec.message());
    }
    if (auto r = files::sync_folder(catalog->root_); !r) return fail(std::move(r.error()));
  }
  std::error_code ec;
  fs::create_directories(memories, ec);
  if (ec) return fail(StorageError::io(memories, ec));
  return catalog;
}

Result<fs::path> FsCatalog::memory_dir(std::string_view id) const {
  if (auto r = store::check_name(id); !r) return fail(std::move(r.error()));
  return memories_ / std::string(id);
}

Result<std::vector<std::string>> FsCatalog::list_ids() const {
  std::vector<std::string> ids;
  std::error_code ec;
  fs::directory_iterator it(memories_, ec);
  if (ec) return fail(StorageError::io(memories_, ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(StorageError::io(memories_, ec));
    const std::string name = it->path().filename().native();
    // Ids are handed out as text, so a folder whose name is not valid UTF-8 is left out instead of
    // failing the listing.
    if (!platform::text::is_valid_utf8(name)) continue;
    std::error_code type_ec;
    if (!fs::is_directory(it->path(), type_ec) || !holds_meta(it->path())) continue;
    ids.push_back(name);
  }
  // A failed `increment` turns the iterator into the end iterator, so the loop stops before its
  // own check can run. This one keeps a partial list from passing as complete.
  if (ec) return fail(StorageError::io(memories_, ec));
  std::sort(ids.begin(), ids.end());  // std::string compares as unsigned bytes
  return ids;
}

Result<std::shared_ptr<MemoryStore>> FsCatalog::open(std::string_view id) {
  auto folder = memory_dir(id);
  if (!folder) return fail(std::move(folder.error()));
  const std::lock_guard lock(mutex_);
  // Callers of one id must share a store, since the locks that serialise the writers live inside
  // it. Holding `mutex_` across the open below keeps two threads from each making one.
  if (auto it = open_.find(id); it != open_.end()) return it->second;
  auto store = store::FsMemoryStore::open(*folder);
  if (!store) {
    // The store's error names a path; the caller gets the id it asked for instead.
    if (store.error().kind() == StorageError::Kind::NotFound) return fail(unknown_memory(id));
    return fail(std::move(store.error()));
  }
  std::shared_ptr<MemoryStore> shared(std::move(*store));
  open_.insert_or_assign(std::string(id), shared);
  return shared;
}

Result<std::shared_ptr<MemoryStore>> FsCatalog::create(std::string_view id,
                                                       const memory_domain::memory::MemoryMeta& meta) {
  auto folder = memory_dir(id);
  if (!folder) return fail(std::move(folder.error()));
  const std::lock_guard lock(mutex_);
  auto store = store::FsMemoryStore::create(*folder, meta);
  if (!store) return fail(std::move(store.error()));
  std::shared_ptr<MemoryStore> shared(std::move(*store));
  open_.insert_or_assign(std::string(id), shared);
  return shared;
}

Result<std::shared_ptr<MemoryStore>> FsCatalog::create_reserved(std::string_view id,
                                                                const memory_domain::memory::MemoryMeta& meta) {
  auto folder = memory_dir(id);
  if (!folder) return fail(std::move(folder.error()));
  const std::lock_guard lock(mutex_);
  auto store = store::FsMemoryStore::create_reserved(*folder, meta);
  if (!store) return fail(std::move(store.error()));
  std::shared_ptr<MemoryStore> shared(std::move(*store));
  open_.insert_or_assign(std::string(id), shared);
  return shared;
}

Result<std::string> FsCatalog::trash(std::string_view id) {
  auto folder = memory_dir(id);
  if (!folder) return fail(std::move(folder.error()));
  const std::lock_guard lock(mutex_);
  if (!holds_meta(*folder)) return fail(unknown_memory(id));
  const fs::path trash = root_ / "trash";
  std::error_code ec;
  fs::create_directories(trash, ec);
  if (ec) return fail(StorageError::io(trash, ec));
  const std::string base = std::string(id) + "-" + local_stamp(clock_());
  fs::path candidate = trash / base;
  // Tries the plain name first, then the suffixes "-2", "-3" and so on until one is free.
  for (std::uint64_t n = 2; exists_at(candidate); ++n) candidate = trash / (base + "-" + std::to_string(n));
  fs::rename(*folder, candidate, ec);
  if (ec) return fail(StorageError::io(*folder, ec));
  // Dropped only after the rename succeeded, so a failed move leaves the cached store in use.
  // Callers that already hold the store keep it alive through their own pointer.
  if (auto it = open_.find(id); it != open_.end()) open_.erase(it);
  // Both folders changed; without the syncs a power loss may undo the move.
  // The move has happened, so a failed sync is only a warning.
  files::sync_folder_after_change(memories_);
  files::sync_folder_after_change(trash);
  return error::display(candidate);
}

Result<void> FsCatalog::purge(std::string_view id) {
  auto folder = memory_dir(id);
  if (!folder) return fail(std::move(folder.error()));
  const std::lock_guard lock(mutex_);
  // A missing folder counts as success, so purging twice is fine. On a failure the cache entry
  // stays.
  if (auto r = files::remove_dir_if_exists(*folder); !r) return r;
  if (auto it = open_.find(id); it != open_.end()) open_.erase(it);
  return {};
}

Result<std::shared_ptr<MemoryStore>> FsCatalog::create_staged(std::string_view id,
                                                              const memory_domain::memory::MemoryMeta& meta) {
  if (auto r = store::check_name(id); !r) return fail(std::move(r.error()));
  const fs::path folder = staging_ / std::string(id);
  const std::lock_guard lock(mutex_);
  // What an interrupted staging left is never a memory: it starts again.
  if (auto r = files::remove_dir_if_exists(folder); !r) return fail(std::move(r.error()));
  auto store = store::FsMemoryStore::create(folder, meta);
  if (!store) return fail(std::move(store.error()));
  // Not put into `open_`: the store works on the staging path, and `open` must not return it for
  // this id.
  return std::shared_ptr<MemoryStore>(std::move(*store));
}

Result<void> FsCatalog::publish_staged(std::string_view id) {
  auto target = memory_dir(id);
  if (!target) return fail(std::move(target.error()));
  const fs::path folder = staging_ / std::string(id);
  const std::lock_guard lock(mutex_);
  // One rename: the memory is listed with everything in it, or not at all.
  if (::renameat2(AT_FDCWD, folder.c_str(), AT_FDCWD, target->c_str(), RENAME_NOREPLACE) != 0) {
    // Without the no-replace flag, `rename` would silently take the place of an empty folder at
    // the target. With it, anything already there gives this error and the staged folder stays
    // where it is.
    if (errno == EEXIST) return fail(StorageError::already_exists(error::display(*target)));
    return fail(StorageError::io_errno(folder, errno));
  }
  if (auto it = open_.find(id); it != open_.end()) open_.erase(it);
  // The rename touched both parents, so both are synced. Unlike in `trash`, a failed sync is
  // returned as an error, although the memory is already in place by then.
  if (auto r = files::sync_folder(memories_); !r) return fail(std::move(r.error()));
  if (auto r = files::sync_folder(staging_); !r) return fail(std::move(r.error()));
  return {};
}

Result<void> FsCatalog::discard_staged(std::string_view id) {
  if (auto r = store::check_name(id); !r) return fail(std::move(r.error()));
  const std::lock_guard lock(mutex_);
  return files::remove_dir_if_exists(staging_ / std::string(id));
}

fs::path FsCatalog::uploads_dir() const { return root_ / "uploads"; }

}  // namespace memory_storage::catalog
