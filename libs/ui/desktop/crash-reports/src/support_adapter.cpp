#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <deque>
#include <vector>

#include <platform/crypto/random.hpp>
#include <platform/text/utf8.hpp>

#include "file_io.hpp"
#include "ostrel_crash_reports/support.hpp"

namespace ostrel_crash_reports::support_adapter {

namespace fs = std::filesystem;

namespace {

// UTF-8 checked one byte at a time; a line feed inside a sequence fails it.
struct Utf8Check {
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;

  bool step(unsigned char c) {
    if (need == 0) {
      if (c < 0x80) return true;
      lo = 0x80;
      hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
      } else if (c == 0xE0) {
        need = 2;
        lo = 0xA0;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
      } else if (c == 0xED) {
        need = 2;
        hi = 0x9F;
      } else if (c == 0xF0) {
        need = 3;
        lo = 0x90;
      } else if (c >= 0xF1 && c <= 0xF3) {
        need = 3;
      } else if (c == 0xF4) {
        need = 3;
        hi = 0x8F;
      } else {
        return false;
      }
      return true;
    }
    if (c < lo || c > hi) return false;
    --need;
    lo = 0x80;
    hi = 0xBF;
    return true;
  }
};

bool all_ascii(const char* data, std::size_t n) {
  std::uint64_t bits = 0;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, data + i, 8);
    bits |= word;
  }
  for (; i < n; ++i) bits |= static_cast<unsigned char>(data[i]);
  return (bits & 0x8080808080808080ull) == 0;
}

// Reads the file's lines into `lines`, keeping only the last `keep`. One pass
// notes where the lines start (checking each line's UTF-8, up to the first
// bad one); then only the kept lines are read again and copied.
void read_lines(const fs::path& path, std::size_t keep, std::deque<std::string>& lines) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  // The starts of the last `keep` whole lines, as a ring.
  std::vector<std::uint64_t> starts(std::max<std::size_t>(keep, 1));
  std::size_t held = 0;
  std::size_t next = 0;
  auto note_line = [&](std::uint64_t start) {
    starts[next] = start;
    next = (next + 1) % starts.size();
    if (held < starts.size()) ++held;
  };
  std::uint64_t offset = 0;      // of the chunk
  std::uint64_t line_start = 0;  // of the line being read
  std::uint64_t end = 0;         // where the lines that count end
  Utf8Check check;
  bool stopped = false;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      if (got < 0) stopped = true;
      break;
    }
    const auto n = static_cast<std::size_t>(got);
    const char* data = buffer.data();
    if (check.need == 0 && all_ascii(data, n)) {
      const char* at = data;
      const char* stop = data + n;
      while ((at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)))) != nullptr) {
        note_line(line_start);
        line_start = offset + static_cast<std::uint64_t>(at - data) + 1;
        ++at;
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (!check.step(c)) {
          stopped = true;
          break;
        }
        if (c == '\n') {
          note_line(line_start);
          line_start = offset + i + 1;
        }
      }
      if (stopped) break;
    }
    offset += n;
  }
  end = line_start;
  // A last line without a line feed counts when it is whole.
  if (!stopped && offset > line_start && check.need == 0) {
    note_line(line_start);
    end = offset;
  }
  if (keep == 0 || held == 0) {
    ::close(fd);
    return;
  }
  const std::uint64_t first = starts[(next + starts.size() - held) % starts.size()];
  std::string text(static_cast<std::size_t>(end - first), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t got = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(first + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(done);
  std::string_view rest(text);
  while (!rest.empty() && lines.size() < held) {
    const auto at = rest.find('\n');
    std::string_view line = rest.substr(0, at);
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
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
