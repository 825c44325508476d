#include "ostrel_crash_reports/evidence.hpp"

#include <unistd.h>

#include <algorithm>

#include <brenvik_util/rfc3339.hpp>

namespace ostrel_crash_reports::evidence {

namespace fs = std::filesystem;
namespace dra = diagnostic_reports_adapter;

namespace {

constexpr std::size_t kRecentLines = 200;

std::string lower_case(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string utc_offset_text(report::Time time) {
  std::string text = brenvik_util::rfc3339::format(time);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

report::Time now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

std::uint32_t PreviousRun::id() const {
  if (session) return session->pid;
  if (pending) return pending->pid;
  return 0;
}

std::vector<PreviousRun> previous_runs(const std::vector<crash_repository::SessionMarker>& sessions,
                                       const std::optional<crash_repository::PendingMarker>& pending,
                                       std::uint32_t current_pid, const Reporter& reporter) {
  std::vector<PreviousRun> runs;
  for (const auto& marker : sessions) {
    if (marker.pid == current_pid || reporter.is_running(marker.pid)) continue;
    runs.push_back(PreviousRun{marker, std::nullopt});
  }
  if (pending) {
    auto match = std::find_if(runs.begin(), runs.end(), [&](const PreviousRun& r) { return r.id() == pending->pid; });
    if (match != runs.end()) {
      match->pending = pending;
    } else if (!runs.empty()) {
      runs.back().pending = pending;
    } else {
      runs.push_back(PreviousRun{std::nullopt, pending});
    }
  }
  return runs;
}

report::Time start_time(const PreviousRun& run) {
  if (run.session) return run.session->started_at.time;
  if (run.pending) {
    if (auto parsed = brenvik_util::rfc3339::parse(run.pending->created_at)) return *parsed;
  }
  return now() - std::chrono::seconds{86400};
}

report::ErrorInfo describe(const PreviousRun& run, const Evidence& evidence) {
  report::ErrorInfo error;
  const dra::Found* found = std::get_if<dra::Found>(&evidence.macos);
  if (run.pending) {
    error.message = "the app went down without unwinding on the previous run: " + run.pending->message;
  } else if (found != nullptr) {
    error.message = "the previous run crashed: " + found->crash.headline();
  } else if (evidence.last_crash) {
    error.message = "the previous run ended after a " +
                    lower_case(report::display_text(evidence.last_crash->crash_type)) +
                    " it did not survive: " + evidence.last_crash->message;
  } else {
    error.message =
        "the previous run ended without shutting down cleanly, and the system wrote no crash report for it: it was "
        "force-quit, killed or lost power, or the report had not been written yet";
  }
  if (found != nullptr) {
    if (!found->crash.frames.empty()) error.location = found->crash.frames.front();
    std::string backtrace;
    for (std::size_t i = 0; i < found->crash.frames.size(); ++i) {
      if (i > 0) backtrace += "\n";
      backtrace += found->crash.frames[i];
    }
    error.backtrace = backtrace;
  }
  if (found != nullptr && found->crash.thread) {
    error.thread = found->crash.thread;
  } else if (evidence.last_crash && evidence.last_crash->thread) {
    error.thread = evidence.last_crash->thread;
  }
  return error;
}

std::string attach_log(const fs::path& crash_path, const LogEvidence& log) {
  if (const auto* reason = std::get_if<std::string>(&log)) return "unavailable: " + *reason;
  const auto& lines = std::get<std::vector<std::string>>(log);
  if (lines.empty()) return "the log was empty";
  std::string text;
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  const fs::path target = crash_repository::with_extension(crash_path, "previous.log");
  if (auto written = crash_repository::write_bytes_atomically(target, text); !written) {
    return std::to_string(lines.size()) + " lines read but not attached: " + written.error().message();
  }
  return std::to_string(lines.size()) + " lines attached as " + target.filename().string();
}

std::optional<report::CrashSummary> report_runs(const Reporter& reporter, const std::vector<PreviousRun>& runs) {
  std::optional<report::CrashSummary> last;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const PreviousRun& run = runs[i];
    const bool most_recent = i + 1 == runs.size();
    LogEvidence log = std::string("the log has moved on since that run");
    if (most_recent) {
      log = reporter.previous_log() ? *reporter.previous_log() : LogEvidence(std::string("this app does not offer its log"));
    }
    const std::uint32_t pid = run.id();
    const report::Time started = start_time(run);
    Evidence evidence{std::move(log), std::nullopt, reporter.find_macos_report(pid, started)};
    if (auto listed = reporter.list()) {
      for (const auto& summary : *listed) {
        if (summary.timestamp.time >= started && summary.crash_type != report::CrashKind::kNativeCrash) {
          evidence.last_crash = summary;
          break;
        }
      }
    }

    report::CrashContext context;
    if (const auto* lines = std::get_if<std::vector<std::string>>(&evidence.log)) {
      const std::size_t from = lines->size() > kRecentLines ? lines->size() - kRecentLines : 0;
      context.recent_logs.assign(lines->begin() + static_cast<std::ptrdiff_t>(from), lines->end());
    }
    auto& metadata = context.metadata;
    metadata["previous-pid"] = std::to_string(pid);
    metadata["previous-started-at"] = utc_offset_text(started);
    if (run.session) metadata["previous-version"] = run.session->version;
    if (run.pending) {
      metadata["marked-at"] = run.pending->created_at;
      metadata["evidence.announced"] = run.pending->message;
    }
    metadata["evidence.last-crash-record"] =
        evidence.last_crash ? evidence.last_crash->id + " (" + std::string(report::display_text(evidence.last_crash->crash_type)) +
                                  "): " + evidence.last_crash->message
                            : "none written during that run";

    auto made = report::CrashReport::create(reporter.app_info(), report::CrashKind::kNativeCrash,
                                            describe(run, evidence), std::move(context));
    auto saved = crash_repository::save(reporter.crashes_dir(), made);
    if (saved) {
      made.context.metadata["evidence.macos-report"] = reporter.attach_macos_report(*saved, evidence.macos, pid);
      made.context.metadata["evidence.log"] = attach_log(*saved, evidence.log);
      (void)crash_repository::write_bytes_atomically(*saved, crash_repository::to_json(made));
      last = made.summary(saved->string());
    }
    if (run.session) (void)crash_repository::remove_session(reporter.crashes_dir(), run.session->pid);
  }
  return last;
}

}  // namespace ostrel_crash_reports::evidence
