/*
 * Opens and lists files below a root by walking folders one name at a time, each relative to the
 * descriptor of the one above. unix::directory walks the root from "/" and hands over to
 * relative_directory for the rest; open and list then work from the descriptor it returns. Walking
 * can also create missing folders and make them private, depending on the Folders mode.
 * canonical_root stands apart: it resolves links in a root path by name and opens nothing for the
 * caller.
 */
#include "verified_read_adapter.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "path_parts.hpp"
#include "posix.hpp"
#include "platform/text/utf8.hpp"

namespace brenvik_storage::verified_read_adapter {

using path_parts::Part;
using path_parts::PartKind;

namespace {

StorageError unsafe() { return StorageError::refused(Refusal::kUnsafePath); }

}  // namespace

namespace unix {

StorageError io(int error_number) {
  // ENOTDIR means a component is not a folder, and ELOOP that a link was refused or links run in
  // circles; both are reported as an unsafe path, not as plain I/O errors.
  if (error_number == ENOTDIR || error_number == ELOOP) return unsafe();
  return StorageError::io(error_number);
}

Result<Descriptor> child(int folder, std::string_view name, Create create) {
  auto opened = posix::open_at(folder, name, posix::kFolderFlags);
  if (opened) return std::move(*opened);
  // Creation is tried only when the name is absent; a link or file in its place is an error even
  // with Create::Yes.
  if (opened.error() != ENOENT || create == Create::No) return fail(io(opened.error()));
  if (auto made = posix::mkdir_at(folder, name, 0700); made) {
    // Without syncing the parent, a crash could lose the new folder's entry, along with whatever
    // was stored inside.
    if (auto synced = posix::sync_folder(folder); !synced) return fail(io(synced.error()));
  } else if (made.error() != EEXIST) {
    // Another writer making the same folder at the same time is fine.
    return fail(io(made.error()));
  }
  // Opened again by name whoever made it, so a folder that another writer put there passes through
  // the same open flags.
  opened = posix::open_at(folder, name, posix::kFolderFlags);
  if (!opened) return fail(io(opened.error()));
  return std::move(*opened);
}

Result<void> private_directory(int descriptor) {
  // A folder already at exactly 0700 is left alone: a chmod would only dirty
  // its inode for the next journal commit.
  auto before = posix::stat_fd(descriptor);
  if (!before) return fail(io(before.error()));
  // All twelve mode bits are compared, so 02700 still gets a chmod, while the check afterwards
  // looks at the nine permission bits only.
  if ((before->st_mode & 07777) == 0700) return {};
  if (!posix::chmod_fd(descriptor, 0700)) return fail(StorageError::refused(Refusal::kPermissionsUnsupported));
  // The mode is read back because some file systems accept a chmod without applying it.
  auto st = posix::stat_fd(descriptor);
  if (!st) return fail(io(st.error()));
  if ((st->st_mode & 0777) != 0700) return fail(StorageError::refused(Refusal::kPermissionsUnsupported));
  return {};
}

// Takes over `start` and returns the last folder reached, which is `start` itself when there are
// no parts.
Result<Descriptor> relative_directory(Descriptor start, const std::filesystem::path& relative, Folders folders) {
  const std::vector<Part> parts = path_parts::split(relative.native());
  // Refuse before anything is created: only plain names may follow the root.
  for (const Part& part : parts) {
    if (part.kind != PartKind::Name) return fail(unsafe());
  }
  const bool make_private = folders == Folders::CreatePrivate;
  if (make_private) {
    // The starting folder is made private before anything is created inside it.
    if (auto ok = private_directory(start.get()); !ok) return fail(ok.error());
  }
  Descriptor current = std::move(start);
  for (const Part& part : parts) {
    auto next = child(current.get(), part.text, make_private ? Create::Yes : Create::No);
    if (!next) return fail(next.error());
    current = std::move(*next);
    if (make_private) {
      if (auto ok = private_directory(current.get()); !ok) return fail(ok.error());
    }
  }
  return current;
}

// In CreatePrivate mode missing folders of the root path are created too, but existing ones above
// the root keep their mode. For root /srv/store and relative a/b, private_directory runs on store,
// a and b, not on srv.
Result<Descriptor> directory(const std::filesystem::path& root, const std::filesystem::path& relative,
                             Folders folders) {
  int error_number = 0;
  const auto absolute = path_parts::absolute(root, &error_number);
  if (!absolute) return fail(StorageError::io(error_number));
  auto opened = posix::open_at(AT_FDCWD, "/", posix::kFolderFlags);
  if (!opened) return fail(io(opened.error()));
  Descriptor current = std::move(*opened);
  const Create create = folders == Folders::CreatePrivate ? Create::Yes : Create::No;
  for (const Part& part : path_parts::split(absolute->native())) {
    if (part.kind == PartKind::Root) continue;
    if (part.kind != PartKind::Name) return fail(unsafe());
    auto next = child(current.get(), part.text, create);
    if (!next) return fail(next.error());
    current = std::move(*next);
  }
  return relative_directory(std::move(current), relative, folders);
}

}  // namespace unix

}  // namespace brenvik_storage::verified_read_adapter

