#pragma once
// The crash reporter fitted to the desktop application. Start-up calls
// `previous_log` before logging starts and `install` right after; the event
// loop's end calls `end_session`, which marks the run as cleanly ended.
// `previous_log` and `install` run on the main thread; the handle's callbacks
// on the interface thread (the bundle callback off it).

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <ostrel_crash_reports/log_evidence.hpp>
#include <ostrel_vovi_diagnostics/diagnostics.hpp>

namespace ostrel_crash_reports {
class Reporter;
}

namespace ostrel_vovi_crash_reporting {

inline constexpr std::string_view kAppName = "Ostrel Vovi";
inline constexpr std::string_view kBundleIdentifier = "ai.ostrel.vovi";
inline constexpr std::string_view kLogEntryName = "vovi.log";
inline constexpr std::size_t kBundleReports = 10;
inline constexpr std::size_t kPreviousLogLines = 200;

// The last 200 lines of the log (reaching into "<log>.1"), or
// "<log> does not exist yet".
ostrel_crash_reports::LogEvidence previous_log(const std::filesystem::path& log);

// Installs the reporter for the bundle identifier (crash files under its logs
// folder, system notes beside them, the signal handlers, the panic hook) and
// returns the interface's handle.
ostrel_vovi_diagnostics::Diagnostics install(const std::filesystem::path& log,
                                             ostrel_crash_reports::LogEvidence previous, std::string_view version);

// `install` with a given reporter and an optional folder for bundles (else
// the Downloads folder, else home).
ostrel_vovi_diagnostics::Diagnostics finish(ostrel_crash_reports::Reporter reporter, const std::filesystem::path& log,
                                            ostrel_crash_reports::LogEvidence previous, std::string_view version,
                                            std::optional<std::filesystem::path> bundle_folder);

// Reports of interface errors kept for one surface in one run; later ones
// are only logged.
inline constexpr std::size_t kUiReportsPerSurface = 20;

// Logs the error; records each (surface, message, stack) once per run, at
// most kUiReportsPerSurface for one surface, as a "js_error" report when a
// reporter is installed. The report is written by a thread of its own; the
// caller (the interface thread) does not wait for it.
void record_ui_error(std::string_view surface, std::string_view message, std::string_view stack);
// Returns once every report recorded so far is written.
void wait_for_ui_reports();

// Writes a support bundle; the error text on failure.
std::optional<std::string> save_bundle(const std::filesystem::path& bundle,
                                       const std::optional<std::filesystem::path>& crashes,
                                       const std::filesystem::path& log, std::string_view version);

// "ostrel-vovi-support-" + local %Y%m%d-%H%M%S + ".zip".
std::string bundle_file_name(std::chrono::system_clock::time_point now);

// XDG_DOWNLOAD_DIR of "<config>/user-dirs.dirs" ($HOME expanded), else home;
// none when neither is known.
std::optional<std::filesystem::path> downloads_folder();
std::optional<std::filesystem::path> downloads_folder_from(const std::optional<std::string>& home,
                                                           std::string_view user_dirs_text);

void end_session();
// Writes this run's session marker again (after an update that could not
// start the new version had ended the session).
void begin_session();

}  // namespace ostrel_vovi_crash_reporting
