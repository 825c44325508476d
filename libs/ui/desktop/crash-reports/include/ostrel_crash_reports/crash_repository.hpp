#pragma once
// The crash reporter's files in one folder: a JSON file per crash report with
// its attachments beside it (same stem, another extension), a marker per
// running process ("session-<pid>.json") and an optional "pending-crash.json".
// Free functions over a folder; no state, no locks. Every file is written
// through "<name>.part", synced and renamed, and the folder synced, so a
// reader never sees half a file. Files are 0600, folders 0700.
//
// Safe from any thread, a panicking one included.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "ostrel_crash_reports/io_error.hpp"
#include "ostrel_crash_reports/report.hpp"

namespace ostrel_crash_reports::crash_repository {

namespace fs = std::filesystem;

template <class T>
using IoResult = tl::expected<T, IoError>;

// Bounds of what readers take in; larger files count as damaged.
inline constexpr std::size_t kMaxCrashFileBytes = 16u << 20;
inline constexpr std::size_t kMaxMarkerBytes = 64u << 10;
inline constexpr std::size_t kKeep = 50;

struct SessionMarker {
  std::uint32_t pid = 0;
  report::Timestamp started_at;
  std::string version;
  friend bool operator==(const SessionMarker&, const SessionMarker&) = default;
};

struct PendingMarker {
  std::string message;
  std::string created_at;  // as stored, not parsed
  std::uint32_t pid = 0;
  friend bool operator==(const PendingMarker&, const PendingMarker&) = default;
};

struct Attachment {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
};

// $XDG_STATE_HOME/<bundle id> when that is absolute, else
// $HOME/.local/state/<bundle id>, else ".<bundle id>/logs".
fs::path logs_dir(std::string_view bundle_id);
// `logs_dir` from given environment values (for tests).
fs::path logs_dir_from(std::string_view bundle_id, const std::optional<std::string>& xdg_state_home,
                       const std::optional<std::string>& home);

// "crash-" + %Y%m%d-%H%M%S (UTC) + "-" + short id + ".json".
std::string crash_file_name(const report::CrashReport& report);

IoResult<fs::path> save(const fs::path& dir, const report::CrashReport& report);
IoResult<std::vector<report::CrashSummary>> list(const fs::path& dir);
IoResult<std::pair<fs::path, report::CrashReport>> find(const fs::path& dir, std::string_view id);
IoResult<report::CrashReport> read_file(const fs::path& path);
std::string to_json(const report::CrashReport& report);
IoResult<std::vector<fs::path>> files(const fs::path& dir);
IoResult<fs::path> copy_beside(const fs::path& crash_path, std::string_view extension, const fs::path& source);
std::vector<fs::path> siblings(const fs::path& crash_path);
IoResult<std::vector<Attachment>> attachments(const fs::path& dir, std::string_view id);
bool remove_with_attachments(const fs::path& crash_path);
IoResult<std::size_t> prune(const fs::path& dir, std::size_t keep);
IoResult<void> write_bytes_atomically(const fs::path& path, std::string_view bytes);
IoResult<void> write_session(const fs::path& dir, const SessionMarker& marker);
IoResult<void> remove_session(const fs::path& dir, std::uint32_t pid);
IoResult<std::vector<SessionMarker>> sessions(const fs::path& dir);
IoResult<std::optional<PendingMarker>> take_pending(const fs::path& dir);

// The path with its last extension replaced ("a/crash-x.json" + "macos.ips"
// gives "a/crash-x.macos.ips").
fs::path with_extension(const fs::path& path, std::string_view extension);

}  // namespace ostrel_crash_reports::crash_repository
