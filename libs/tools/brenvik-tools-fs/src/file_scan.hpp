#pragma once
// Reading searched files: opened without blocking on FIFOs, the grep tool's
// search in reads of 8192 bytes and the line reader in chunks sized to the
// file, with every line bounded (a longer line is skipped unread, keeping its
// number, so one huge minified line never sits in memory whole).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <platform/async/cancellation.hpp>

#include "brenvik_tools_fs/links.hpp"

namespace re2 {
class RE2;
}

namespace platform::walk {
class IgnoreWalker;
struct Entry;
}  // namespace platform::walk

namespace brenvik_tools_fs::file_scan {

class LiteralFinder;

// Lines longer than this (without the line feed) are skipped.
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;
// Row text beyond this is cut, with "... [truncated]".
inline constexpr std::size_t kMaxRowTextBytes = 2000;

// A regular file open for reading, with the size it had when opened.
struct RegularFile {
  int fd = -1;
  std::uint64_t size = 0;
};

// The file open for reading when it is a regular file; nothing otherwise.
// With `Links::kRefused` no component of `path` may be a symbolic link.
std::optional<RegularFile> open_regular(const std::filesystem::path& path, Links links = Links::kFollowed);
// The same for the file `name` of the open folder `folder`; a link there is
// never followed (the walk lists links as links, so one found here was
// swapped in after the listing).
std::optional<RegularFile> open_regular(int folder, const char* name);
// The same for `entry`, the entry `walker` gave last: by name in the folder
// the walker holds open, which saves resolving its path again.
std::optional<RegularFile> open_entry(const platform::walk::IgnoreWalker& walker, const platform::walk::Entry& entry,
                                      Links links = Links::kFollowed);

// `text` cut at a character boundary at or before kMaxRowTextBytes, followed
// by "... [truncated]" when cut; invalid UTF-8 replaced.
std::string row_text(std::string_view text);

// One line of a file: its text without "\n" (and a "\r" before it) and its
// number from 1. `skipped` for a line over kMaxLineBytes (its text is empty;
// `has_nul` tells whether a NUL byte was seen in it).
struct Line {
  std::string_view text;
  std::uint64_t number = 0;
  bool skipped = false;
  bool has_nul = false;
};

// Bytes read from a file. Unlike a std::string it grows without filling the
// new room first, so each byte read is written once.
class ReadBuffer {
 public:
  const char* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_.get(), size_}; }
  void clear() { size_ = 0; }
  // Drops the first `n` bytes.
  void erase_front(std::size_t n);
  // Room for `n` more bytes after the held ones; `commit` counts those written.
  char* grow(std::size_t n);
  void commit(std::size_t n) { size_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Lines of an open file, in order; owns the descriptor. A read error ends
// the file.
class LineReader {
 public:
  explicit LineReader(RegularFile file);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line (valid until the next call), or nothing at the end.
  std::optional<Line> next();

 private:
  bool fill();
  int fd_;
  std::uint64_t size_;
  std::uint64_t consumed_ = 0;
  std::size_t chunk_;
  ReadBuffer buffer_;
  std::size_t at_ = 0;
  bool end_ = false;
  std::uint64_t number_ = 0;
};

// How the lines of a file are tested. `line` decides for each line. With
// `literal` (a text every match holds) only the lines that hold it are
// tested; otherwise whole buffers of lines are searched with `buffer` (the
// same expression compiled multi-line with never_nl) when given, and each
// line is tested when not.
struct Matcher {
  const re2::RE2* line = nullptr;
  const re2::RE2* buffer = nullptr;
  const LiteralFinder* literal = nullptr;
};

// Calls `on_match(number, text)` for every line of the file that the
// matcher's expression finds a match in (in line order), skipping over-long
// lines and lines that are not valid UTF-8, until `on_match` answers false.
template <class F>
void scan_matches(RegularFile file, const Matcher& matcher, F&& on_match);

namespace detail {
struct MatchSink {
  virtual ~MatchSink() = default;
  virtual bool on_match(std::uint64_t number, std::string_view text) = 0;
};
void scan(RegularFile file, const Matcher& matcher, MatchSink& sink);
}  // namespace detail

template <class F>
void scan_matches(RegularFile file, const Matcher& matcher, F&& on_match) {
  struct Sink final : detail::MatchSink {
    explicit Sink(F& f) : f(f) {}
    bool on_match(std::uint64_t number, std::string_view text) override { return f(number, text); }
    F& f;
  } sink(on_match);
  detail::scan(file, matcher, sink);
}

}  // namespace brenvik_tools_fs::file_scan
