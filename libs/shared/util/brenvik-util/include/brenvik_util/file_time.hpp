#pragma once
// The read-before-write guard: for each session, when each file was last read
// (or written) through the built-in tools, so that a tool may change a file
// only after it was read and only while nobody changed it since.
//
// A file passes when its modification time is not later than the recorded
// read time and, when the file could be examined at the read, its
// modification time, size and inode are still the ones seen then (a coarse
// file-system clock can give a later change an earlier time).
//
// `FileTimeState` is shared by all tool calls of all sessions; checks share
// its lock and run their file-system calls under it, so call it from the
// tool's own thread, never from the interface thread.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tl/expected.hpp>

namespace brenvik_util::file_time {

using WallTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using WallClock = std::function<WallTime()>;

// "unknown time" before the epoch, else the whole seconds and "s since epoch".
std::string format_time(WallTime time);

// The text under which a path is recorded: repeated separators, a trailing
// separator and "." components other than a leading one dropped.
std::string path_key(std::string_view path);

class FileTimeError {
 public:
  enum class Kind { NotRead, Modified, CheckFailed };

  static FileTimeError not_read(std::string path);
  static FileTimeError modified(std::string path, WallTime read_time, WallTime modified_time);
  static FileTimeError check_failed(std::string path, std::string error);

  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  WallTime read_time() const { return read_time_; }
  WallTime modified_time() const { return modified_time_; }
  const std::string& error() const { return error_; }

  std::string message() const;

 private:
  FileTimeError(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {}
  Kind kind_;
  std::string path_;
  WallTime read_time_{};
  WallTime modified_time_{};
  std::string error_;
};

// The reads of one session. Not thread-safe on its own; `FileTimeState`
// guards it.
class FileTimeTracker {
 public:
  explicit FileTimeTracker(WallClock clock = {});

  // The file as a read saw it, when it could be examined.
  struct Stamp {
    dev_t device;
    ino_t inode;
    off_t size;
    WallTime modified;
  };
  // Looks at the file on disk: done before any lock is taken, since a slow
  // file system must not hold up other sessions' checks.
  static std::optional<Stamp> examine(const std::string& path);

  void record_read(const std::string& path) { record_read(path, examine(path)); }
  void record_read(const std::string& path, std::optional<Stamp> stamp);
  tl::expected<void, FileTimeError> assert_not_modified(const std::string& path) const;

 private:
  struct Entry {
    WallTime read;
    std::optional<Stamp> stamp;  // the file as the read saw it, when it could be examined
  };
  WallClock clock_;
  std::unordered_map<std::string, Entry> reads_;
};

class FileTimeState {
 public:
  // `clock` gives the wall-clock time of a read; the system clock when empty.
  explicit FileTimeState(WallClock clock = {});

  void record_read(const std::string& session_id, const std::string& path);
  tl::expected<void, FileTimeError> assert_not_modified(const std::string& session_id,
                                                        const std::string& path) const;

 private:
  WallClock clock_;
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, FileTimeTracker> sessions_;
};

}  // namespace brenvik_util::file_time
