/*
 * Works out where the desktop program finds its resources, profile and log, and wraps logging and
 * the crash session for it. The folder functions take environment values and the executable's path
 * as arguments instead of reading them. The caller's order matters: previous_log comes first, then
 * install_telemetry, which is given the same log path, then CrashReporter::install with the
 * evidence. At exit, end_session precedes flush_telemetry so that its log line is flushed too.
 */
#include "live_memory_desktop/startup.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <system_error>

#include <memory_telemetry/memory_telemetry.hpp>
#include <ostrel_vovi_crash_reporting/crash_reporting.hpp>
#include <platform/log/log.hpp>
#include <platform/panic/panic.hpp>

#include "ostrel_vovi/native_access/profile.hpp"

namespace live_memory_desktop {

namespace fs = std::filesystem;

namespace {

const platform::log::Logger kLog{"live_memory_desktop"};

constexpr std::string_view kServiceName = "ostrel-vovi";

// Kept for the life of the process: the trace store and the exporter.
std::optional<memory_telemetry::Telemetry>& installed_telemetry() {
  static std::optional<memory_telemetry::Telemetry> telemetry;
  return telemetry;
}

// The error_code overload does not throw for a path that is missing or cannot be read; such a path
// counts as no folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::string_view version() { return OV_APP_VERSION; }

fs::path resources_folder(const std::optional<std::string>& env_value, const std::optional<fs::path>& executable) {
  // An override is taken as given, with no check that the folder exists.
  if (env_value) return fs::path(*env_value);
  if (executable && executable->has_parent_path()) {
    const fs::path folder = executable->parent_path();
    // For /usr/bin/ostrel-vovi, folder is /usr/bin and the result is /usr/share/ostrel-vovi if
    // that exists, else /usr/bin. A program directly under / has a folder that is its own parent,
    // so it ends at "." below.
    if (folder.has_parent_path() && folder.parent_path() != folder && is_folder(folder) &&
        is_folder(folder.parent_path())) {
      const fs::path shared = folder.parent_path() / "share" / "ostrel-vovi";
      if (is_folder(shared)) return shared;
      return folder;
    }
  }
  return fs::path(".");
}

// An empty variable counts as unset. With HOME=/home/u and no XDG_DATA_HOME the result is
// /home/u/.local/share/ plus the bundle name; with neither there is no default, and
// profile_from_arguments then needs an explicit folder.
std::optional<fs::path> default_profile_folder(const std::optional<std::string>& xdg_data_home,
                                               const std::optional<std::string>& home, std::string_view name) {
  const std::string bundle(name.empty() ? ostrel_vovi::native_access::profile::kBundleIdentifier : name);
  if (xdg_data_home && !xdg_data_home->empty()) return fs::path(*xdg_data_home) / bundle;
  if (home && !home->empty()) return fs::path(*home) / ".local" / "share" / bundle;
  return std::nullopt;
}

tl::expected<fs::path, UsageError> profile_from_arguments(std::span<const std::string> arguments,
                                                          const std::optional<fs::path>& default_folder) {
  if (arguments.empty()) {
    if (!default_folder) return tl::unexpected(UsageError{});
    return *default_folder;
  }
  // Only this two-word form is accepted: --profile=/tmp/p is a single argument and gives
  // UsageError. A folder named here works even when there is no default.
  if (arguments.size() == 2 && arguments[0] == "--profile") return fs::path(arguments[1]);
  return tl::unexpected(UsageError{});
}

fs::path log_file(const fs::path& profile) { return profile / "logs" / "vovi.log"; }

void install_telemetry(const fs::path& profile) {
  auto settings = memory_telemetry::TelemetryConfig::from_env();
  // Set after from_env(), so the service name and log file chosen here win over the environment.
  settings.service_name = std::string(kServiceName);
  settings.log_file = log_file(profile);
  auto installed = memory_telemetry::Telemetry::install(settings);
  if (installed) {
    installed_telemetry() = std::move(*installed);
    std::fprintf(stderr, "Ostrel Vovi log: %s\n", settings.log_file->c_str());
  } else {
    std::fprintf(stderr, "Telemetry is off: %s\n", installed.error().message().c_str());
    // Without telemetry nothing is logged, not even to standard error.
    platform::log::Config off;
    off.to_stderr = false;
    off.default_level = platform::log::Level::kOff;
    (void)platform::log::init(off);
  }
  // Panics (an exception reaching std::terminate or escaping a task) are
  // logged and flushed, then handed to the hooks installed before.
  platform::panic::install_terminate_handler();
  // take_hook() runs while the closure is being built, before set_hook is entered, so earlier
  // holds the previous hook and not this one. The flush comes before earlier, which may not
  // return.
  platform::panic::set_hook([earlier = platform::panic::take_hook()](const platform::panic::PanicInfo& info) {
    kLog.error("Ostrel Vovi panicked", {{"panic", info.payload.value_or("a non-standard exception")}});
    platform::log::flush();
    earlier(info);
  });
  kLog.info("Ostrel Vovi started", {{"profile", profile.string()}});
}

void flush_telemetry(std::chrono::milliseconds limit) {
  if (const auto& telemetry = installed_telemetry()) {
    if (!telemetry->force_flush(platform::async::Deadline::after(platform::async::Clock::real(), limit))) {
      kLog.warn("Spans were still being sent at exit");
    }
  }
  // Comes last so the warning above is written too, and outside the if so the log is flushed even
  // with telemetry off. The limit covers only the spans.
  platform::log::flush();
}

ostrel_crash_reports::LogEvidence CrashReporter::previous_log(const fs::path& log) {
  return ostrel_vovi_crash_reporting::previous_log(log);
}

void CrashReporter::install(const fs::path& log, const ostrel_crash_reports::LogEvidence& previous,
                            std::string_view version) {
  // Kept in a field because main provides it to the component tree later, and only if it holds a
  // value.
  diagnostics = ostrel_vovi_crash_reporting::install(log, previous, version);
}

// Has no guard against a second call; ExitSteps in main keeps the flag that lets this run once.
void CrashReporter::end_session() {
  ostrel_vovi_crash_reporting::end_session();
  kLog.info("Session ended");
}

}  // namespace live_memory_desktop
