#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <deque>

#include <platform/crypto/random.hpp>
#include <platform/text/utf8.hpp>

#include "file_io.hpp"
#include "ostrel_crash_reports/support.hpp"

namespace ostrel_crash_reports::support_adapter {

namespace fs = std::filesystem;

namespace {

// Reads the file's lines into `lines`, keeping only the last `keep`.
void read_lines(const fs::path& path, std::size_t keep, std::deque<std::string>& lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string pending;
  char buffer[64 * 1024];
  auto add = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!platform::text::is_valid_utf8(line)) return false;
    if (keep == 0) return true;
    if (lines.size() == keep) {
      // Reuse the oldest line's storage.
      std::string oldest = std::move(lines.front());
      lines.pop_front();
      oldest.assign(line);
      lines.push_back(std::move(oldest));
    } else {
      lines.emplace_back(line);
    }
    return true;
  };
  bool stopped = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer, static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const void* found = std::memchr(chunk.data(), '\n', chunk.size());
      if (found == nullptr) {
        pending.append(chunk);
        break;
      }
      const auto at = static_cast<std::size_t>(static_cast<const char*>(found) - chunk.data());
      bool ok;
      if (pending.empty()) {
        ok = add(chunk.substr(0, at));
      } else {
        pending.append(chunk.substr(0, at));
        ok = add(pending);
        pending.clear();
      }
      chunk.remove_prefix(at + 1);
      if (!ok) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
  }
  if (!stopped && !pending.empty()) (void)add(pending);
  ::close(fd);
}

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint16_t kDosTime = 0;

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

tl::expected<std::string, IoError> deflate_raw(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return tl::unexpected(IoError::other("could not start the compressor"));
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const auto produced = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return tl::unexpected(IoError::other("compression failed"));
  out.resize(produced);
  return out;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

tl::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(IoError::from_errno(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

tl::expected<void, IoError> write_archive(int fd, const std::vector<support::Entry>& entries) {
  constexpr std::uint64_t kLimit = 0xFFFFFFFFu;
  if (entries.size() > 0xFFFF) return tl::unexpected(IoError::other("too many entries for a ZIP file without Zip64"));
  std::string central;
  std::uint64_t offset = 0;
  for (const auto& entry : entries) {
    if (entry.content.size() >= kLimit || entry.name.size() > 0xFFFF) {
      return tl::unexpected(IoError::other("entry " + entry.name + " is too large for a ZIP file without Zip64"));
    }
    auto compressed = deflate_raw(entry.content);
    if (!compressed) return tl::unexpected(compressed.error());
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()), static_cast<uInt>(entry.content.size())));
    const std::uint16_t flags = is_ascii(entry.name) ? 0 : 0x0800;  // bit 11: the name is UTF-8
    const auto name_size = static_cast<std::uint16_t>(entry.name.size());
    const auto packed = static_cast<std::uint32_t>(compressed->size());
    const auto plain = static_cast<std::uint32_t>(entry.content.size());
    if (offset >= kLimit) return tl::unexpected(IoError::other("the ZIP file would need Zip64"));

    std::string local;
    put32(local, 0x04034b50);
    put16(local, 20);
    put16(local, flags);
    put16(local, 8);
    put16(local, kDosTime);
    put16(local, kDosDate);
    put32(local, crc);
    put32(local, packed);
    put32(local, plain);
    put16(local, name_size);
    put16(local, 0);
    local += entry.name;
    if (auto ok = write_all(fd, local); !ok) return ok;
    if (auto ok = write_all(fd, *compressed); !ok) return ok;

    put32(central, 0x02014b50);
    put16(central, 0x0314);  // made by: Unix, 2.0
    put16(central, 20);
    put16(central, flags);
    put16(central, 8);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, packed);
    put32(central, plain);
    put16(central, name_size);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0100644u << 16);
    put32(central, static_cast<std::uint32_t>(offset));
    central += entry.name;
    offset += local.size() + compressed->size();
  }
  if (offset >= kLimit || central.size() >= kLimit) return tl::unexpected(IoError::other("the ZIP file would need Zip64"));
  std::string end;
  put32(end, 0x06054b50);
  put16(end, 0);
  put16(end, 0);
  put16(end, static_cast<std::uint16_t>(entries.size()));
  put16(end, static_cast<std::uint16_t>(entries.size()));
  put32(end, static_cast<std::uint32_t>(central.size()));
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);
  if (auto ok = write_all(fd, central); !ok) return ok;
  return write_all(fd, end);
}

}  // namespace

std::vector<std::string> log_tail(const fs::path& path, std::size_t count) {
  std::deque<std::string> current;
  read_lines(path, count, current);
  std::deque<std::string> older;
  if (current.size() < count) read_lines(fs::path(path.string() + ".1"), count - current.size(), older);
  std::vector<std::string> out;
  out.reserve(older.size() + current.size());
  for (auto& line : older) out.push_back(std::move(line));
  for (auto& line : current) out.push_back(std::move(line));
  return out;
}

bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

tl::expected<std::uint64_t, IoError> write_zip(const fs::path& path, const std::vector<support::Entry>& entries) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
  }
  if (support_adapter::exists(path)) return tl::unexpected(IoError::from_errno(EEXIST));
  const fs::path temporary = parent / ("." + path.filename().string() + "." + platform::crypto::uuid_v4().substr(0, 8) + ".part");
  Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (file.fd < 0) return tl::unexpected(IoError::from_errno(errno));
  auto fail = [&](IoError error) -> tl::expected<std::uint64_t, IoError> {
    (void)::unlink(temporary.c_str());
    return tl::unexpected(std::move(error));
  };
  if (auto ok = write_archive(file.fd, entries); !ok) return fail(ok.error());
  if (::fsync(file.fd) != 0) return fail(IoError::from_errno(errno));
  // link() never replaces: an existing bundle of that name stays as it was.
  if (::link(temporary.c_str(), path.c_str()) != 0) return fail(IoError::from_errno(errno));
  (void)::unlink(temporary.c_str());
  Fd folder{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) (void)::fsync(folder.fd);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace ostrel_crash_reports::support_adapter
