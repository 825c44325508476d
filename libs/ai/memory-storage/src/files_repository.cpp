#include "memory_storage/files.hpp"

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <brenvik_storage/descriptor.hpp>
#include <memory_domain/dag/node.hpp>
#include <memory_domain/events.hpp>
#include <memory_domain/memory.hpp>
#include <memory_domain/state.hpp>
#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>

namespace memory_storage::files {

namespace {

namespace json = platform::json;
using brenvik_storage::Descriptor;

const platform::log::Logger kFilesLog{"memory_storage::files"};

constexpr std::uint64_t kFirstTailChunk = 64 * 1024;

StorageError errno_error(const fs::path& path) { return StorageError::io_errno(path, errno); }

StorageError sync_error(const fs::path& path, const brenvik_storage::StorageError& e) {
  return StorageError::io_errno(path, e.os_error() != 0 ? e.os_error() : EIO);
}

Result<Descriptor> open_file(const fs::path& path, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Descriptor(fd);
    if (errno != EINTR) return fail(errno_error(path));
  }
}

// The same, with a missing file as no descriptor (no error is made for it:
// opening a memory looks for several files that are usually absent).
Result<std::optional<Descriptor>> open_if_exists(const fs::path& path, int flags) {
  for (;;) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd >= 0) return std::optional<Descriptor>(Descriptor(fd));
    if (errno == ENOENT) return std::optional<Descriptor>();
    if (errno != EINTR) return fail(errno_error(path));
  }
}

