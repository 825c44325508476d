#pragma once
// The folder and name of the credential file as the verified adapters of the
// document store take them.

#include <filesystem>

namespace brenvik_auth::file_paths {

struct Placed {
  std::filesystem::path root;    // the file's folder, absolute, ancestors resolved
  std::filesystem::path target;  // root / the file's last name
};

// `path`'s folder ("." when it has none) as a storage root, and the file in it.
Placed place(const std::filesystem::path& path);

}  // namespace brenvik_auth::file_paths
