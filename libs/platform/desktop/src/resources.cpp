/*
 * Reads a file below a root folder for a request path and pairs its bytes with a MIME type.
 * `read_resource` has the path split and decoded, looks up the type from the last segment, then
 * opens one directory at a time from the root. Paths that break the rules are refused before the
 * file system is touched.
 */
#include "platform/desktop/resources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

namespace platform::desktop {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes once and fails on a broken escape. %41 gives 4 * 16 + 1 = 65, the letter A.
std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // Both digits must exist: in a%2 the sign is at 1 and the size is 3, so 1 + 2 >= 3 fails the
    // decode.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = hex_value(text[i + 1]);
    const int lo = hex_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  // Closes the descriptor it held before taking the new one, so the walk in `read_resource` keeps
  // just the current directory open.
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd >= 0) close(fd);
      fd = std::exchange(other.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

}  // namespace

// Splits first and decodes afterwards, so an encoded slash cannot add a level. /a%20b/c.css gives
// "a b" and "c.css", while a%2Fb, a//b, a trailing slash and dot segments give no value.
std::optional<std::vector<std::string>> resource_segments(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return std::nullopt;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const auto slash = path.find('/', start);
    const auto raw = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    auto decoded = percent_decode(raw);
    if (!decoded || decoded->empty() || *decoded == "." || *decoded == "..") return std::nullopt;
    if (decoded->find('/') != std::string::npos || decoded->find('\0') != std::string::npos) return std::nullopt;
    segments.push_back(std::move(*decoded));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return segments;
}

std::optional<std::string_view> resource_mime(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kTypes{{
      {"html", "text/html"},        {"htm", "text/html"},        {"css", "text/css"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},  {"json", "application/json"},
      {"svg", "image/svg+xml"},     {"png", "image/png"},        {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},       {"gif", "image/gif"},        {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"ttf", "font/ttf"},         {"otf", "font/otf"},
      {"woff", "font/woff"},        {"woff2", "font/woff2"},     {"txt", "text/plain"},
      {"mp4", "video/mp4"},         {"webm", "video/webm"},
  }};
  const auto dot = file_name.rfind('.');
  // A name without a dot or ending in one has no extension and so no type.
  if (dot == std::string_view::npos || dot + 1 >= file_name.size()) return std::nullopt;
  std::string ext;
  for (char c : file_name.substr(dot + 1)) ext += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [name, mime] : kTypes) {
    if (name == ext) return mime;
  }
  return std::nullopt;
}

tl::expected<ResourceFile, ResourceError> read_resource(const std::filesystem::path& root, std::string_view path) {
  auto segments = resource_segments(path);
  if (!segments) return tl::unexpected(ResourceError::kRefused);
  auto mime = resource_mime(segments->back());
  // A file of unlisted type is reported as not found without being opened.
  if (!mime) return tl::unexpected(ResourceError::kNotFound);

  // The root itself may be a symbolic link, since this open lacks `O_NOFOLLOW`. The entries below
  // it may not.
  Fd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.fd < 0) return tl::unexpected(ResourceError::kNotFound);
  for (std::size_t i = 0; i + 1 < segments->size(); ++i) {
    // Opening relative to the held descriptor means that renaming or replacing a parent directory
    // during the walk does not redirect it.
    Fd next(openat(dir.fd, (*segments)[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // With these flags a symbolic link in a directory's place fails with one of these two codes. A
    // plain file there gives `ENOTDIR` and is refused too.
    if (next.fd < 0) return tl::unexpected(errno == ELOOP || errno == ENOTDIR ? ResourceError::kRefused
                                                                               : ResourceError::kNotFound);
    dir = std::move(next);
  }
  // Without `O_NONBLOCK`, opening a FIFO would wait for a writer. The check on the open descriptor
  // below then rejects whatever is not a regular file.
  Fd file(openat(dir.fd, segments->back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.fd < 0) return tl::unexpected(errno == ELOOP ? ResourceError::kRefused : ResourceError::kNotFound);
  struct stat st {};
  if (fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode)) return tl::unexpected(ResourceError::kNotFound);
  // Checked before the buffer is sized, so the limit also bounds the allocation.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxResourceBytes) return tl::unexpected(ResourceError::kTooLarge);

  ResourceFile out;
  out.mime = std::string(*mime);
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // A read may return less than asked, so it repeats until the buffer is full. If the file has
  // shrunk meanwhile, the read gives 0 and the buffer is cut to what arrived.
  while (got < out.bytes.size()) {
    const ssize_t n = read(file.fd, out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  return out;
}

}  // namespace platform::desktop
