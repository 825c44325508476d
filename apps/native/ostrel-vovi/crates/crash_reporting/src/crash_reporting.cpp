#include "ostrel_vovi_crash_reporting/crash_reporting.hpp"

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <ostrel_crash_reports/adapters.hpp>
#include <ostrel_crash_reports/reporter.hpp>
#include <ostrel_crash_reports/support.hpp>
#include <ostrel_crash_reports/system_note.hpp>
#include <platform/json/json.hpp>
#include <platform/log/log.hpp>
#include <platform/panic/panic.hpp>

namespace ostrel_vovi_crash_reporting {

namespace fs = std::filesystem;
namespace json = platform::json;
namespace cr = ostrel_crash_reports;

namespace {

const platform::log::Logger kHostLog{"ostrel_vovi_crash_reporting"};

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// A looping script error would otherwise write a report per event, and the
// pruning to 50 would then delete the reports that matter.
bool first_time_this_run(std::string_view surface, std::string_view message, std::string_view stack) {
  static std::mutex mutex;
  static std::set<std::tuple<std::string, std::string, std::string>> seen;
  std::lock_guard lock(mutex);
  return seen.emplace(std::string(surface), std::string(message), std::string(stack)).second;
}

// An error whose text varies (a counter, an id) is new every time: past a
// few reports for one surface the rest are only logged.
bool within_the_surface_limit(std::string_view surface) {
  static std::mutex mutex;
  static std::map<std::string, std::size_t, std::less<>> counts;
  std::lock_guard lock(mutex);
  auto found = counts.find(surface);
  if (found == counts.end()) found = counts.emplace(std::string(surface), 0).first;
  return ++found->second <= kUiReportsPerSurface;
}

// Interface error reports are written in order by one thread of their own:
// each is a synced file, which the interface thread must not wait for.
class UiReportWriter {
 public:
  static UiReportWriter& shared() {
    static UiReportWriter* writer = new UiReportWriter();  // lives as long as the process
    return *writer;
  }

  void push(cr::report::ErrorInfo error) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(error));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    changed_.notify_all();
  }

  void drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return queue_.empty() && !writing_; });
  }

 private:
  void run() {
    platform::panic::set_thread_name("ui reports");
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return !queue_.empty(); });
      cr::report::ErrorInfo error = std::move(queue_.front());
      queue_.pop_front();
      writing_ = true;
      lock.unlock();
      if (const cr::Reporter* installed = cr::Reporter::installed()) {
        auto recorded = installed->record(cr::report::CrashKind::kJsError, std::move(error), {});
        if (!recorded) kHostLog.warn("could not save the UI error report", {{"e", recorded.error().message()}});
      }
      lock.lock();
      writing_ = false;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_.
  std::deque<cr::report::ErrorInfo> queue_;
  bool started_ = false;
  bool writing_ = false;
};

}  // namespace

cr::LogEvidence previous_log(const fs::path& log) {
  if (cr::support_adapter::exists(log)) return cr::support_adapter::log_tail(log, kPreviousLogLines);
  return log.string() + " does not exist yet";
}

ostrel_vovi_diagnostics::Diagnostics install(const fs::path& log, cr::LogEvidence previous, std::string_view version) {
  auto reporter = cr::Reporter::create(kBundleIdentifier, std::string(kAppName), std::string(version));
  return finish(std::move(reporter), log, std::move(previous), version, std::nullopt);
}

ostrel_vovi_diagnostics::Diagnostics finish(cr::Reporter reporter, const fs::path& log, cr::LogEvidence previous,
                                            std::string_view version, std::optional<fs::path> bundle_folder) {
  reporter = std::move(reporter).with_previous_log(std::move(previous)).with_log_tail([log](std::size_t count) {
    return cr::support_adapter::log_tail(log, count);
  });
  const fs::path crashes = reporter.crashes_dir();
  platform::panic::set_thread_name("main");
  if (!reporter.report_dirs().empty()) {
    if (!cr::system_note::install(reporter.report_dirs().front(), reporter.process_name())) {
      kHostLog.warn("The system crash note is off", {{"folder", reporter.report_dirs().front().string()}});
    }
  }

  ostrel_vovi_diagnostics::Diagnostics diagnostics;
  if (auto summary = cr::Reporter::install(std::move(reporter))) {
    kHostLog.warn("the previous run did not shut down", {{"id", summary->id}, {"message", summary->message}});
    diagnostics.notice = summary->message;
  }
  diagnostics.crash_folder = crashes.string();
  diagnostics.record_ui_error = [](std::string_view surface, std::string_view message, std::string_view stack) {
    record_ui_error(surface, message, stack);
  };
  diagnostics.crash_count = []() -> std::size_t {
    const cr::Reporter* installed = cr::Reporter::installed();
    if (installed == nullptr) return 0;
    auto listed = installed->list();
    return listed ? listed->size() : 0;
  };
  diagnostics.save_support_bundle = [crashes, log, bundle_folder,
                                     version = std::string(version)]() -> tl::expected<std::string, std::string> {
    std::optional<fs::path> folder = bundle_folder ? bundle_folder : downloads_folder();
    if (!folder) return tl::unexpected(std::string("there is no Downloads folder"));
    const fs::path path = *folder / bundle_file_name(std::chrono::system_clock::now());
    if (auto failed = save_bundle(path, crashes, log, version)) return tl::unexpected(*failed);
    return path.string();
  };
  return diagnostics;
}

