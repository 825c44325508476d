#pragma once
// Path-based file work of the plain store (links are followed, as the plain
// kind specifies).

#include <filesystem>

#include "brenvik_storage/error.hpp"

namespace brenvik_storage::plain_files {

// Creates `folder` and every missing folder above it, mode 0777 before the
// file-creation mask; existing folders (also ones made concurrently) are fine.
Result<void> create_folders(const std::filesystem::path& folder);

}  // namespace brenvik_storage::plain_files
