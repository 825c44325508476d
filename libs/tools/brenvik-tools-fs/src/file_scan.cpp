#include "file_scan.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <re2/re2.h>

#include <brenvik_util/string.hpp>
#include <platform/text/utf8.hpp>
#include <platform/walk/ignore_walker.hpp>
#include <platform/walk/no_links.hpp>

#include "required_literal.hpp"

namespace brenvik_tools_fs::file_scan {

namespace {

constexpr std::size_t kChunk = std::size_t{256} << 10;
// What each read of the grep tool's search asks for.
constexpr std::size_t kSearchRead = 8192;

// The read size for a file: its size and one byte (so one read reaches the
// end of a small file), at least a page and at most kChunk. Growing the
// buffer allocates the whole chunk, so a small file must not get a large one.
std::size_t chunk_for(std::uint64_t size) {
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(size + 1, 4096, kChunk));
}

// Appends up to `chunk` bytes and answers how many (0 at the end or on an
// error). `consumed` counts the bytes read so far; `at_end` is set when no
// more can come: a read of nothing, or a short read that reaches the size
// the file had when opened, which saves a last read only to learn the end
// (a file reporting size 0, as /proc's do, is read until a read gives nothing).
std::size_t read_chunk(int fd, ReadBuffer& buffer, std::size_t chunk, std::uint64_t size, std::uint64_t& consumed,
                       bool& at_end) {
  char* const into = buffer.grow(chunk);
  while (true) {
    const ssize_t n = ::read(fd, into, chunk);
    if (n < 0 && errno == EINTR) continue;
    const std::size_t got = n > 0 ? static_cast<std::size_t>(n) : 0;
    buffer.commit(got);
    consumed += got;
    if (got == 0 || (got < chunk && size > 0 && consumed == size)) at_end = true;
    return got;
  }
}

std::string_view strip_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Eight bytes at a time: a byte of `word ^ "\n\n…"` is zero exactly where
// the text has a line feed, and the high bit of each non-zero byte is set
// without a carry into the next byte.
std::uint64_t count_newlines(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::uint64_t count = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    const std::uint64_t x = word ^ (kOnes * '\n');
    const std::uint64_t nonzero = ((x & kLow7) + kLow7) | x;
    // One bit at the top of each byte that held a line feed; the multiply
    // sums those bits into the top byte (no popcount instruction is assumed).
    count += (((~nonzero & ~kLow7) >> 7) * kOnes) >> 56;
  }
  for (; p < end; ++p) count += *p == '\n' ? 1 : 0;
  return count;
}

}  // namespace

namespace {

// `fd` as a regular file, or nothing (and `fd` closed).
std::optional<RegularFile> regular(int fd) {
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  return RegularFile{fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0};
}

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

}  // namespace

std::optional<RegularFile> open_regular(const std::filesystem::path& path, Links links) {
  if (links == Links::kRefused) return regular(platform::walk::open_without_links(path, kReadFlags));
  return regular(::open(path.c_str(), kReadFlags));
}

std::optional<RegularFile> open_regular(int folder, const char* name) {
  return regular(::openat(folder, name, kReadFlags | O_NOFOLLOW));
}