void record_ui_error(std::string_view surface, std::string_view message, std::string_view stack) {
  kHostLog.error("Ostrel Vovi UI error", {{"surface", surface}, {"message", message}});
  if (cr::Reporter::installed() == nullptr || !first_time_this_run(surface, message, stack)) return;
  if (!within_the_surface_limit(surface)) return;
  cr::report::ErrorInfo error;
  error.message = std::string(message);
  error.location = std::string(surface);
  if (!stack.empty()) error.js_stack = std::string(stack);
  UiReportWriter::shared().push(std::move(error));
}

void wait_for_ui_reports() { UiReportWriter::shared().drain(); }

std::optional<std::string> save_bundle(const fs::path& bundle, const std::optional<fs::path>& crashes,
                                       const fs::path& log, std::string_view version) {
  // The file sink keeps its newest lines buffered until a warning: the
  // bundle is read from the file, so it must hold them.
  platform::log::flush();
  const auto machine = cr::machine_adapter::here();
  json::Object app;
  app.insert_or_assign("name", json::Value(kAppName));
  app.insert_or_assign("version", json::Value(version));
  app.insert_or_assign("build", json::Value("release"));
  json::Object os;
  os.insert_or_assign("name", json::Value(machine.os_name));
  os.insert_or_assign("version", json::Value(machine.os_version));
  os.insert_or_assign("arch", json::Value(machine.arch));
  json::Object hardware;
  hardware.insert_or_assign("cpuCount", json::Value(machine.cpu_count));
  json::Object manifest;
  manifest.insert_or_assign("app", json::Value(std::move(app)));
  manifest.insert_or_assign("os", json::Value(std::move(os)));
  manifest.insert_or_assign("hardware", json::Value(std::move(hardware)));
  manifest.insert_or_assign("excluded", json::Value("conversations, memory, SourceBooks, files and saved keys"));

  std::vector<cr::support::Entry> entries{cr::support::log_entry(kLogEntryName, log, {})};
  for (auto& entry : cr::support::crash_entries(crashes, {}, kBundleReports)) entries.push_back(std::move(entry));
  auto written = cr::support::write(bundle, json::Value(std::move(manifest)), std::move(entries));
  if (!written) return bundle.string() + ": " + written.error().message();
  return std::nullopt;
}

std::string bundle_file_name(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char stamp[32];
  const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return "ostrel-vovi-support-" + std::string(stamp, n) + ".zip";
}

std::optional<fs::path> downloads_folder_from(const std::optional<std::string>& home, std::string_view user_dirs_text) {
  const std::optional<std::string> usable_home = home && !home->empty() ? home : std::nullopt;
  while (!user_dirs_text.empty()) {
    const auto end = user_dirs_text.find('\n');
    std::string_view line = user_dirs_text.substr(0, end);
    user_dirs_text = end == std::string_view::npos ? std::string_view{} : user_dirs_text.substr(end + 1);
    constexpr std::string_view kKey = "XDG_DOWNLOAD_DIR=";
    if (!line.starts_with(kKey)) continue;
    std::string_view value = line.substr(kKey.size());
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    std::string path;
    if (value.starts_with("$HOME")) {
      if (!usable_home) continue;
      path = *usable_home + std::string(value.substr(5));
    } else {
      path = std::string(value);
    }
    if (!path.empty() && path.front() == '/') return fs::path(path);
  }
  if (usable_home) return fs::path(*usable_home);
  return std::nullopt;
}

std::optional<fs::path> downloads_folder() {
  const auto home = env_value("HOME");
  const auto config = env_value("XDG_CONFIG_HOME");
  fs::path file;
  if (config && !config->empty() && config->front() == '/') {
    file = fs::path(*config) / "user-dirs.dirs";
  } else if (home && !home->empty()) {
    file = fs::path(*home) / ".config" / "user-dirs.dirs";
  }
  std::string text;
  if (!file.empty()) {
    std::ifstream in(file);
    if (in) text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return downloads_folder_from(home, text);
}

void end_session() {
  // Reports still being written belong to this run.
  wait_for_ui_reports();
  if (const cr::Reporter* installed = cr::Reporter::installed()) installed->end_session();
}

void begin_session() {
  if (const cr::Reporter* installed = cr::Reporter::installed()) installed->begin_session();
}

}  // namespace ostrel_vovi_crash_reporting