// Writes everything, resuming after short writes and signals; errno on failure.
int write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::string_view trim_jsonl(std::string_view text) {
  std::size_t b = 0, e = text.size();
  while (b < e && is_jsonl_space(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && is_jsonl_space(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

// Any single JSON value with nothing after it, however deeply nested: depth is
// a reader's limit, not a sign of a torn write.
bool well_formed(std::string_view trimmed) {
  json::ParseOptions options;
  options.max_depth = std::numeric_limits<std::size_t>::max();
  return json::validate(trimmed, options).has_value();
}

template <class T>
tl::expected<T, json::Error> read_record(std::string_view text) {
  json::ParseOptions options;
  options.max_depth = memory_domain::state::kReadDepth;
  if constexpr (std::is_same_v<T, memory_domain::dag::node::Node>) {
    return memory_domain::dag::node::read_line(text);
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return json::parse(text, options);
  } else {
    return json::read_text<T>(text, options);
  }
}

}  // namespace

fs::path with_suffix(const fs::path& path, std::string_view suffix) {
  if (!path.has_filename()) return path / fs::path(std::string(suffix));
  fs::path out = path;
  out.replace_filename(path.filename().native() + std::string(suffix));
  return out;
}

Result<void> sync_folder(const fs::path& folder) {
  const fs::path dir = folder.empty() ? fs::path(".") : folder;
  auto fd = open_file(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return fail(std::move(fd.error()));
  if (auto r = fd->sync(); !r) return fail(sync_error(dir, r.error()));
  return {};
}

void sync_folder_after_change(const fs::path& folder) {
  if (auto r = sync_folder(folder); !r) {
    kFilesLog.warn("A folder could not be synced after a change", {{"error", r.error().message()}});
  }
}

Result<void> sync_file(const fs::path& path) {
  auto fd = open_file(path, O_WRONLY);
  if (!fd) return fail(std::move(fd.error()));
  if (auto r = fd->sync(); !r) return fail(sync_error(path, r.error()));
  return {};
}

Result<void> atomic_write(const fs::path& path, std::string_view bytes) {
  if (auto r = atomic_write_unsynced_name(path, bytes); !r) return r;
  // Without this a power loss may bring back the old document.
  sync_folder_after_change(path.parent_path());
  return {};
}

Result<void> atomic_write_unsynced_name(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = with_suffix(path, ".tmp");
  {
    auto fd = open_file(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (!fd) return fail(std::move(fd.error()));
    if (const int e = write_fully(fd->get(), bytes); e != 0) return fail(StorageError::io_errno(tmp, e));
    if (auto r = fd->sync(); !r) return fail(sync_error(tmp, r.error()));
    if (::close(fd->release()) != 0 && errno != EINTR) return fail(errno_error(tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(errno_error(path));
  return {};
}

Result<void> remove_file_if_exists(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(errno_error(path));
  return {};
}

Result<void> remove_dir_if_exists(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(StorageError::io(path, ec));
  return {};
}

Result<std::optional<std::string>> read_optional(const fs::path& path) {
  auto opened = open_if_exists(path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return std::optional<std::string>{};
  Descriptor* fd = &**opened;
  // Most documents are small: a first read of a few KiB takes them whole
  // without asking for the size. A file that fills it is sized once with
  // fstat (one byte beyond, so its end shows as a short read) and read on
  // without growing (and so copying) the buffer again.
  constexpr std::size_t kFirstRead = 8 * 1024;
  std::string out(kFirstRead, '\0');
  std::size_t have = 0;
  bool sized = false;
  for (;;) {
    if (have == out.size()) {
      std::size_t next = out.size() * 2;
      if (!sized) {
        struct stat st {};
        if (::fstat(fd->get(), &st) != 0) return fail(errno_error(path));
        sized = true;
        if (st.st_size > 0) next = std::max(next, static_cast<std::size_t>(st.st_size) + 1);
      }
      out.resize(next);
    }
    const ssize_t n = ::read(fd->get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error(path));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return std::optional<std::string>(std::move(out));
}

Result<void> finish_tail(const fs::path& path, std::uint64_t file_length, std::uint64_t valid_length,
                         std::optional<unsigned char> last_byte) {
  if (valid_length < file_length) {
    kFilesLog.warn("trimmed torn final line",
                   {{"path", error::display(path)}, {"dropped", file_length - valid_length}});
    auto fd = open_file(path, O_WRONLY);
    if (!fd) return fail(std::move(fd.error()));
    if (::ftruncate(fd->get(), static_cast<off_t>(valid_length)) != 0) return fail(errno_error(path));
    return {};
  }
  if (file_length > 0 && last_byte && *last_byte != '\n') {
    auto fd = open_file(path, O_WRONLY | O_APPEND);
    if (!fd) return fail(std::move(fd.error()));
    if (const int e = write_fully(fd->get(), "\n"); e != 0) return fail(StorageError::io_errno(path, e));
  }
  return {};
}

template <class T>
Result<std::vector<T>> read_jsonl(const fs::path& path) {
  auto content = read_optional(path);
  if (!content) return fail(std::move(content.error()));
  std::vector<T> out;
  if (!*content) return out;
  const std::string_view text = **content;
  // Records may be large (a ledger node holds a variant of every payload
  // kind): size the list once instead of moving it as it grows.
  std::size_t lines = 1;
  const char* const end_of_text = text.data() + text.size();
  for (const char* p = text.data();;) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end_of_text - p));
    if (nl == nullptr) break;
    ++lines;
    p = static_cast<const char*>(nl) + 1;
  }
  out.reserve(lines);
  std::uint64_t valid = text.size();
  std::uint64_t line = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    ++line;
    const std::size_t lf = text.find('\n', at);
    const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
    const std::string_view segment = trim_jsonl(text.substr(at, end - at));
    if (!segment.empty()) {
      auto record = read_record<T>(segment);
      if (!record) {
        if (end == text.size() && !well_formed(segment)) {
          valid = at;
          break;
        }
        return fail(StorageError::corrupt(path, "line " + std::to_string(line) + ": " + record.error().message()));
      }
      out.push_back(std::move(*record));
    }
    at = end;
  }
  std::optional<unsigned char> last;
  if (!text.empty()) last = static_cast<unsigned char>(text.back());
  if (auto r = finish_tail(path, text.size(), valid, last); !r) return fail(std::move(r.error()));
  return out;
}

template Result<std::vector<memory_domain::dag::node::Node>> read_jsonl(const fs::path&);
template Result<std::vector<memory_domain::events::Event>> read_jsonl(const fs::path&);
template Result<std::vector<memory_domain::memory::SnapshotRecord>> read_jsonl(const fs::path&);
template Result<std::vector<json::Value>> read_jsonl(const fs::path&);

Result<void> repair_jsonl_tail(const fs::path& path) {
  auto opened = open_if_exists(path, O_RDONLY);
  if (!opened) return fail(std::move(opened.error()));
  if (!*opened) return {};
  Descriptor* fd = &**opened;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(errno_error(path));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);

  // `buffer` holds the file from `start` to its end.
  std::string buffer;
  std::uint64_t start = length;
  std::uint64_t chunk = kFirstTailChunk;
  std::size_t content_end = 0;  // end of the buffer without its trailing whitespace
  std::size_t line_start = 0;   // in the buffer
  bool found_lf = false;
  while (true) {
    const std::uint64_t size = std::min(chunk, start);
    const std::uint64_t from = start - size;
    // The new chunk goes in front of what was read before.
    std::string joined(static_cast<std::size_t>(size), '\0');
    std::size_t got = 0;
    while (got < joined.size()) {
      const ssize_t n = ::pread(fd->get(), joined.data() + got, joined.size() - got, static_cast<off_t>(from + got));
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error(path));
      }
      if (n == 0) return fail(StorageError::io_errno(path, EIO));  // the file shrank under us
      got += static_cast<std::size_t>(n);
    }
    if (buffer.empty()) {
      buffer = std::move(joined);
    } else {
      joined += buffer;
      buffer = std::move(joined);
    }
    start = from;
    content_end = buffer.size();
    while (content_end > 0 && is_jsonl_space(static_cast<unsigned char>(buffer[content_end - 1]))) --content_end;
    const std::size_t lf = content_end == 0 ? std::string::npos : buffer.rfind('\n', content_end - 1);
    if (lf != std::string::npos) {
      found_lf = true;
      line_start = lf + 1;
      break;
    }
    if (start == 0) break;
    chunk = chunk > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : chunk * 2;
  }
  if (!found_lf) line_start = 0;

  std::uint64_t valid = length;
  if (content_end > line_start) {
    const std::string_view last_line = trim_jsonl(std::string_view(buffer).substr(line_start, content_end - line_start));
    if (!well_formed(last_line)) {
      const std::string_view trailing = std::string_view(buffer).substr(content_end);
      const std::size_t lf = trailing.find('\n');
      // A "\n" inside the trailing whitespace that is not the final byte puts a
      // blank segment after the bad line: that is corruption, not a torn write.
      if (lf != std::string_view::npos && lf + 1 != trailing.size()) return {};
      valid = start + line_start;
    }
  }
  std::optional<unsigned char> last;
  if (!buffer.empty()) last = static_cast<unsigned char>(buffer.back());
  return finish_tail(path, length, valid, last);
}

namespace {

// fsync, repeated while a signal interrupts it; 0 or the error number (EIO
// when the system gave none).
int sync_fd(int fd) {
  for (;;) {
    if (::fsync(fd) == 0) return 0;
    if (errno != EINTR) return errno != 0 ? errno : EIO;
  }
}

// Writes `line` and "\n" at the end of the log open as `fd` (O_APPEND) and
// syncs it when asked; `created` says the file was just made, so its folder
// is synced too. On a failure the file is cut back to its length before.
tl::expected<void, AppendFailure> append_to(int fd, const fs::path& path, std::string_view line, Durability durability,
                                            bool created) {
  std::string buffer;
  buffer.reserve(line.size() + 1);
  buffer.append(line);
  buffer.push_back('\n');

  std::optional<StorageError> failure;
  std::size_t written = 0;
  while (written < buffer.size()) {
    const ssize_t n = ::write(fd, buffer.data() + written, buffer.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure = StorageError::io_errno(path, n < 0 ? errno : EIO);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (!failure && durability == Durability::kSynced) {
    if (const int e = sync_fd(fd); e != 0) failure = StorageError::io_errno(path, e);
  }
  if (!failure && created) {
    // A new log's name is not durable until its folder is synced.
    if (auto r = sync_folder(path.parent_path()); !r) failure = std::move(r.error());
  }
  if (!failure) return {};

  // Leave no part of an unacknowledged line for the next append to glue onto.
  // The callers serialise the writers of a log, so the file ends with exactly
  // the bytes this call wrote.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) < written)
    return tl::unexpected(AppendFailure{std::move(*failure), written > 0});
  const off_t before = st.st_size - static_cast<off_t>(written);
  bool cut = ::ftruncate(fd, before) == 0;
  if (cut && durability == Durability::kSynced) cut = sync_fd(fd) == 0;
  return tl::unexpected(AppendFailure{std::move(*failure), !cut});
}

// Opens the log for appending, making it when it is missing (`created`).
Result<Descriptor> open_log(const fs::path& path, bool& created) {
  created = false;
  auto fd = open_file(path, O_WRONLY | O_APPEND);
  if (!fd && fd.error().kind() == StorageError::Kind::NotFound) {
    fd = open_file(path, O_WRONLY | O_APPEND | O_CREAT, 0666);
    created = fd.has_value();
  }
  return fd;
}

}  // namespace

tl::expected<void, AppendFailure> append_line_restoring(const fs::path& path, std::string_view line,
                                                        Durability durability) {
  bool created = false;
  auto fd = open_log(path, created);
  if (!fd) return tl::unexpected(AppendFailure{std::move(fd.error()), false});
  return append_to(fd->get(), path, line, durability, created);
}

tl::expected<void, AppendFailure> OpenLog::append(std::string_view line, Durability durability) {
  if (fd_ >= 0) {
    // Still the file the path names? Otherwise it is opened again below.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != device_ ||
        static_cast<std::uint64_t>(st.st_ino) != inode_)
      close();
  }
  bool created = false;
  if (fd_ < 0) {
    auto fd = open_log(path_, created);
    if (!fd) return tl::unexpected(AppendFailure{std::move(fd.error()), false});
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return tl::unexpected(AppendFailure{errno_error(path_), false});
    device_ = static_cast<std::uint64_t>(st.st_dev);
    inode_ = static_cast<std::uint64_t>(st.st_ino);
    fd_ = fd->release();
  }
  return append_to(fd_, path_, line, durability, created);
}

void OpenLog::close() {
  // Linux releases the descriptor even when close fails: never retry.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void> append_line(const fs::path& path, std::string_view line) {
  if (auto r = append_line_restoring(path, line, Durability::kPlain); !r) return fail(std::move(r.error().error));
  return {};
}

Result<void> append_line_synced(const fs::path& path, std::string_view line) {
  if (auto r = append_line_restoring(path, line, Durability::kSynced); !r) return fail(std::move(r.error().error));
  return {};
}

}  // namespace memory_storage::files