namespace brenvik_storage {

std::filesystem::path key::canonical_root(const std::filesystem::path& root) {
  using path_parts::Part;
  const auto absolute = path_parts::absolute(root, nullptr);
  if (!absolute) return root;
  const std::vector<Part> parts = path_parts::split(absolute->native());
  // The path is just "/", which has no ancestor to resolve.
  if (parts.size() < 2) return *absolute;
  // The longest existing ancestor resolves; what does not exist yet, and the
  // root's own name, are appended as they stand.
  for (std::size_t count = parts.size() - 1; count >= 1; --count) {
    const std::vector<Part> ancestor(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(count));
    char* resolved = ::realpath(path_parts::join(ancestor).c_str(), nullptr);
    // Any failure, not just a missing folder, moves one level up. With /l linking to /m and x
    // missing, /l/x/store fails at /l/x, resolves /l to /m and becomes /m/x/store.
    if (resolved == nullptr) continue;
    std::filesystem::path out(resolved);
    ::free(resolved);
    for (std::size_t i = count; i < parts.size(); ++i) out /= std::string(parts[i].text);
    return out;
  }
  // Reached when not even "/" could be resolved.
  return *absolute;
}

}  // namespace brenvik_storage

namespace brenvik_storage::verified_read_adapter {

Result<Descriptor> open(const std::filesystem::path& root, const std::filesystem::path& target) {
  const auto relative = path_parts::below(root.native(), target.native());
  if (!relative) return fail(unsafe());
  const auto parent = path_parts::parent_of(*relative);
  if (!parent) return fail(StorageError::refused(Refusal::kMissingParent));
  const auto name = path_parts::last_name(*relative);
  if (!name) return fail(StorageError::refused(Refusal::kMissingFilename));

  // The parent is walked in Existing mode, so a read never creates folders.
  auto folder = unix::directory(root, path_parts::join(*parent), Folders::Existing);
  if (!folder) return fail(folder.error());
  auto file = posix::open_at(folder->get(), *name, posix::kReadFlags);
  if (!file) return fail(unix::io(file.error()));
  auto st = posix::stat_fd(file->get());
  if (!st) return fail(unix::io(st.error()));
  // Checked on the open descriptor, so swapping the name afterwards changes nothing. Folders and
  // devices are refused, as is a file with a second hard link, which could be changed under a name
  // outside the root.
  if (!S_ISREG(st->st_mode) || st->st_nlink > 1) return fail(unsafe());
  return std::move(*file);
}

Result<std::vector<Key>> list(const std::filesystem::path& root, const std::vector<std::string>& prefix) {
  std::string relative;
  for (const std::string& piece : prefix) {
    // An absolute piece would replace everything before it; the walk refuses it.
    if (!piece.empty() && piece.front() == '/') return fail(unsafe());
    if (piece.empty()) continue;
    if (!relative.empty()) relative += '/';
    relative += piece;
  }
  auto folder = unix::directory(root, relative, Folders::Existing);
  if (!folder) {
    // A folder that does not exist yet is an empty list, not an error.
    if (folder.error().is_io(IoKind::NotFound)) return std::vector<Key>{};
    return fail(folder.error());
  }
  DIR* dir = ::fdopendir(folder->get());
  if (dir == nullptr) return fail(unix::io(errno));  // the descriptor is still ours and closes
  // The directory stream now owns the descriptor and closedir closes it; keeping it here as well
  // would close it twice.
  folder->release();

  std::vector<Key> keys;
  for (;;) {
    // readdir returns null both at the end and on failure; clearing errno first is what tells them
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      const int error_number = errno;
      ::closedir(dir);
      if (error_number != 0) return fail(unix::io(error_number));
      break;
    }
    const std::string_view name(entry->d_name);
    // Other names are skipped without an error. Under prefix {p}, a.json becomes the key {p, a};
    // the entry's type is not checked here.
    if (name.size() < 5 || !name.ends_with(".json") || !platform::text::is_valid_utf8(name)) continue;
    Key key = prefix;
    key.emplace_back(name.substr(0, name.size() - 5));
    keys.push_back(std::move(key));
  }
  // Keys come in the order readdir gave them, so a caller that needs a stable order must sort.
  return keys;
}

}  // namespace brenvik_storage::verified_read_adapter
