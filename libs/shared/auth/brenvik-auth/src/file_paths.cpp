/*
 * Splits a credential path into its resolved folder and a target inside it; the last name is
 * joined unresolved, so a link there stays a link.
 */
#include "file_paths.hpp"

#include <brenvik_storage/key.hpp>

namespace brenvik_auth::file_paths {

Placed place(const std::filesystem::path& path) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  std::filesystem::path root = brenvik_storage::key::canonical_root(folder);
  std::filesystem::path target = root / path.filename();
  return {std::move(root), std::move(target)};
}

}  // namespace brenvik_auth::file_paths
