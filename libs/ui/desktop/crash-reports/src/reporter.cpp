/*
 * Records crashes of the running process and, at startup, looks into how earlier runs ended. A
 * Reporter is built with create, adjusted through the with_ methods and handed to install, which
 * publishes it for the panic hook, reports previous runs and then notes that this run has begun.
 * From then on record and record_panic save reports into crashes_dir_, the folder that the session
 * markers share. A run that ends normally calls end_session to take its marker away.
 */
#include "ostrel_crash_reports/reporter.hpp"

#include <execinfo.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <brenvik_util/rfc3339.hpp>

#include "ostrel_crash_reports/evidence.hpp"

namespace ostrel_crash_reports {

namespace fs = std::filesystem;
namespace dra = diagnostic_reports_adapter;

namespace {

// Written once by `install`, then only read.
std::atomic<const Reporter*> g_installed{nullptr};

void write_stderr(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Backtraces are on unless the variable is exactly "0": unset, empty or "false" all leave them on.
bool backtrace_enabled() {
  const char* value = std::getenv("OSTREL_VOVI_BACKTRACE");
  return value == nullptr || std::string_view(value) != "0";
}

// Takes at most 64 frames, one per line, with this function's own frame among them. No frames or
// no symbol table gives nullopt, and the report then simply has no backtrace.
std::optional<std::string> capture_backtrace() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  if (count <= 0) return std::nullopt;
  // backtrace_symbols returns one malloc'd block that holds both the pointers and the strings, so
  // a single free releases everything and the strings must not be freed one by one.
  std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, count), &std::free);
  if (!symbols) return std::nullopt;
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (!text.empty()) text += '\n';
    text += symbols.get()[i];
  }
  return text;
}

// Resolves the link to the running binary and keeps only its last path component. An empty result
// means the link could not be read, and create then falls back to the app name.
std::string executable_name() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.filename().string();
}

}  // namespace

std::string panic_message(const std::optional<std::string>& payload) {
  return payload.value_or("panicked with a payload that is not a string");
}

Reporter Reporter::create(std::string_view bundle_id, std::string app_name, std::string version) {
  Reporter r;
  const fs::path logs = crash_repository::logs_dir(bundle_id);
  r.crashes_dir_ = logs / "crashes";
  r.process_name_ = executable_name();
  // This copy has to come before the next line moves app_name away.
  if (r.process_name_.empty()) r.process_name_ = app_name;
  r.app_name_ = std::move(app_name);
  r.version_ = std::move(version);
  r.report_dirs_ = dra::default_dirs(logs);
  r.started_ = std::chrono::steady_clock::now();
  r.is_running_ = [](std::uint32_t pid, std::string_view name) { return process_adapter::running_as(pid, name); };
  return r;
}

// The with_ methods work only on an rvalue: each changes the reporter and moves it on, so they
// chain directly after create. A named Reporter needs std::move and must not be used afterwards.
Reporter Reporter::with_previous_log(LogEvidence log) && {
  previous_log_ = std::move(log);
  return std::move(*this);
}
Reporter Reporter::with_log_tail(LogTail tail) && {
  log_tail_ = std::move(tail);
  return std::move(*this);
}
Reporter Reporter::with_crashes_dir(fs::path dir) && {
  crashes_dir_ = std::move(dir);
  return std::move(*this);
}
Reporter Reporter::with_report_dirs(std::vector<fs::path> dirs) && {
  report_dirs_ = std::move(dirs);
  return std::move(*this);
}
Reporter Reporter::with_is_running(IsRunning is_running) && {
  is_running_ = std::move(is_running);
  return std::move(*this);
}
Reporter Reporter::with_process_name(std::string name) && {
  process_name_ = std::move(name);
  return std::move(*this);
}

// The acquire load pairs with the release store in install, so a thread that sees the pointer also
// sees the finished Reporter behind it. Null until install has run.
const Reporter* Reporter::installed() { return g_installed.load(std::memory_order_acquire); }

// Takes effect once per process. The order matters: publish the reporter, set the hook so that a
// panic during the remaining steps is already recorded, examine earlier runs, and only then start
// this session.
std::optional<report::CrashSummary> Reporter::install(Reporter reporter) {
  // The copy lives until the process ends: hooks on any thread may read it.
  static std::atomic<bool> taken{false};
  // The atomic exchange lets exactly one caller through, even when two threads race. Later callers
  // get nullopt and their reporter is discarded.
  if (taken.exchange(true)) return std::nullopt;
  const Reporter* slot = new Reporter(std::move(reporter));
  g_installed.store(slot, std::memory_order_release);

  platform::panic::Hook earlier = platform::panic::take_hook();
  platform::panic::set_hook([earlier = std::move(earlier)](const platform::panic::PanicInfo& info) {
    if (const Reporter* installed = Reporter::installed()) {
      // An exception must not escape from the hook: it would skip the earlier hook below and
      // surface in the middle of a panic.
      try {
        auto written = installed->record_panic(info);
        if (!written) write_stderr("[crash-reports] could not write the crash report: " + written.error().message() + "\n");
      } catch (...) {
        write_stderr("[crash-reports] panicked while writing a crash report\n");
      }
    }
    // The hook that was in place before still runs, whether or not the report could be written.
    if (earlier) earlier(info);
  });

  std::optional<crash_repository::PendingMarker> pending;
  // Failing to read the pending marker or the session markers isn't fatal; the examination goes on
  // with none.
  if (auto taken_marker = crash_repository::take_pending(slot->crashes_dir_)) pending = std::move(*taken_marker);
  std::vector<crash_repository::SessionMarker> markers;
  if (auto read = crash_repository::sessions(slot->crashes_dir_)) markers = std::move(*read);
  const auto runs = evidence::previous_runs(markers, pending, static_cast<std::uint32_t>(::getpid()), *slot);
  auto last = evidence::report_runs(*slot, runs);
  // Comes last, after the markers were read, so that this run's own marker isn't among those of
  // the earlier runs.
  slot->begin_session();
  return last;
}

