#include "ostrel_vovi_crash_reporting/crash_reporting.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostrel_crash_reports/reporter.hpp>
#include <platform/json/json.hpp>
#include <platform/log/log.hpp>
#include <testing_support/temp_dir.hpp>

namespace ostrel_vovi_crash_reporting {
namespace {

namespace fs = std::filesystem;
namespace cr = ostrel_crash_reports;
using ::testing::EndsWith;
using ::testing::HasSubstr;

// One reporter per process: every test here shares this installation.
struct Installed {
  testing_support::TempDir tmp;
  fs::path crashes = tmp / "logs" / "crashes";
  fs::path log = tmp / "profile" / "logs" / "vovi.log";
  fs::path bundles = tmp / "bundles";
  ostrel_vovi_diagnostics::Diagnostics diagnostics;

  Installed() {
    tmp.write_file("profile/logs/vovi.log", "a line with ghp_abcdefghijkl\n");
    auto reporter = cr::Reporter::create(kBundleIdentifier, std::string(kAppName), "0.1.10")
                        .with_crashes_dir(crashes)
                        .with_report_dirs({tmp / "logs" / "system-reports"});
    diagnostics = finish(std::move(reporter), log, previous_log(log), "0.1.10", bundles);
  }
};

Installed& installed() {
  static Installed* once = new Installed();
  return *once;
}

TEST(CrashHost, PreviousLog) {
  testing_support::TempDir tmp;
  const auto missing = previous_log(tmp / "vovi.log");
  ASSERT_TRUE(std::holds_alternative<std::string>(missing));
  EXPECT_EQ(std::get<std::string>(missing), (tmp / "vovi.log").string() + " does not exist yet");
  std::string text;
  for (int i = 0; i < 250; ++i) text += "l" + std::to_string(i) + "\n";
  const auto lines = std::get<std::vector<std::string>>(previous_log(tmp.write_file("vovi.log", text)));
  ASSERT_EQ(lines.size(), 200u);
  EXPECT_EQ(lines.front(), "l50");
}

TEST(CrashHost, FirstStartHasNoNotice) {
  auto& host = installed();
  EXPECT_FALSE(host.diagnostics.notice);
  EXPECT_EQ(host.diagnostics.crash_folder, host.crashes.string());
  EXPECT_TRUE(fs::exists(host.crashes / ("session-" + std::to_string(::getpid()) + ".json")));
}

TEST(CrashHost, UiErrorsAreLoggedAndRecordedOncePerRun) {
  auto& host = installed();
  platform::log::Capture capture;
  const std::size_t before = host.diagnostics.crash_count();
  host.diagnostics.record_ui_error("settings", "view failed", "");
  host.diagnostics.record_ui_error("webview", "x is undefined", "at f (app.js:1:2)");
  host.diagnostics.record_ui_error("webview", "x is undefined", "at f (app.js:1:2)");
  wait_for_ui_reports();
  EXPECT_EQ(host.diagnostics.crash_count(), before + 2);

  std::size_t logged = 0;
  for (const auto& record : capture.records()) {
    if (record.message == "Ostrel Vovi UI error") ++logged;
  }
  EXPECT_EQ(logged, 3u);

  const auto listed = cr::Reporter::installed()->list().value();
  std::optional<cr::report::CrashReport> settings;
  std::optional<cr::report::CrashReport> webview;
  for (const auto& s : listed) {
    auto r = cr::crash_repository::read_file(s.file_path).value();
    if (r.error.message == "view failed") settings = r;
    if (r.error.message == "x is undefined") webview = r;
  }
  ASSERT_TRUE(settings && webview);
  EXPECT_EQ(settings->crash_type, cr::report::CrashKind::kJsError);
  EXPECT_EQ(settings->error.location, "settings");
  EXPECT_EQ(settings->error.js_stack, std::nullopt);
  EXPECT_EQ(settings->error.thread, std::nullopt);
  EXPECT_EQ(webview->error.js_stack, "at f (app.js:1:2)");
  EXPECT_EQ(settings->app_info.build_type, "release");
}

// A script error whose text changes each time (a counter) is reported for
// the first few events of its surface only; every event is still logged,
// and other surfaces keep their reports.
TEST(CrashHost, AVaryingErrorIsReportedAFewTimesPerSurfaceAndAlwaysLogged) {
  auto& host = installed();
  platform::log::Capture capture;
  wait_for_ui_reports();
  const std::size_t before = host.diagnostics.crash_count();
  for (int i = 0; i < 30; ++i) host.diagnostics.record_ui_error("loop", "tick " + std::to_string(i), "");
  host.diagnostics.record_ui_error("other page", "it broke", "");
  wait_for_ui_reports();
  EXPECT_EQ(host.diagnostics.crash_count(), before + kUiReportsPerSurface + 1);
  std::size_t logged = 0;
  for (const auto& record : capture.records()) {
    if (record.message == "Ostrel Vovi UI error") ++logged;
  }
  EXPECT_EQ(logged, 31u);
}

TEST(CrashHost, SupportBundleAndASecondOneInTheSameSecond) {
  auto& host = installed();
  auto first = host.diagnostics.save_support_bundle();
  ASSERT_TRUE(first) << first.error();
  EXPECT_THAT(*first, HasSubstr((host.bundles / "ostrel-vovi-support-").string()));
  EXPECT_THAT(*first, EndsWith(".zip"));
  const auto size = fs::file_size(*first);

  const fs::path same = host.bundles / "same.zip";
  EXPECT_EQ(save_bundle(same, host.crashes, host.log, "0.1.10"), std::nullopt);
  auto again = save_bundle(same, host.crashes, host.log, "0.1.10");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, same.string() + ": File exists");
  EXPECT_EQ(fs::file_size(*first), size);
}

// The entries of the ZIP at `path` by name.
std::map<std::string, std::string> zip_entries(const fs::path& path) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string content;
    char buffer[4096];
    la_ssize_t n = 0;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    out[archive_entry_pathname(entry)] = std::move(content);
  }
  archive_read_free(a);
  return out;
}