std::optional<RegularFile> open_entry(const platform::walk::IgnoreWalker& walker, const platform::walk::Entry& entry,
                                      Links links) {
  const int folder = walker.folder_descriptor();
  if (folder < 0 || entry.relative.empty()) return open_regular(entry.path, links);
  const std::size_t slash = entry.relative.rfind('/');
  return open_regular(folder, entry.relative.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

std::string row_text(std::string_view text) {
  std::string out;
  if (text.size() <= kMaxRowTextBytes) {
    platform::text::append_lossy_utf8(out, text);
    return out;
  }
  platform::text::append_lossy_utf8(out, brenvik_util::string::truncate_to_char_boundary(text, kMaxRowTextBytes));
  out += "... [truncated]";
  return out;
}

void ReadBuffer::erase_front(std::size_t n) {
  n = std::min(n, size_);
  if (n < size_) std::memmove(data_.get(), data_.get() + n, size_ - n);
  size_ -= n;
}

char* ReadBuffer::grow(std::size_t n) {
  if (capacity_ - size_ < n) {
    const std::size_t capacity = std::max(size_ + n, capacity_ * 2);
    auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
    if (size_ > 0) std::memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    capacity_ = capacity;
  }
  return data_.get() + size_;
}

LineReader::LineReader(RegularFile file) : fd_(file.fd), size_(file.size), chunk_(chunk_for(file.size)) {}
LineReader::~LineReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool LineReader::fill() {
  if (end_) return false;
  if (at_ > 0 && at_ * 2 >= buffer_.size()) {
    buffer_.erase_front(at_);
    at_ = 0;
  }
  return read_chunk(fd_, buffer_, chunk_, size_, consumed_, end_) > 0;
}

std::optional<Line> LineReader::next() {
  while (true) {
    const std::size_t newline = buffer_.view().find('\n', at_);
    if (newline != std::string_view::npos) {
      Line line{strip_cr(buffer_.view().substr(at_, newline - at_)), ++number_};
      at_ = newline + 1;
      if (line.text.size() > kMaxLineBytes) {
        line.has_nul = line.text.find('\0') != std::string_view::npos;
        line.text = {};
        line.skipped = true;
      }
      return line;
    }
    if (buffer_.size() - at_ > kMaxLineBytes + 1) {
      // An over-long line: drop what is held and read on to its end.
      Line line{{}, ++number_, true, std::memchr(buffer_.data() + at_, 0, buffer_.size() - at_) != nullptr};
      buffer_.clear();
      at_ = 0;
      while (true) {
        if (end_ || read_chunk(fd_, buffer_, chunk_, size_, consumed_, end_) == 0) {
          end_ = true;
          buffer_.clear();
          return line;
        }
        const std::size_t end = buffer_.view().find('\n');
        const std::size_t upto = end == std::string_view::npos ? buffer_.size() : end;
        line.has_nul = line.has_nul || std::memchr(buffer_.data(), 0, upto) != nullptr;
        if (end != std::string_view::npos) {
          at_ = end + 1;
          return line;
        }
        buffer_.clear();
      }
    }
    if (!fill()) {
      if (at_ < buffer_.size()) {
        Line line{strip_cr(buffer_.view().substr(at_)), ++number_};
        at_ = buffer_.size();
        if (line.text.size() > kMaxLineBytes) {
          line.has_nul = line.text.find('\0') != std::string_view::npos;
          line.text = {};
          line.skipped = true;
        }
        return line;
      }
      return std::nullopt;
    }
  }
}

namespace detail {

namespace {

// The lines of `region` (whole lines, from line `base` + 1) that hold the
// literal, each tested by the line expression. Newlines are counted only up
// to the lines that hold it; answers the lines counted so far in `counted`
// (the offset up to which they are) and whether the sink asked to stop.
bool scan_literal(std::string_view region, const Matcher& matcher, MatchSink& sink, std::uint64_t& base,
                  std::size_t& counted) {
  const std::size_t length = matcher.literal->literal().size();
  std::size_t at = 0;  // start of the first line not yet passed
  while (true) {
    const std::size_t hit = matcher.literal->find(region, at);
    if (hit == std::string_view::npos) return false;
    // `at` follows a line feed, so the search back stops at or after it.
    const std::size_t before = hit == 0 ? std::string_view::npos : region.rfind('\n', hit - 1);
    const std::size_t line_start = before == std::string_view::npos ? 0 : before + 1;
    std::size_t line_end = region.find('\n', hit + length);
    if (line_end == std::string_view::npos) line_end = region.size();
    base += count_newlines(region.substr(counted, line_start - counted));
    counted = line_start;
    const std::string_view line = strip_cr(region.substr(line_start, line_end - line_start));
    if (line.size() <= kMaxLineBytes &&
        re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *matcher.line) &&
        platform::text::is_valid_utf8(line) && !sink.on_match(base + 1, line)) {
      return true;
    }
    at = line_end + 1;
  }
}

}  // namespace

void scan(RegularFile file, const Matcher& matcher, MatchSink& sink) {
  const int fd = file.fd;
  const std::size_t chunk = kSearchRead;
  std::uint64_t consumed = 0;
  ReadBuffer buffer;
  std::uint64_t base = 0;  // lines before buffer[0]
  bool end = false;
  bool skipping = false;   // inside an over-long line whose start was dropped
  std::size_t no_newline = 0;  // leading bytes of the buffer known to hold no line feed
  while (!end) {
    read_chunk(fd, buffer, chunk, file.size, consumed, end);
    std::string_view all = buffer.view();
    if (skipping) {
      const std::size_t newline = all.find('\n');
      if (newline == std::string_view::npos) {
        buffer.clear();
        continue;
      }
      skipping = false;
      ++base;
      buffer.erase_front(newline + 1);
      all = buffer.view();
      no_newline = 0;
    }
    std::size_t region_end = all.size();
    if (!end) {
      // Only the bytes read since the last look can hold the line feed: a
      // long line read 8192 bytes at a time is not searched again each time.
      const void* last = ::memrchr(all.data() + no_newline, '\n', all.size() - no_newline);
      if (last == nullptr) {
        no_newline = all.size();
        if (all.size() > kMaxLineBytes + 1) {
          skipping = true;
          buffer.clear();
          no_newline = 0;
        }
        continue;
      }
      region_end = static_cast<std::size_t>(static_cast<const char*>(last) - all.data()) + 1;
    }
    const std::string_view region = all.substr(0, region_end);
    bool stop = false;
    std::uint64_t next_base = base;  // lines before the next region
    if (matcher.literal != nullptr) {
      std::size_t counted = 0;
      stop = scan_literal(region, matcher, sink, next_base, counted);
      // The last region's remaining lines need no number.
      if (!stop && !end) next_base += count_newlines(region.substr(counted));
    } else if (matcher.buffer != nullptr && region.find('\r') == std::string_view::npos) {
      // Whole-buffer search, unless a "\r" could change what "$" sees.
      std::size_t at = 0;
      std::uint64_t number = base + 1;  // of the line starting at `at`
      re2::StringPiece match;
      while (at < region.size() &&
             matcher.buffer->Match(re2::StringPiece(region.data(), region.size()), at, region.size(),
                                   re2::RE2::UNANCHORED, &match, 1)) {
        const auto start = static_cast<std::size_t>(match.data() - region.data());
        // An empty match after the last line feed is no line.
        if (start == region.size() && region.back() == '\n') break;
        std::size_t line_start = start == 0 ? 0 : region.rfind('\n', start - 1);
        line_start = (start == 0 || line_start == std::string_view::npos) ? 0 : line_start + 1;
        if (line_start < at) line_start = at;
        std::size_t line_end = region.find('\n', start);
        if (line_end == std::string_view::npos) line_end = region.size();
        number += count_newlines(region.substr(at, line_start - at));
        const std::string_view line = region.substr(line_start, line_end - line_start);
        if (line.size() <= kMaxLineBytes && platform::text::is_valid_utf8(line) && !sink.on_match(number, line)) {
          stop = true;
          break;
        }
        at = line_end + 1;
        ++number;
      }
      // The lines after the last match; those before it are counted.
      next_base = number - 1 + count_newlines(region.substr(std::min(at, region.size())));
    } else {
      std::size_t at = 0;
      std::uint64_t number = base;
      while (at < region.size()) {
        std::size_t line_end = region.find('\n', at);
        if (line_end == std::string_view::npos) line_end = region.size();
        const std::string_view line = strip_cr(region.substr(at, line_end - at));
        ++number;
        at = line_end + 1;
        if (line.size() > kMaxLineBytes) continue;
        if (!re2::RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *matcher.line)) continue;
        if (!platform::text::is_valid_utf8(line)) continue;
        if (!sink.on_match(number, line)) {
          stop = true;
          break;
        }
      }
      // Every line of the region was counted on the way.
      next_base = number;
    }
    if (stop) return;
    base = next_base;
    buffer.erase_front(region_end);
    no_newline = buffer.size();
  }
}

}  // namespace detail

}  // namespace brenvik_tools_fs::file_scan
