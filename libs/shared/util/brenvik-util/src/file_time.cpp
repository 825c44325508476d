/*
 * Guards against overwriting a file that was not read or that changed after it was read.
 * FileTimeState keeps one FileTimeTracker per session behind a reader-writer lock; a tracker maps
 * normalized paths to the time of the last read and a stamp of the file's identity, size and
 * modification time. A read must be recorded before assert_not_modified can succeed, and that
 * check compares the file's present state with the recorded entry.
 */
#include "brenvik_util/file_time.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <platform/log/log.hpp>

namespace brenvik_util::file_time {

namespace {

const platform::log::Logger kLog{"brenvik_util::file_time"};

WallTime system_now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

WallTime from_timespec(const struct timespec& ts) {
  return WallTime(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

// None when the path cannot be resolved, for example because it does not exist. realpath allocates
// its result here, so it must be freed after copying.
std::optional<std::string> canonical(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// The text of an errno value, as the other tool errors show it.
std::string os_text(int error) {
  // The strerror_r used here returns a pointer that need not point into `buffer`, so the returned
  // text is what gets used.
  char buffer[256] = {};
  const char* text = strerror_r(error, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

std::string format_time(WallTime time) {
  // Times before 1970 have no sensible "since epoch" text.
  if (time.time_since_epoch().count() < 0) return "unknown time";
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return std::to_string(seconds) + "s since epoch";
}

// Normalizes a path by its text alone: repeated and trailing slashes and "." parts go, so
// "/a//./b/" becomes "/a/b". A leading "." of a relative path stays ("./a"), and ".." is kept,
// since dropping it could name another file when symbolic links are involved.
std::string path_key(std::string_view path) {
  std::string out;
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) out = "/";
  bool first = true;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    // Moves past the slash. After the last part this exceeds path.size(), which ends the loop.
    at = end + 1;
    if (part.empty()) continue;
    const bool leading = first && !absolute;
    first = false;
    if (part == "." && !leading) continue;
    if (!out.empty() && out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

FileTimeError FileTimeError::not_read(std::string path) { return FileTimeError(Kind::NotRead, std::move(path)); }

FileTimeError FileTimeError::modified(std::string path, WallTime read_time, WallTime modified_time) {
  FileTimeError e(Kind::Modified, std::move(path));
  e.read_time_ = read_time;
  e.modified_time_ = modified_time;
  return e;
}

FileTimeError FileTimeError::check_failed(std::string path, std::string error) {
  FileTimeError e(Kind::CheckFailed, std::move(path));
  e.error_ = std::move(error);
  return e;
}

std::string FileTimeError::message() const {
  switch (kind_) {
    case Kind::NotRead:
      return "You must read the file " + path_ + " before overwriting it. Use the Read tool first.";
    case Kind::Modified:
      return "File " + path_ + " has been modified since it was last read.\nLast modification: " +
             format_time(modified_time_) + "\nLast read: " + format_time(read_time_) +
             "\n\nPlease read the file again before modifying it.";
    case Kind::CheckFailed:
      return "Failed to check modification time for " + path_ + ": " + error_;
  }
  return {};
}

// An empty clock selects the system clock, so FileTimeState can hand its own clock on without
// checking it.
FileTimeTracker::FileTimeTracker(WallClock clock) : clock_(clock ? std::move(clock) : WallClock(system_now)) {}

// stat follows symbolic links, so the stamp describes the target; none when the file cannot be
// examined.
std::optional<FileTimeTracker::Stamp> FileTimeTracker::examine(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, from_timespec(st.st_mtim)};
}

void FileTimeTracker::record_read(const std::string& path, std::optional<Stamp> stamp) {
  kLog.debug("Recording file read time", {{"path", path}});
  // A later read of the same path replaces the earlier entry, which is how reading again clears a
  // "modified" error.
  reads_[path_key(path)] = Entry{clock_(), stamp};
}

tl::expected<void, FileTimeError> FileTimeTracker::assert_not_modified(const std::string& path) const {
  // Entries are stored under the path given to record_read, which is not resolved there. Looking
  // up the resolved path first and the given one second finds a read recorded under either name.
  const std::string resolved = canonical(path).value_or(path);
  auto found = reads_.find(path_key(resolved));
  if (found == reads_.end()) found = reads_.find(path_key(path));
  if (found == reads_.end()) return tl::unexpected(FileTimeError::not_read(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return tl::unexpected(FileTimeError::check_failed(path, os_text(errno)));
  const WallTime modified = from_timespec(st.st_mtim);
  const Entry& entry = found->second;
  // Strictly later: a modification time equal to the read time does not count by itself.
  const bool later = modified > entry.read;
  // The stamp catches changes the time comparison misses, such as a file replaced by one with an
  // older modification time. Without a stamp only the time comparison applies.
  const bool changed = entry.stamp && (entry.stamp->device != st.st_dev || entry.stamp->inode != st.st_ino ||
                                       entry.stamp->size != st.st_size || entry.stamp->modified != modified);
  if (later || changed) {
    kLog.warn("File modified since last read", {{"path", path}});
    return tl::unexpected(FileTimeError::modified(path, entry.read, modified));
  }
  return {};
}

FileTimeState::FileTimeState(WallClock clock) : clock_(std::move(clock)) {}

void FileTimeState::record_read(const std::string& session_id, const std::string& path) {
  // The file is examined first: the exclusive lock covers only the clock and the map.
  auto stamp = FileTimeTracker::examine(path);
  std::unique_lock guard(lock_);
  auto found = sessions_.find(session_id);
  // The first read in a session creates its tracker.
  if (found == sessions_.end()) found = sessions_.emplace(session_id, FileTimeTracker(clock_)).first;
  found->second.record_read(path, std::move(stamp));
}

tl::expected<void, FileTimeError> FileTimeState::assert_not_modified(const std::string& session_id,
                                                                     const std::string& path) const {
  // Checks only look things up, so they can share the lock with each other while record_read waits
  // for exclusive access.
  std::shared_lock guard(lock_);
  const auto found = sessions_.find(session_id);
  if (found == sessions_.end()) return tl::unexpected(FileTimeError::not_read(path));
  return found->second.assert_not_modified(path);
}

}  // namespace brenvik_util::file_time
