/*
 * Does the file work for support bundles: reading the last lines of a log and writing a ZIP
 * archive. log_tail goes through read_lines, which scans a file once to remember where its last
 * lines start and then reads just those again, so memory depends on the lines kept and not on the
 * file's size. write_zip builds the archive under a temporary name, with write_archive compressing
 * and emitting one entry after another, and gives it the final name only once the data is flushed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  // Continuation bytes still due; 0 means the next byte starts a new character. lo and hi bound
  // the next continuation byte only.
  int need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;

  // Feeds one byte and returns false at the first invalid one. For the euro sign, E2 sets need to
  // 2, 82 brings it to 1 and AC to 0. Stray continuation bytes, C0, C1 and anything above F4 can't
  // start a character and fail.
  bool step(unsigned char c) {
    if (need == 0) {
      if (c < 0x80) return true;
      lo = 0x80;
      hi = 0xBF;
      if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
      } else if (c == 0xE0) {
        need = 2;
        // After E0 a smaller second byte would be an overlong form of a shorter sequence; F0 with
        // 0x90 below is the same case.
        lo = 0xA0;
      } else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        need = 2;
      } else if (c == 0xED) {
        need = 2;
        // Higher second bytes after ED would encode surrogates, which UTF-8 excludes. The 0x8F
        // after F4 likewise stops at U+10FFFF.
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
    // The narrowed range holds for the first continuation byte only, so the full one comes back
    // for the rest.
    lo = 0x80;
    hi = 0xBF;
    return true;
  }
};

// The lines of a file as the starts of its last `keep` whole lines, found in
// one pass.
class LineStarts {
 public:
  // At least one slot even for a keep of 0, because note writes to a slot and first divides by the
  // size.
  explicit LineStarts(std::size_t keep) : starts_(std::max<std::size_t>(keep, 1)) {}

  void note(std::uint64_t start) {
    starts_[next_] = start;
    if (++next_ == starts_.size()) next_ = 0;
    if (held_ < starts_.size()) ++held_;
  }
  std::size_t held() const { return held_; }
  // Start of the oldest line still held; call it only when held() isn't 0. With 3 slots and starts
  // 0, 10, 20, 30 the ring is 30, 10, 20 with next_ at 1, so (1 + 3 - 3) % 3 picks 10.
  std::uint64_t first() const { return starts_[(next_ + starts_.size() - held_) % starts_.size()]; }

 private:
  std::vector<std::uint64_t> starts_;  // a ring
  std::size_t held_ = 0;
  std::size_t next_ = 0;
};

// Notes the line feeds of `data` while it is ASCII, 64 bytes at a time (one
// load, one test for a high bit and one for line feeds per 16 bytes, instead
// of a separate ASCII pass and a memchr call per line). Returns how many
// bytes it handled: all but a tail of under 64 bytes, or up to the first
// 64-byte block that holds a byte of 0x80 or above.
std::size_t note_ascii_lines(const char* data, std::size_t n, std::uint64_t offset, std::uint64_t& line_start,
                             LineStarts& starts) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i feed = _mm_set1_epi8('\n');
  for (; i + 64 <= n; i += 64) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i + 48));
    // Combining the four registers lets one test find a high bit anywhere in the 64 bytes. The
    // block is left before any of its line feeds are noted, so the caller can walk it again
    // without counting lines twice.
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0) break;
    const auto feeds_in = [&](__m128i v, int shift) {
      // Widened to 64 bits before the shift, since the last group moves up by 48.
      return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, feed))))
             << shift;
    };
    std::uint64_t feeds = feeds_in(a, 0) | feeds_in(b, 16) | feeds_in(c, 32) | feeds_in(d, 48);
    // Each set bit is a line feed, taken lowest first and then cleared by feeds - 1. With offset
    // 1000, i 64 and bit 5 set, the next line starts at 1000 + 64 + 5 + 1 = 1070.
    while (feeds != 0) {
      starts.note(line_start);
      line_start = offset + i + static_cast<std::uint64_t>(__builtin_ctzll(feeds)) + 1;
      feeds &= feeds - 1;
    }
  }
#else
  for (; i + 64 <= n; i += 64) {
    std::uint64_t bits = 0;
    for (std::size_t w = 0; w < 64; w += 8) {
      std::uint64_t word;
      std::memcpy(&word, data + i + w, 8);
      bits |= word;
    }
    // The mask picks the top bit of each of the eight bytes, so the byte order of the machine
    // doesn't matter.
    if ((bits & 0x8080808080808080ull) != 0) break;
    const char* at = data + i;
    const char* stop = at + 64;
    while ((at = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(stop - at)))) != nullptr) {
      starts.note(line_start);
      line_start = offset + static_cast<std::uint64_t>(at - data) + 1;
      ++at;
    }
  }
#endif
  return i;
}

// Reads the file's lines into `lines`, keeping only the last `keep`. One pass
// notes where the lines start (checking each line's UTF-8, up to the first
// bad one); then only the kept lines are read again and copied.
void read_lines(const fs::path& path, std::size_t keep, std::deque<std::string>& lines) {
  // A file that can't be opened leaves lines as it was, so a missing log simply adds nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  LineStarts starts(keep);
  std::uint64_t offset = 0;      // of the chunk
  std::uint64_t line_start = 0;  // of the line being read
  std::uint64_t end = 0;         // where the lines that count end
  Utf8Check check;
  bool stopped = false;
  // Lines and UTF-8 sequences may cross from one chunk into the next, which is why check,
  // line_start and offset live outside the loop.
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      // A read error is treated like a bad byte: the lines completed so far count, the unfinished
      // one doesn't.
      if (got < 0) stopped = true;
      break;
    }
    const auto n = static_cast<std::size_t>(got);
    const char* data = buffer.data();
    // ASCII needs no check while no sequence is open: it goes 64 bytes at a
    // time, and the block where other bytes start (or the short tail) byte by
    // byte, on until the sequence there is closed.
    std::size_t i = 0;
    while (i < n && !stopped) {
      if (check.need == 0) i += note_ascii_lines(data + i, n - i, offset + i, line_start, starts);
      const std::size_t block_end = std::min(n, i + 64);
      // Runs past the end of the block while a sequence is open, because the fast path may only
      // resume between characters. Once the block is done, the loop above tries the fast path
      // again.
      for (; i < n && (i < block_end || check.need != 0); ++i) {
        const auto c = static_cast<unsigned char>(data[i]);
        if (!check.step(c)) {
          stopped = true;
          break;
        }
        if (c == '\n') {
          starts.note(line_start);
          line_start = offset + i + 1;
        }
      }
    }
    if (stopped) break;
    offset += n;
  }
  // By default the text ends after the last line feed, so a line containing a bad byte is dropped
  // as a whole.
  end = line_start;
  // A last line without a line feed counts when it is whole.
  if (!stopped && offset > line_start && check.need == 0) {
    starts.note(line_start);
    end = offset;
  }
  const std::size_t held = starts.held();
  // The ring holds one start even when keep is 0, so that case needs its own test.
  if (keep == 0 || held == 0) {
    ::close(fd);
    return;
  }
  const std::uint64_t first = starts.first();
  // For "alpha\nbeta\ngamma" with keep 2, the starts are 0, 6 and 11 and the end is 16. The oldest
  // one held is 6, so 10 bytes are read: "beta\ngamma".
  std::string text(static_cast<std::size_t>(end - first), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    // pread takes its own position, so it doesn't matter that the first pass left the descriptor
    // at the end.
    const ssize_t got = ::pread(fd, text.data() + done, text.size() - done, static_cast<off_t>(first + done));
    if (got < 0 && errno == EINTR) continue;
    // The file may have become shorter since the first pass; what was read until then is still
    // used.
    if (got <= 0) break;
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  text.resize(done);
  std::string_view rest(text);
  while (!rest.empty() && lines.size() < held) {
    const auto at = rest.find('\n');
    std::string_view line = rest.substr(0, at);
    // Without a further line feed this was the last line, and the empty rest ends the loop.
    rest = at == std::string_view::npos ? std::string_view{} : rest.substr(at + 1);
    // Drops the carriage return of a CRLF line ending.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
}

// ZIP numbers are little-endian; writing byte by byte gives that order on any machine, so 0x0314
// becomes 14 03.
void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(out, static_cast<std::uint16_t>(v >> 16));
}

// The year since 1980 sits above four bits of month and five of day, so 0x21 is year 0, month 1,
// day 1. Entries carry this fixed stamp instead of the time of writing.
constexpr std::uint16_t kDosDate = 0x0021;  // 1980-01-01
constexpr std::uint16_t kDosTime = 0;

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The negative window size asks zlib for a raw stream without its header and checksum, as ZIP
// requires. Sizes are cast to zlib's 32-bit types, so the data must fit them; write_archive checks
// that beforehand.
tl::expected<std::string, IoError> deflate_raw(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return tl::unexpected(IoError::other("could not start the compressor"));
  }
  // deflateBound gives room for the worst case, which lets a single deflate call with Z_FINISH
  // complete the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const auto produced = stream.total_out;
  deflateEnd(&stream);
  // Tested after deflateEnd, so the compressor's memory is released on failure as well.
  if (result != Z_STREAM_END) return tl::unexpected(IoError::other("compression failed"));
  out.resize(produced);
  return out;
}

// Closes its descriptor at the end of the scope; -1 means there is none. Don't copy one, as both
// copies would close the same number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// write may take only part of the bytes, so the loop goes on with the remainder, and it repeats a
// call that a signal interrupted.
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

// Writes each entry as a local header followed by its data, collecting the matching central
// directory records in memory, and ends with that directory and the end record. The format's plain
// size fields are 16 and 32 bits wide, so input beyond them is refused instead of being cut off.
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
    // The checksum covers the uncompressed content, not the packed bytes.
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(entry.content.data()), static_cast<uInt>(entry.content.size())));
    const std::uint16_t flags = is_ascii(entry.name) ? 0 : 0x0800;  // bit 11: the name is UTF-8
    const auto name_size = static_cast<std::uint16_t>(entry.name.size());
    const auto packed = static_cast<std::uint32_t>(compressed->size());
    const auto plain = static_cast<std::uint32_t>(entry.content.size());
    if (offset >= kLimit) return tl::unexpected(IoError::other("the ZIP file would need Zip64"));

    std::string local;
    // The signature comes out as the bytes 50 4B 03 04, "PK" and two numbers. The 20 below is the
    // version needed to extract, 2.0, and the 8 is the deflate method.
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

    // Repeats the flags, checksum and sizes of the local header; the two must agree, so change
    // them together.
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
    // The upper half holds the Unix mode, here a regular file with rw-r--r--. It is read that way
    // because the record above says it was made on Unix.
    put32(central, 0100644u << 16);
    put32(central, static_cast<std::uint32_t>(offset));
    central += entry.name;
    // The next local header starts here. For the 13-character name manifest.json and 100 packed
    // bytes, that is 30 + 13 + 100 = 143 bytes further on.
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
  // After the loop, offset is the end of the last entry's data, which is where the central
  // directory begins.
  put32(end, static_cast<std::uint32_t>(offset));
  put16(end, 0);
  if (auto ok = write_all(fd, central); !ok) return ok;
  return write_all(fd, end);
}

}  // namespace

// Fills up from the file with ".1" appended when the current one is too short. With a count of
// 5000 and 1200 lines in the current file, up to 3800 come from the other, and they go first so
// that the result runs from old to new.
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

// Any failure of stat reads as false, not just a missing file, so write_zip uses this as an early
// answer and leaves the decision to link().
bool exists(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Returns the archive's size in bytes. The parent folders are created when needed, and a path that
// already exists gives EEXIST.
tl::expected<std::uint64_t, IoError> write_zip(const fs::path& path, const std::vector<support::Entry>& entries) {
  const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return tl::unexpected(IoError::from_errno(ec.value()));
  }
  if (support_adapter::exists(path)) return tl::unexpected(IoError::from_errno(EEXIST));
  // The temporary file sits in the target folder because a hard link can't cross file systems. The
  // random part keeps two writers of the same bundle from meeting.
  const fs::path temporary = parent / ("." + path.filename().string() + "." + platform::crypto::uuid_v4().substr(0, 8) + ".part");
  Fd file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
  if (file.fd < 0) return tl::unexpected(IoError::from_errno(errno));
  // Removes the unfinished file on failures before the final name exists.
  auto fail = [&](IoError error) -> tl::expected<std::uint64_t, IoError> {
    (void)::unlink(temporary.c_str());
    return tl::unexpected(std::move(error));
  };
  if (auto ok = write_archive(file.fd, entries); !ok) return fail(ok.error());
  // Flushed before linking, so the final name doesn't appear for data that may not have reached
  // the disk.
  if (::fsync(file.fd) != 0) return fail(IoError::from_errno(errno));
  // link() never replaces: an existing bundle of that name stays as it was.
  if (::link(temporary.c_str(), path.c_str()) != 0) return fail(IoError::from_errno(errno));
  (void)::unlink(temporary.c_str());
  // Flushing the folder makes the new name itself durable. This is a best effort: the bundle is
  // already complete, so a failure isn't reported.
  Fd folder{::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd >= 0) (void)::fsync(folder.fd);
  struct stat st {};
  // The open descriptor still refers to the file after its temporary name is gone.
  if (::fstat(file.fd, &st) != 0) return tl::unexpected(IoError::from_errno(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace ostrel_crash_reports::support_adapter
