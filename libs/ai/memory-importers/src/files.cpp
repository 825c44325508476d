#include "files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <platform/text/utf8.hpp>

namespace memory_importers::files {

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

tl::expected<OpenFile, IoError> open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(IoError::from_errno(errno));
  OpenFile file{Fd(fd), 0};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(IoError::not_regular());
  file.size = static_cast<std::uint64_t>(st.st_size);
  file.mtime = st.st_mtim;
  return file;
}

tl::expected<std::string, IoError> read_bounded(const std::filesystem::path& path, std::uint64_t limit) {
  auto file = open_regular(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  std::string out;
  // The size at opening is only a hint for the first allocation; the limit is
  // checked on the bytes that actually arrive.
  if (file->size <= limit) out.reserve(static_cast<std::size_t>(file->size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file->fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::uint64_t>(n) > limit) return tl::unexpected(IoError::too_large(limit));
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

tl::expected<std::string, IoError> read_text(const std::filesystem::path& path, std::uint64_t limit) {
  auto bytes = read_bounded(path, limit);
  if (!bytes) return bytes;
  if (!platform::text::is_valid_utf8(*bytes)) return tl::unexpected(not_utf8());
  return bytes;
}

namespace {

// Reads of a head: a file shorter than the largest read is asked for whole
// (one byte past its size at opening, so a file that has not grown is read
// by one call and the next call finds its end); a longer one starts small,
// since a single line is often all that is wanted, and the reads double from
// there.
constexpr std::size_t kFirstHeadRead = 8 * 1024;
constexpr std::size_t kLargestHeadRead = 64 * 1024;

// Reads the first `count` lines of `file` into the front of `buffer`
// (grown as needed, never shrunk) and returns their length in bytes.
tl::expected<std::size_t, IoError> read_head_into(const OpenFile& file, std::uint64_t count, std::size_t max_line,
                                                  std::string& buffer) {
  if (count == 0) return 0;
  std::size_t used = 0;        // bytes read so far
  std::size_t line_start = 0;  // where the line being read starts
  std::uint64_t lines = 0;
  std::size_t want = file.size < kLargestHeadRead ? static_cast<std::size_t>(file.size) + 1 : kFirstHeadRead;
  for (;;) {
    if (buffer.size() < used + want) buffer.resize(used + want);
    const ssize_t n = ::read(file.fd.get(), buffer.data() + used, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    if (n == 0) break;
    // A short read has most likely reached the end: the next call only
    // needs room to find it (or what was added since).
    want = static_cast<std::size_t>(n) < want ? kFirstHeadRead : std::min(want * 2, kLargestHeadRead);
    const char* const base = buffer.data();
    const char* at = base + used;
    const char* const end = at + n;
    used += static_cast<std::size_t>(n);
    while (const char* nl = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)))) {
      const std::size_t next = static_cast<std::size_t>(nl - base) + 1;
      if (next - line_start > max_line) break;
      line_start = next;
      at = nl + 1;
      if (++lines == count) return line_start;
    }
    // The line being read, without its "\n" so far, is already too long.
    if (used - line_start > max_line) {
      return tl::unexpected(IoError::invalid_data("line longer than " + std::to_string(max_line) + " bytes"));
    }
  }
  return used;
}

}  // namespace

tl::expected<HeadReader::Head, IoError> HeadReader::read(const std::filesystem::path& path, std::uint64_t count,
                                                        std::size_t max_line) {
  auto file = open_regular(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  auto length = read_head_into(*file, count, max_line, buffer_);
  if (!length) return tl::unexpected(std::move(length.error()));
  return Head{std::string_view(buffer_.data(), *length), file->size, file->mtime};
}

tl::expected<std::string, IoError> read_head(const std::filesystem::path& path, std::uint64_t count,
                                             std::size_t max_line) {
  auto file = open_regular(path);
  if (!file) return tl::unexpected(std::move(file.error()));
  std::string head;
  auto length = read_head_into(*file, count, max_line, head);
  if (!length) return tl::unexpected(std::move(length.error()));
  head.resize(*length);
  return head;
}

std::string display(const std::filesystem::path& path) {
  std::string out;
  platform::text::append_lossy_utf8(out, path.native());
  return out;
}

std::optional<std::string> file_name(const std::filesystem::path& path) {
  std::string_view text = path.native();
  std::optional<std::string_view> last;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view piece = text.substr(0, slash);
    text.remove_prefix(slash == std::string_view::npos ? text.size() : slash + 1);
    if (piece.empty() || piece == ".") continue;
    last = piece;
  }
  if (!last || *last == "..") return std::nullopt;
  std::string out;
  platform::text::append_lossy_utf8(out, *last);
  return out;
}

std::optional<std::string> extension(const std::filesystem::path& path) {
  auto name = file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

bool has_extension(const std::filesystem::path& path, std::string_view wanted) {
  auto ext = extension(path);
  return ext && *ext == wanted;
}

ImportNote note(const std::filesystem::path& path, std::string place, std::string_view reason) {
  return ImportNote{display(path), std::move(place), std::string(platform::text::first_chars(reason, 200))};
}

std::string line_place(std::size_t number) { return "line " + std::to_string(number); }

}  // namespace memory_importers::files
