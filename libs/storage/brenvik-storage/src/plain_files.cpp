#include "plain_files.hpp"

#include <cerrno>
#include <sys/stat.h>

#include "path_parts.hpp"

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
    if (part.kind != path_parts::PartKind::Name) continue;
    if (::mkdir(so_far.c_str(), 0777) == 0) continue;
    const int error_number = errno;
    struct stat st {};
    if (error_number == EEXIST && ::stat(so_far.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return fail(StorageError::io(error_number));
  }
  return {};
}

}  // namespace brenvik_storage::plain_files
