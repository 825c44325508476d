#pragma once
// File access and small text helpers shared by the importers' sources.
//
// Every file is opened with O_NONBLOCK and checked with fstat before it is
// read, so a FIFO, socket or device in a scanned folder is refused ("not a
// regular file") instead of stalling the reader.

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <platform/json/parse.hpp>
#include <platform/json/value.hpp>

#include "memory_importers/error.hpp"
#include "memory_importers/importer.hpp"

namespace memory_importers::files {

// An open file descriptor, closed on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_ = -1;
};

// A regular file opened for reading, with its size and modification time at
// opening.
struct OpenFile {
  Fd fd;
  std::uint64_t size = 0;
  struct timespec mtime {};
};
tl::expected<OpenFile, IoError> open_regular(const std::filesystem::path& path);

// The whole file, refused once more than `limit` bytes have arrived.
tl::expected<std::string, IoError> read_bounded(const std::filesystem::path& path, std::uint64_t limit);
// The same, and the bytes must be UTF-8.
tl::expected<std::string, IoError> read_text(const std::filesystem::path& path, std::uint64_t limit);

// The bytes of the first `count` lines of a regular file, each with its
// "\n" (the last may lack it). A line longer than `max_line` bytes fails
// with an invalid-data error.
tl::expected<std::string, IoError> read_head(const std::filesystem::path& path, std::uint64_t count,
                                             std::size_t max_line);

// Reads the heads of many files, one after another, into one buffer that it
// keeps between files: a scan of a folder allocates for the largest head
// only. One thread at a time.
class HeadReader {
 public:
  // The same head as `read_head` with the file's size and modification time
  // at opening (no second look-up of the path for them). The text is a view
  // into the reader's buffer, valid until its next `read`.
  struct Head {
    std::string_view text;
    std::uint64_t size = 0;
    struct timespec mtime {};
  };
  tl::expected<Head, IoError> read(const std::filesystem::path& path, std::uint64_t count, std::size_t max_line);

 private:
  // Only its size grows; the head is its first bytes.
  std::string buffer_;
};

// The path as text, invalid UTF-8 as U+FFFD.
std::string display(const std::filesystem::path& path);
// The final component as Rust's `Path::file_name` finds it (trailing
// separators and "." components ignored; none for a root or "..").
std::optional<std::string> file_name(const std::filesystem::path& path);
// The text after the last "." of the final component, none when the name
// has no dot past its first character.
std::optional<std::string> extension(const std::filesystem::path& path);
bool has_extension(const std::filesystem::path& path, std::string_view wanted);

// Outside documents may start with a byte-order mark.
inline platform::json::ParseOptions outside_options() {
  platform::json::ParseOptions options;
  options.skip_byte_order_mark = true;
  return options;
}

// Calls fn(line number from 1, line) for each line split at "\n" with a "\r"
// before it removed; a last line without "\n" counts, an empty text after
// the last "\n" does not.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    fn(++number, line);
  }
}

// A note of at most 200 characters of reason.
ImportNote note(const std::filesystem::path& path, std::string place, std::string_view reason);
// "line N".
std::string line_place(std::size_t number);

// The note for a source that gave no messages.
inline constexpr std::string_view kNoMessages = "no messages found";

}  // namespace memory_importers::files
