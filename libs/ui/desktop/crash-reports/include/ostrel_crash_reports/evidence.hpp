#pragma once
// Previous-run evidence: which earlier runs ended without a clean exit (their
// session marker survived and their process is gone, or a pending-crash marker
// names them), and one "native_crash" report for each, with the run's log
// tail, the system's crash note and the last report the run wrote itself.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel_crash_reports/adapters.hpp"
#include "ostrel_crash_reports/crash_repository.hpp"
#include "ostrel_crash_reports/report.hpp"
#include "ostrel_crash_reports/reporter.hpp"

namespace ostrel_crash_reports::evidence {

struct PreviousRun {
  std::optional<crash_repository::SessionMarker> session;
  std::optional<crash_repository::PendingMarker> pending;

  // The session marker's pid, else the pending marker's, else 0.
  std::uint32_t id() const;
};

struct Evidence {
  LogEvidence log;
  std::optional<report::CrashSummary> last_crash;
  diagnostic_reports_adapter::MacosLookup macos;
};

// Oldest first; markers of this process and of live processes are skipped.
std::vector<PreviousRun> previous_runs(const std::vector<crash_repository::SessionMarker>& sessions,
                                       const std::optional<crash_repository::PendingMarker>& pending,
                                       std::uint32_t current_pid, const Reporter& reporter);

report::ErrorInfo describe(const PreviousRun& run, const Evidence& evidence);

// Writes the lines beside the report as ".previous.log" and says what happened.
std::string attach_log(const std::filesystem::path& crash_path, const LogEvidence& log);

// The start of a run: the session's time, else the pending marker's time, else
// now minus one day.
report::Time start_time(const PreviousRun& run);

// Writes one report per run (the last run gets the reporter's previous log)
// and removes each run's session marker. The summary of the last report.
std::optional<report::CrashSummary> report_runs(const Reporter& reporter, const std::vector<PreviousRun>& runs);

}  // namespace ostrel_crash_reports::evidence