report::AppInfo Reporter::app_info() const {
  // The steady clock keeps the uptime right when the wall clock is set during the run. The cast
  // drops fractions, so 59.9 seconds is reported as 59.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  return report::AppInfo{app_name_, version_, "release", static_cast<std::uint64_t>(elapsed.count())};
}

// A marker that can't be written costs only a line on stderr; the program carries on.
void Reporter::begin_session() const {
  crash_repository::SessionMarker marker;
  marker.pid = static_cast<std::uint32_t>(::getpid());
  marker.started_at.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  marker.version = version_;
  if (auto written = crash_repository::write_session(crashes_dir_, marker); !written) {
    write_stderr("[crash-reports] could not note that this run started: " + written.error().message() + "\n");
  }
}

// Removes the marker by process id, the same value begin_session stored, so both must run in the
// same process.
void Reporter::end_session() const {
  (void)crash_repository::remove_session(crashes_dir_, static_cast<std::uint32_t>(::getpid()));
}

// Stores just the error and context it is given; unlike record_panic it adds no log tail and no
// backtrace.
crash_repository::IoResult<report::CrashSummary> Reporter::record(report::CrashKind kind, report::ErrorInfo error,
                                                                  report::CrashContext context) const {
  auto made = report::CrashReport::create(app_info(), kind, std::move(error), std::move(context));
  auto saved = crash_repository::save(crashes_dir_, made);
  if (!saved) return tl::unexpected(saved.error());
  return made.summary(saved->string());
}

crash_repository::IoResult<std::vector<report::CrashSummary>> Reporter::list() const {
  return crash_repository::list(crashes_dir_);
}

// Saves the report first without a backtrace and then rewrites the same file with one. If
// capturing the trace goes wrong, the message, location and logs are already on disk. The second
// write is optional, so its result is ignored and the path of the first is returned.
crash_repository::IoResult<fs::path> Reporter::record_panic(const platform::panic::PanicInfo& info) const {
  report::ErrorInfo error;
  error.message = panic_message(info.payload);
  error.location = info.location;
  error.thread = info.thread.value_or("unnamed");
  report::CrashContext context;
  if (log_tail_) context.recent_logs = log_tail_(200);
  auto made = report::CrashReport::create(app_info(), report::CrashKind::kRustPanic, std::move(error), std::move(context));
  auto saved = crash_repository::save(crashes_dir_, made);
  if (!saved) return tl::unexpected(saved.error());
  if (backtrace_enabled()) {
    if (auto trace = capture_backtrace()) {
      made.error.backtrace = std::move(*trace);
      (void)crash_repository::write_bytes_atomically(*saved, crash_repository::to_json(made));
    }
  }
  return *saved;
}

dra::MacosLookup Reporter::find_macos_report(std::uint32_t pid, report::Time started) const {
  if (report_dirs_.empty()) return dra::Unavailable{"not collected on this platform"};
  return dra::find(report_dirs_, process_name_, pid, started);
}

// Returns the outcome as a phrase for a person to read, not as an error: not found, not
// collectable, found but not copied, or attached.
std::string Reporter::attach_macos_report(const fs::path& crash_path, const dra::MacosLookup& lookup,
                                          std::uint32_t pid) const {
  if (std::holds_alternative<dra::NotFound>(lookup)) {
    std::string dirs;
    for (const fs::path& dir : report_dirs_) {
      if (!dirs.empty()) dirs += ", ";
      dirs += dir.string();
    }
    return "not found for pid " + std::to_string(pid) + " in " + dirs;
  }
  if (const auto* unavailable = std::get_if<dra::Unavailable>(&lookup)) {
    return "could not be collected: " + unavailable->reason;
  }
  // The other two outcomes have already returned, so std::get finds the alternative it asks for.
  const auto& found = std::get<dra::Found>(lookup);
  auto copied = crash_repository::copy_beside(crash_path, "macos.ips", found.path);
  if (!copied) return "found at " + found.path.string() + " but could not be copied: " + copied.error().message();
  // The note is ours: once it is attached, it has served.
  std::error_code ec;
  // Reached only after the copy succeeded. The error_code form doesn't throw, so a source that
  // can't be removed still counts as attached.
  fs::remove(found.path, ec);
  return "attached as " + copied->filename().string() + " (from " + found.path.string() + ")";
}

}  // namespace ostrel_crash_reports
