#pragma once
// File steps shared by the repository, the adapters and the bundle: bounded
// reads, private folders and durable atomic writes.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ostrel_crash_reports/io_error.hpp"

namespace ostrel_crash_reports::file_io {

// The whole file; a file larger than `max_bytes` is "invalid data".
tl::expected<std::string, IoError> read_bounded(const std::filesystem::path& path, std::size_t max_bytes);

// Creates `dir` and its missing parents at 0700.
tl::expected<void, IoError> create_private_dirs(const std::filesystem::path& dir);

// Writes `bytes` to path + ".part" (0600), syncs it, renames it over `path`
// and syncs the folder. A stale ".part" of an earlier killed writer is
// replaced. Uses only system calls, so a panicking thread may call it.
tl::expected<void, IoError> write_atomically(const std::filesystem::path& path, std::string_view bytes);

}  // namespace ostrel_crash_reports::file_io
