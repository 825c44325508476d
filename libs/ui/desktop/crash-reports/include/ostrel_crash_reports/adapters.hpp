#pragma once
// The platform's parts of crash reporting: this machine's description, the
// check whether a process still runs under our name, and the lookup of the
// system crash note an earlier run left behind.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel_crash_reports/ips.hpp"
#include "ostrel_crash_reports/report.hpp"

namespace ostrel_crash_reports::machine_adapter {

// "linux", /etc/os-release's VERSION_ID (else "unknown"), the build's
// architecture, the number of processors this process may use (else 0).
report::SystemInfo here();

// The VERSION_ID of an os-release text, unquoted; "unknown" when absent.
std::string os_release_version(std::string_view text);

}  // namespace ostrel_crash_reports::machine_adapter

namespace ostrel_crash_reports::process_adapter {

// Whether process `pid` exists and the file name of its executable contains
// `name` (an update leaves " (deleted)" after it, which is dropped). An empty
// name matches any live process. Starts no program.
bool running_as(std::uint32_t pid, std::string_view name);

}  // namespace ostrel_crash_reports::process_adapter

namespace ostrel_crash_reports::diagnostic_reports_adapter {

struct Found {
  std::filesystem::path path;
  ips::MacosCrash crash;
};
struct NotFound {};
struct Unavailable {
  std::string reason;
};
using MacosLookup = std::variant<Found, NotFound, Unavailable>;

// The folder our signal handler writes its notes into: <logs>/system-reports.
std::vector<std::filesystem::path> default_dirs(const std::filesystem::path& logs_dir);

// The newest "<process name>-*.ips" note in `dirs` for process `pid`, modified
// no earlier than 300 seconds before `started`.
MacosLookup find(const std::vector<std::filesystem::path>& dirs, std::string_view process_name, std::uint32_t pid,
                 report::Time started);

}  // namespace ostrel_crash_reports::diagnostic_reports_adapter
