#pragma once
// The crash reporter: one per process, installed once at start-up. It chains
// a panic hook in front of the installed one (each panic becomes a
// "rust_panic" report before the earlier hooks run), reports every earlier run
// that did not end cleanly (see evidence.hpp), marks this run with a session
// marker until `end_session`, and writes the reports others hand it.
//
// A reporter is a value until `install` puts its copy in the process-wide
// slot; afterwards `installed` reads it from any thread without a lock.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <platform/panic/panic.hpp>

#include "ostrel_crash_reports/adapters.hpp"
#include "ostrel_crash_reports/crash_repository.hpp"
#include "ostrel_crash_reports/log_evidence.hpp"
#include "ostrel_crash_reports/report.hpp"

namespace ostrel_crash_reports {

class Reporter {
 public:
  using IsRunning = std::function<bool(std::uint32_t pid, std::string_view process_name)>;
  using LogTail = std::function<std::vector<std::string>(std::size_t count)>;

  // The crashes folder under the logs folder of `bundle_id`; the running
  // executable's file name as process name (else `app_name`); the system note
  // folder as report folder; `running_as` as process check. Touches no file.
  static Reporter create(std::string_view bundle_id, std::string app_name, std::string version);

  Reporter with_previous_log(LogEvidence log) &&;
  Reporter with_log_tail(LogTail tail) &&;
  // Seams for tests and for a host that keeps its files elsewhere.
  Reporter with_crashes_dir(std::filesystem::path dir) &&;
  Reporter with_report_dirs(std::vector<std::filesystem::path> dirs) &&;
  Reporter with_is_running(IsRunning is_running) &&;
  Reporter with_process_name(std::string name) &&;

  // Installs the reporter once per process and returns the summary of the
  // last report written about earlier runs. A second call does nothing.
  static std::optional<report::CrashSummary> install(Reporter reporter);
  // The installed reporter, or null.
  static const Reporter* installed();

  void begin_session() const;
  void end_session() const;

  crash_repository::IoResult<report::CrashSummary> record(report::CrashKind kind, report::ErrorInfo error,
                                                          report::CrashContext context) const;
  crash_repository::IoResult<std::vector<report::CrashSummary>> list() const;
  report::AppInfo app_info() const;
  // Saves the report before capturing the backtrace, then writes it again
  // with the backtrace (unless OSTREL_VOVI_BACKTRACE=0).
  crash_repository::IoResult<std::filesystem::path> record_panic(const platform::panic::PanicInfo& info) const;

  diagnostic_reports_adapter::MacosLookup find_macos_report(std::uint32_t pid, report::Time started) const;
  // Copies a found note beside the crash file (and removes the note) and
  // says what happened, for the report's metadata.
  std::string attach_macos_report(const std::filesystem::path& crash_path,
                                  const diagnostic_reports_adapter::MacosLookup& lookup, std::uint32_t pid) const;

  const std::optional<LogEvidence>& previous_log() const { return previous_log_; }
  const std::filesystem::path& crashes_dir() const { return crashes_dir_; }
  const std::string& app_name() const { return app_name_; }
  const std::string& version() const { return version_; }
  const std::string& process_name() const { return process_name_; }
  const std::vector<std::filesystem::path>& report_dirs() const { return report_dirs_; }
  bool is_running(std::uint32_t pid) const { return is_running_ && is_running_(pid, process_name_); }

 private:
  Reporter() = default;

  // Constant after construction.
  std::optional<LogEvidence> previous_log_;
  std::filesystem::path crashes_dir_;
  std::string app_name_;
  std::string version_;
  std::string process_name_;
  std::vector<std::filesystem::path> report_dirs_;
  std::chrono::steady_clock::time_point started_;
  IsRunning is_running_;
  LogTail log_tail_;
};

// The text of a panic's payload, or "panicked with a payload that is not a string".
std::string panic_message(const std::optional<std::string>& payload);

}  // namespace ostrel_crash_reports
