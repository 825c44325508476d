#include "live_memory_desktop/startup.hpp"

#include <cstdio>
#include <exception>
#include <system_error>

#include <platform/log/log.hpp>

#include "ostrel_vovi/native_access/profile.hpp"

namespace live_memory_desktop {

namespace fs = std::filesystem;

namespace {

const platform::log::Logger kLog{"live_memory_desktop"};

std::terminate_handler previous_terminate = nullptr;

// Records the fatal error, flushes the log, then hands over to the hook that
// was installed before.
[[noreturn]] void on_terminate() {
  std::string what = "terminate called without an active exception";
  if (std::exception_ptr current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "a non-standard exception";
    }
  }
  kLog.error("Ostrel Vovi panicked", {{"panic", what}});
  platform::log::flush();
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

}  // namespace

std::string_view version() { return OV_APP_VERSION; }

fs::path resources_folder(const std::optional<std::string>& env_value, const std::optional<fs::path>& executable) {
  if (env_value) return fs::path(*env_value);
  if (executable && executable->has_parent_path()) {
    const fs::path folder = executable->parent_path();
    if (folder.has_parent_path() && folder.parent_path() != folder && is_folder(folder) &&
        is_folder(folder.parent_path())) {
      const fs::path shared = folder.parent_path() / "share" / "ostrel-vovi";
      if (is_folder(shared)) return shared;
      return folder;
    }
  }
  return fs::path(".");
}

std::optional<fs::path> default_profile_folder(const std::optional<std::string>& xdg_data_home,
                                               const std::optional<std::string>& home) {
  const std::string bundle(ostrel_vovi::native_access::profile::kBundleIdentifier);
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
  if (arguments.size() == 2 && arguments[0] == "--profile") return fs::path(arguments[1]);
  return tl::unexpected(UsageError{});
}

fs::path log_file(const fs::path& profile) { return profile / "logs" / "vovi.log"; }

void install_telemetry(const fs::path& profile) {
  platform::log::Config config;
  config.file = log_file(profile);
  config.to_stderr = false;
  config.default_level = platform::log::Level::kInfo;
  config.target_levels = {
      {"platform::reactive", platform::log::Level::kWarn},
      {"platform::desktop", platform::log::Level::kWarn},
      {"live_memory_desktop", platform::log::Level::kDebug},
      {"ostrel_vovi", platform::log::Level::kDebug},
  };
  std::string error;
  if (platform::log::init(config, &error)) {
    std::fprintf(stderr, "Ostrel Vovi log: %s\n", config.file.c_str());
  } else {
    std::fprintf(stderr, "Telemetry is off: %s\n", error.c_str());
    platform::log::Config off;
    off.to_stderr = false;
    off.default_level = platform::log::Level::kOff;
    (void)platform::log::init(off);
  }
  previous_terminate = std::set_terminate(on_terminate);
  kLog.info("Ostrel Vovi started", {{"profile", profile.string()}});
}

std::string CrashReporter::previous_log(const fs::path&) { return "no crash reporter"; }

void CrashReporter::install(const fs::path&, const std::string&, std::string_view) {}

void CrashReporter::end_session() { kLog.info("Session ended"); }

}  // namespace live_memory_desktop
