/*
 * Owns a temporary folder for a test: makes it under TMPDIR or /tmp, fills it on request and
 * deletes the whole tree at the end. An empty path means that there is no folder, which is the
 * state after a failed creation, a move or remove(). Most failures are reported as test failures
 * and not thrown, so the calling test goes on.
 */
#include "testing_support/temp_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "errno_text.hpp"

namespace testing_support {
namespace {

// Removes `name` inside the folder open as `parent_fd`: a file or link is
// unlinked, a folder emptied through its own descriptor first. Working from
// descriptors opened with O_NOFOLLOW keeps every step inside the tree even if
// the tree changes meanwhile. Returns 0 or the first errno met.
int remove_at(int parent_fd, const char* name) {
  // An entry that is already gone counts as removed.
  if (::unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) {
    return 0;
  }
  // Linux answers EISDIR when asked to unlink a folder, and POSIX names EPERM; any other error is
  // final.
  if (errno != EISDIR && errno != EPERM) {
    return errno;
  }
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    // A folder the test made unreadable: it is ours, so give it back its rights.
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      ::fchmodat(parent_fd, name, 0700, 0);
      fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
  }
  if (fd < 0) {
    return errno;
  }
  // Entries of a read-only folder cannot be unlinked until it is writable.
  ::fchmod(fd, 0700);
  // From here the stream owns `fd` and closedir() closes it, so it is closed by hand only if this
  // call fails.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return error;
  }
  // The names are collected first, since deleting entries during readdir() could affect which ones
  // it still returns.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  int first_error = 0;
  for (const auto& child : names) {
    const int error = remove_at(::dirfd(dir), child.c_str());
    // A failed child does not stop the others, so as much as possible gets deleted.
    if (first_error == 0) {
      first_error = error;
    }
  }
  ::closedir(dir);
  // The first error wins: if a child failed with EACCES, the ENOTEMPTY that follows here must not
  // hide it.
  if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0 && errno != ENOENT && first_error == 0) {
    first_error = errno;
  }
  return first_error;
}

// Whether `relative` is a non-empty relative path with no ".." step.
bool stays_inside(const std::filesystem::path& relative) {
  if (relative.empty() || relative.is_absolute()) {
    return false;
  }
  // Compared step by step, so "a/../b" is refused although it would end up inside, while "..a" is
  // an ordinary name.
  for (const auto& part : relative) {
    if (part == "..") {
      return false;
    }
  }
  return true;
}

}  // namespace

TempDir::TempDir(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::filesystem::path base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  // mkdtemp() replaces the six X in place, so the string must be writable and afterwards holds the
  // real name.
  std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "Cannot make a temporary folder from " << pattern << ": " << errno_text(errno);
    return;
  }
  std::error_code ec;
  // An absolute path still finds the folder if TMPDIR was relative and the test changes its
  // working directory.
  path_ = std::filesystem::absolute(pattern, ec);
  if (ec) {
    path_ = pattern;
  }
}

TempDir::~TempDir() { remove(); }

// A moved-from path has no specified value, so it is cleared; otherwise both objects could delete
// the same folder.
TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

bool TempDir::remove() {
  if (path_.empty()) {
    return true;
  }
  const int error = remove_at(AT_FDCWD, path_.c_str());
  if (error != 0) {
    ADD_FAILURE() << "Cannot remove the temporary folder " << path_ << ": " << errno_text(error);
  }
  // Cleared even after a failure, so the destructor neither tries again nor reports it twice.
  path_.clear();
  return error == 0;
}

// Returns an empty path if `relative` is refused, but the full path if a later step fails, so a
// returned path alone does not prove success.
std::filesystem::path TempDir::write_file(const std::filesystem::path& relative, std::string_view content,
                                          mode_t mode) const {
  if (path_.empty() || !stays_inside(relative)) {
    ADD_FAILURE() << "Refusing to write " << relative << ": not a path inside " << path_;
    return {};
  }
  const auto full = path_ / relative;
  std::error_code ec;
  std::filesystem::create_directories(full.parent_path(), ec);
  if (ec) {
    ADD_FAILURE() << "Cannot make the folder " << full.parent_path() << ": " << ec.message();
    return full;
  }
  const int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "Cannot open " << full << " for writing: " << errno_text(errno);
    return full;
  }
  std::size_t written = 0;
  while (written < content.size()) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      ADD_FAILURE() << "Cannot write " << full << ": " << errno_text(errno);
      ::close(fd);
      return full;
    }
    written += static_cast<std::size_t>(n);
  }
  // Set last and on the descriptor: open() would apply the umask, turning 0666 into 0644 under
  // 022, and would ignore the mode for a file that exists.
  if (::fchmod(fd, mode) != 0) {
    ADD_FAILURE() << "Cannot set the mode of " << full << ": " << errno_text(errno);
  }
  ::close(fd);
  return full;
}

std::filesystem::path TempDir::make_dir(const std::filesystem::path& relative, mode_t mode) const {
  if (path_.empty() || !stays_inside(relative)) {
    ADD_FAILURE() << "Refusing to make " << relative << ": not a path inside " << path_;
    return {};
  }
  const auto full = path_ / relative;
  std::error_code ec;
  std::filesystem::create_directories(full, ec);
  if (ec) {
    ADD_FAILURE() << "Cannot make the folder " << full << ": " << ec.message();
    return full;
  }
  // Applies to the last folder alone; parents made on the way keep their default rights.
  if (::chmod(full.c_str(), mode) != 0) {
    ADD_FAILURE() << "Cannot set the mode of " << full << ": " << errno_text(errno);
  }
  return full;
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream content;
  content << in.rdbuf();
  // `content` is not checked: inserting nothing sets its fail bit, which would make an empty file
  // look unreadable.
  if (in.bad()) {
    return std::nullopt;
  }
  return std::move(content).str();
}

}  // namespace testing_support
