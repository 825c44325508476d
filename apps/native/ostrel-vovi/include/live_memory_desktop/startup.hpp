#pragma once
// What the desktop program decides before its window exists: the resources
// folder, the profile folder from the command line, logging and the
// terminate hook. Pure parts take their inputs as values, so tests give them
// any layout or environment.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include <ostrel_crash_reports/log_evidence.hpp>
#include <ostrel_vovi_diagnostics/diagnostics.hpp>

namespace live_memory_desktop {

inline constexpr std::string_view kUsage = "Use --profile <absolute directory> or no arguments";
inline constexpr std::string_view kWindowTitle = "Ostrel Vovi";
// The page the component tree mounts into (its #main), exactly.
inline constexpr std::string_view kIndexHtml =
    "<!doctype html><html><head><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1,viewport-fit=cover\"><meta name=\"color-scheme\" "
    "content=\"light dark\"></head><body><div id=\"main\"></div></body></html>";
inline constexpr std::string_view kAppBase = "vovi://app/";

// The application version (a build setting).
std::string_view version();

// 1. `env_value` (OSTREL_VOVI_RESOURCES) when set, even empty, unchecked;
// 2. else, with a known executable whose folder and its parent exist:
//    <exe dir>/../share/ostrel-vovi when that is a folder, else the exe's folder;
// 3. else ".".
std::filesystem::path resources_folder(const std::optional<std::string>& env_value,
                                       const std::optional<std::filesystem::path>& executable);

// $XDG_DATA_HOME (when set and not empty), else $HOME/.local/share, joined with
// the profile folder's name (release.json's bundle identifier, by default
// the built-in one); none when neither is set.
std::optional<std::filesystem::path> default_profile_folder(const std::optional<std::string>& xdg_data_home,
                                                            const std::optional<std::string>& home,
                                                            std::string_view name = {});

// The profile folder from the arguments after the program name: none, or
// exactly "--profile" and a folder (taken as given). Anything else, or no
// default folder when there are no arguments: the usage error.
struct UsageError {};
tl::expected<std::filesystem::path, UsageError> profile_from_arguments(
    std::span<const std::string> arguments, const std::optional<std::filesystem::path>& default_folder);

// profile/logs/vovi.log
std::filesystem::path log_file(const std::filesystem::path& profile);

// Installs the process's telemetry once: the log file (moved to vovi.log.1
// first when it has grown above 20 MiB), the console on standard output, the
// span pipeline with its trace store and, when OTEL_EXPORTER_OTLP_ENDPOINT is
// set, export to that collector, all under the service name "ostrel-vovi"
// whatever OTEL_SERVICE_NAME says. Prints "Ostrel Vovi log: " + path, or
// "Telemetry is off: " + the reason (then nothing is logged), on standard
// error. Then installs the terminate handler with the panic hook that logs
// "Ostrel Vovi panicked", and logs "Ostrel Vovi started" with the profile
// folder. Call once, before anything else logs.
void install_telemetry(const std::filesystem::path& profile);

// Sends the spans still waiting for export, waiting at most `limit`, and
// flushes the logs. Nothing to send without an installed exporter.
void flush_telemetry(std::chrono::milliseconds limit);

// The crash reporter at start-up: the previous run's log tail (read before
// logging starts), the install with the version (after it), which leaves the
// interface's diagnostics handle, and the end of a session, called once when
// the loop ends.
struct CrashReporter {
  ostrel_crash_reports::LogEvidence previous_log(const std::filesystem::path& log);
  void install(const std::filesystem::path& log, const ostrel_crash_reports::LogEvidence& previous,
               std::string_view version);
  void end_session();

  std::optional<ostrel_vovi_diagnostics::Diagnostics> diagnostics;
};

}  // namespace live_memory_desktop
