#include "file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <brenvik_storage/verified_write_adapter.hpp>

namespace ostrel_crash_reports {

IoError IoError::from_errno(int error_number) {
  Kind kind = Kind::kOther;
  switch (error_number) {
    case ENOENT:
    case ENOTDIR:
      kind = Kind::kNotFound;
      break;
    case EEXIST:
      kind = Kind::kAlreadyExists;
      break;
    case EACCES:
    case EPERM:
      kind = Kind::kPermissionDenied;
      break;
    default:
      break;
  }
  return IoError{kind, std::strerror(error_number)};
}

}  // namespace ostrel_crash_reports

namespace ostrel_crash_reports::file_io {

namespace fs = std::filesystem;

namespace {

IoError from_storage(const brenvik_storage::StorageError& e) {
  if (e.os_error() != 0) return IoError::from_errno(e.os_error());
  switch (e.io_kind()) {
    case brenvik_storage::IoKind::NotFound:
      return IoError{IoError::Kind::kNotFound, e.message()};
    case brenvik_storage::IoKind::PermissionDenied:
      return IoError{IoError::Kind::kPermissionDenied, e.message()};
    case brenvik_storage::IoKind::AlreadyExists:
      return IoError{IoError::Kind::kAlreadyExists, e.message()};
    case brenvik_storage::IoKind::InvalidData:
      return IoError{IoError::Kind::kInvalidData, e.message()};
    default:
      return IoError::other(e.message());
  }
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

tl::expected<std::string, IoError> read_bounded(const fs::path& path, std::size_t max_bytes) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return tl::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    return tl::unexpected(IoError::invalid_data("larger than " + std::to_string(max_bytes) + " bytes"));
  }
  // Read straight into the string, sized by fstat with a byte to spare, so
  // the end shows in the read after the last; it grows if the file did.
  std::string text(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t used = 0;
  for (;;) {
    if (used == text.size()) text.resize(std::min(text.size() * 2, max_bytes + 1));
    const ssize_t n = ::read(file.fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A file that grew since fstat is still bounded.
    if (used > max_bytes) {
      return tl::unexpected(IoError::invalid_data("larger than " + std::to_string(max_bytes) + " bytes"));
    }
  }
  text.resize(used);
  return text;
}

tl::expected<void, IoError> create_private_dirs(const fs::path& dir) {
  if (dir.empty()) return {};
  fs::path so_far;
  for (const fs::path& part : dir) {
    so_far /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(so_far.c_str(), 0700) != 0 && errno != EEXIST) return tl::unexpected(IoError::from_errno(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  if (!S_ISDIR(st.st_mode)) return tl::unexpected(IoError::from_errno(ENOTDIR));
  return {};
}

tl::expected<void, IoError> write_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();
  if (name.empty()) return tl::unexpected(IoError::from_errno(EISDIR));
  Fd folder{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return tl::unexpected(IoError::from_errno(errno));
  const std::string temporary = name + ".part";
  (void)::unlinkat(folder.fd, temporary.c_str(), 0);
  namespace vw = brenvik_storage::verified_write_adapter;
  auto installed = vw::install_checked_named(folder.fd, name, bytes, 0600, vw::SetMode::Yes, 0600, vw::InstallHook{},
                                             temporary);
  if (!installed) return tl::unexpected(from_storage(installed.error().error));
  return {};
}

}  // namespace ostrel_crash_reports::file_io
