/*
 * Opens a log file for appending, making its parent folder first and moving a file that has grown
 * too large aside to a single ".1" generation. The size is looked at only here, at opening.
 */
#include "memory_telemetry/log_file_adapter.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace memory_telemetry::log_file_adapter {

tl::expected<LogFile, std::error_code> open_log(const std::filesystem::path& path) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return tl::unexpected(ec);
  }
  struct stat info {};
  // A failed stat, as for a file that does not exist yet, only skips the rotation; open reports
  // any real trouble.
  if (::stat(path.c_str(), &info) == 0 && static_cast<std::uintmax_t>(info.st_size) > kRotateAbove) {
    std::filesystem::path older = path;
    older += ".1";
    std::filesystem::rename(path, older, ec);
    if (ec) return tl::unexpected(ec);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return tl::unexpected(std::error_code(errno, std::generic_category()));
  std::FILE* file = ::fdopen(fd, "a");
  if (file == nullptr) {
    // Saved first, because close may overwrite errno.
    int error = errno;
    ::close(fd);
    return tl::unexpected(std::error_code(error, std::generic_category()));
  }
  return LogFile(file, [](std::FILE* f) { std::fclose(f); });
}

}  // namespace memory_telemetry::log_file_adapter