// The log file keeps the newest lines in its buffer until a warning; the
// bundle must hold them all, the line logged just before it included.
TEST(CrashHost, TheBundleHoldsTheNewestLogLines) {
  testing_support::TempDir tmp;
  const fs::path log = tmp / "logs" / "vovi.log";
  platform::log::Config config;
  config.file = log;
  config.to_stderr = false;
  ASSERT_TRUE(platform::log::init(config));
  platform::log::Logger("ostrel_vovi").info("Just before the bundle 5c1e");
  const fs::path bundle = tmp / "bundle.zip";
  const auto failed = save_bundle(bundle, std::nullopt, log, "0.1.10");
  ASSERT_TRUE(platform::log::init(platform::log::Config{}));
  ASSERT_EQ(failed, std::nullopt);
  const auto entries = zip_entries(bundle);
  ASSERT_EQ(entries.count("vovi.log"), 1u);
  EXPECT_THAT(entries.at("vovi.log"), HasSubstr("Just before the bundle 5c1e"));
}

TEST(CrashHost, CrashCountIsZeroWhenTheFolderCannotBeRead) {
  auto& host = installed();
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not stop root";
  ASSERT_GT(host.diagnostics.crash_count(), 0u);
  ASSERT_EQ(::chmod(host.crashes.c_str(), 0), 0);
  EXPECT_EQ(host.diagnostics.crash_count(), 0u);
  ASSERT_EQ(::chmod(host.crashes.c_str(), 0700), 0);
}

TEST(CrashHost, BundleName) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto at = std::chrono::system_clock::time_point{std::chrono::seconds{1741064767}};
  EXPECT_EQ(bundle_file_name(at), "ostrel-vovi-support-20250304-050607.zip");
}

TEST(CrashHost, DownloadsFolder) {
  const struct {
    std::string_view name;
    std::optional<std::string> home;
    std::string_view user_dirs;
    std::optional<std::string> want;
  } cases[] = {
      {"from user dirs", "/h", "# c\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/h/Downloads"},
      {"absolute", "/h", "XDG_DOWNLOAD_DIR=\"/data/dl\"\n", "/data/dl"},
      {"absent falls back to home", "/h", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "/h"},
      {"relative ignored", "/h", "XDG_DOWNLOAD_DIR=\"dl\"\n", "/h"},
      {"no home", std::nullopt, "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = downloads_folder_from(c.home, c.user_dirs);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.want);
  }
}

}  // namespace
}  // namespace ostrel_vovi_crash_reporting
