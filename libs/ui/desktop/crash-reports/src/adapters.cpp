/*
 * Answers questions about the machine, its processes and earlier crash notes straight from the
 * file system and the scheduler, keeping no state between calls. The note lookup filters by file
 * name, then by modification time, then by the pid inside the parsed note, so the cheap checks run
 * before a file is opened. Failed reads come back as values such as "unknown", 0, false or
 * Unavailable.
 */
#include "ostrel_crash_reports/adapters.hpp"

#include <sched.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include <brenvik_util/rfc3339.hpp>

#include "file_io.hpp"

namespace ostrel_crash_reports::machine_adapter {

std::string os_release_version(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // On a last line without a line feed, `end` is npos: the line takes all the rest and `text`
    // becomes empty, which ends the loop.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string_view value = line.substr(11);
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
      value.remove_suffix(1);
    }
    // The size check keeps a lone quote from counting as both ends of a pair. `VERSION_ID="22.04"`
    // gives 22.04.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (value.empty()) return "unknown";
    return std::string(value);
  }
  return "unknown";
}

report::SystemInfo here() {
  report::SystemInfo info;
  info.os_name = "linux";
  auto text = file_io::read_bounded("/etc/os-release", 64 * 1024);
  info.os_version = text ? os_release_version(*text) : "unknown";
#if defined(__x86_64__)
  info.arch = "x86_64";
#elif defined(__aarch64__)
  info.arch = "aarch64";
#else
  info.arch = "unknown";
#endif
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's processor mask is larger than cpu_set_t, and the count is
  // then 0.
  info.cpu_count = sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<std::uint64_t>(CPU_COUNT(&set)) : 0;
  return info;
}

}  // namespace ostrel_crash_reports::machine_adapter

namespace ostrel_crash_reports::process_adapter {

bool running_as(std::uint32_t pid, std::string_view name) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  if (!std::filesystem::exists(proc, ec) || ec) return false;
  if (name.empty()) return true;
  const auto exe = std::filesystem::read_symlink(proc / "exe", ec);
  // The link of another user's process may be unreadable; such a process counts as not ours.
  if (ec) return false;
  std::string file = exe.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (file.ends_with(kDeleted)) file.resize(file.size() - kDeleted.size());
  return file.find(name) != std::string::npos;
}

}  // namespace ostrel_crash_reports::process_adapter

namespace ostrel_crash_reports::diagnostic_reports_adapter {

namespace fs = std::filesystem;

std::vector<fs::path> default_dirs(const fs::path& logs_dir) { return {logs_dir / "system-reports"}; }

MacosLookup find(const std::vector<fs::path>& dirs, std::string_view process_name, std::uint32_t pid,
                 report::Time started) {
  const std::string prefix = std::string(process_name) + "-";
  // Pids are reused, so the window keeps out old notes of another process with the same pid. A run
  // started at 12:00:00 accepts notes modified from 11:55:00 on.
  const auto window_start = started - std::chrono::seconds{300};
  std::vector<std::string> notes;
  std::optional<Found> kept;
  std::optional<report::Time> kept_time;
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
      // A folder that does not exist holds no notes and is no failure, so it leads to NotFound,
      // not Unavailable.
      if (ec == std::errc::no_such_file_or_directory) continue;
      notes.push_back(dir.string() + ": " + ec.message());
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path path = it->path();
      const std::string name = path.filename().string();
      if (!name.starts_with(prefix) || !name.ends_with(".ips")) continue;
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) continue;
      const report::Time modified{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
      if (modified < window_start) continue;
      auto text = file_io::read_bounded(path, ips::kMaxNoteBytes);
      if (!text) {
        notes.push_back(path.string() + ": " + text.error().message());
        continue;
      }
      auto crash = ips::parse(name, *text);
      if (!crash) {
        notes.push_back(crash.error());
        continue;
      }
      // The name prefix alone is not enough: "app-" also matches "app-helper-12.ips". A note
      // without a pid is never taken.
      if (!crash->pid || *crash->pid != pid) continue;
      if (!kept_time || modified > *kept_time) {
        kept = Found{path, std::move(*crash)};
        kept_time = modified;
      }
    }
  }
  if (kept) return std::move(*kept);
  // Collected failures surface only when no note matched; a match hides them.
  if (!notes.empty()) {
    std::string reason;
    for (const std::string& note : notes) {
      if (!reason.empty()) reason += "; ";
      reason += note;
    }
    return Unavailable{reason};
  }
  return NotFound{};
}

}  // namespace ostrel_crash_reports::diagnostic_reports_adapter
