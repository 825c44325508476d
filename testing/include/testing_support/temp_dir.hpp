#pragma once
// A temporary folder for one test: made under $TMPDIR (else /tmp) and removed
// with everything in it when the object goes away. Removal never follows a
// symbolic link, so links that point out of the folder leave their targets
// alone, and it gets through folders a test made unreadable or read-only.
//
// Failures (the folder cannot be made, a file cannot be written, a path would
// leave the folder) are reported as GoogleTest failures with the reason;
// nothing throws.
//
// Not thread-safe for concurrent moves; reading `path()` from any thread is fine.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "ov-test-");
  ~TempDir();

  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's absolute path; empty after a failed creation or a move.
  const std::filesystem::path& path() const { return path_; }
  // `path() / relative`, for a file or folder inside.
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

  // Writes `content` to `relative` (a relative path that stays inside the
  // folder), making missing parent folders, and sets exactly `mode` whatever
  // the umask. An existing file is replaced; a symbolic link in its place is
  // refused. Returns the full path.
  std::filesystem::path write_file(const std::filesystem::path& relative, std::string_view content,
                                   mode_t mode = 0644) const;
  // Makes the folder `relative` and any missing parents, the last with `mode`.
  std::filesystem::path make_dir(const std::filesystem::path& relative, mode_t mode = 0755) const;

  // Removes the folder now (the destructor then does nothing). Returns whether
  // everything was removed.
  bool remove();

 private:
  std::filesystem::path path_;
};

// The whole content of a file, or nullopt when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace testing_support
