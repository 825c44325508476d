/*
 * Lists an open folder by repeated getdents64 calls, taking each type from the record and asking
 * fstatat only when the file system reports none. Listing moves the descriptor's offset to the
 * end, so a second call on the same descriptor finds nothing unless it is rewound first.
 */
#include "folder_entries.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace platform::walk::detail {

namespace {

EntryType type_of(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISLNK(mode)) return EntryType::Symlink;
  return EntryType::Other;
}

std::optional<EntryType> type_of_dirent(unsigned char type) {
  switch (type) {
    case DT_REG:
      return EntryType::File;
    case DT_DIR:
      return EntryType::Folder;
    case DT_LNK:
      return EntryType::Symlink;
    case DT_UNKNOWN:
      return std::nullopt;
    default:
      return EntryType::Other;
  }
}

}  // namespace

tl::expected<std::vector<std::pair<std::string, EntryType>>, int> folder_entries(int descriptor, bool sorted) {
  // Straight from the descriptor with getdents64: a DIR stream would need a
  // duplicate descriptor and four more system calls per folder.
  alignas(struct dirent64) char buffer[32 << 10];
  std::vector<std::pair<std::string, EntryType>> out;
  while (true) {
    const ssize_t n = ::getdents64(descriptor, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(errno);
    }
    if (n == 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      // Advanced before the checks below, whose `continue` would otherwise read the same record
      // for ever.
      at += entry->d_reclen;
      const char* name = entry->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      auto type = type_of_dirent(entry->d_type);
      if (!type) {
        struct stat st {};
        // One entry that cannot be examined is left out instead of failing the whole listing.
        if (::fstatat(descriptor, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = type_of(st.st_mode);
      }
      out.emplace_back(name, *type);
    }
  }
  // Names within a folder are unique, so the type in the pair never decides the order.
  if (sorted) std::sort(out.begin(), out.end());
  return out;
}

}  // namespace platform::walk::detail
