// Real runs of a child that installs through the host, then ends in each of
// the ways a run can end; the next run's notice and the crash folder say how.
#include <signal.h>

#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostrel_crash_reports/crash_repository.hpp>
#include <ostrel_vovi_crash_reporting/crash_reporting.hpp>
#include <platform/process/process.hpp>
#include <testing_support/temp_dir.hpp>

namespace ostrel_vovi_crash_reporting {
namespace {

namespace fs = std::filesystem;
namespace cr = ostrel_crash_reports;
using platform::process::Child;
using platform::process::Command;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const auto kNone = platform::async::CancellationToken::none();

class ChildRuns {
 public:
  fs::path crashes() const { return tmp_ / "state" / std::string(kBundleIdentifier) / "crashes"; }
  fs::path notes() const { return tmp_ / "state" / std::string(kBundleIdentifier) / "system-reports"; }
  fs::path log() const { return tmp_ / "profile" / "logs" / "vovi.log"; }

  Command command(std::string_view mode) const {
    Command c(OSTREL_VOVI_CRASH_CHILD, {std::string(mode), log().string()});
    c.set_env("HOME", tmp_.path().string());
    c.set_env("XDG_STATE_HOME", (tmp_ / "state").string());
    c.set_env("XDG_CONFIG_HOME", (tmp_ / "config").string());
    c.set_env("XDG_DATA_HOME", (tmp_ / "data").string());
    // Sanitizers leave the signals to the program, as in a release build.
    c.set_env("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0");
    return c;
  }

  struct Run {
    std::string notice;
    platform::process::ExitStatus status;
    std::vector<std::string> output;
  };

  // Runs the child to its end.
  Run run(std::string_view mode) const {
    auto child = Child::spawn(command(mode));
    EXPECT_TRUE(child);
    Run result;
    auto out = child->take_stdout();
    for (;;) {
      auto line = out->read_line(1 << 16, kNone);
      if (!line) break;
      result.output.push_back(*line);
    }
    result.status = child->wait(kNone).value();
    if (!result.output.empty()) result.notice = result.output.front();
    return result;
  }

  // Starts the child and waits until it is running.
  Child started(std::string_view mode) const {
    auto child = Child::spawn(command(mode));
    EXPECT_TRUE(child);
    auto out = child->take_stdout();
    for (;;) {
      auto line = out->read_line(1 << 16, kNone);
      if (!line || *line == "ready") break;
    }
    return std::move(*child);
  }

  std::vector<cr::report::CrashReport> reports(cr::report::CrashKind kind) const {
    std::vector<cr::report::CrashReport> out;
    const auto listed = cr::crash_repository::list(crashes());
    EXPECT_TRUE(listed);
    for (const auto& s : listed.value_or(std::vector<cr::report::CrashSummary>{})) {
      if (s.crash_type == kind) out.push_back(cr::crash_repository::read_file(s.file_path).value());
    }
    return out;
  }

  fs::path path_of(const cr::report::CrashReport& r) const {
    return cr::crash_repository::find(crashes(), r.id).value().first;
  }

  std::size_t session_markers() const {
    auto read = cr::crash_repository::sessions(crashes());
    return read ? read->size() : 0;
  }

 private:
  testing_support::TempDir tmp_;
};

TEST(CrashRuns, EachUncleanEndGivesOneNativeCrashReport) {
  const struct {
    std::string_view mode;
    std::optional<int> signal;       // how the child ended
    std::string_view message_start;  // the next run's notice
    bool note;                       // a system crash note is attached
  } cases[] = {
      {"null-write", SIGSEGV, "the previous run crashed: the system recorded SIGSEGV (SEGV_MAPERR) on thread 'main'",
       true},
      {"worker-overflow", SIGSEGV, "the previous run crashed: the system recorded SIGSEGV (SEGV_ACCERR) on thread 'overflow worker'",
       true},
      {"two-faults", SIGSEGV,
       "the previous run crashed: the system recorded SIGSEGV (SEGV_MAPERR) on thread 'fault worker'", true},
      {"abort", SIGABRT, "the previous run crashed: the system recorded SIGABRT (SI_TKILL) on thread 'main'", true},
      {"noexcept-throw", SIGABRT,
       "the previous run ended after a rust panic it did not survive: escaped a noexcept function", false},
      {"wait", SIGKILL,
       "the previous run ended without shutting down cleanly, and the system wrote no crash report for it", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ChildRuns runs;
    std::optional<int> pid;
    if (c.mode == "wait") {
      Child child = runs.started("wait");
      pid = child.pid();
      child.kill_group(SIGKILL);
      EXPECT_EQ(child.wait(kNone)->signal, SIGKILL);
    } else {
      const auto crashed = runs.run(c.mode);
      EXPECT_EQ(crashed.status.signal, c.signal) << crashed.status.describe();
      EXPECT_EQ(crashed.notice, "notice: none");
    }
    EXPECT_EQ(runs.session_markers(), 1u);

    const auto next = runs.run("clean");
    EXPECT_TRUE(next.status.success()) << next.status.describe();
    EXPECT_THAT(next.notice, StartsWith("notice: " + std::string(c.message_start)));
    const auto native = runs.reports(cr::report::CrashKind::kNativeCrash);
    ASSERT_EQ(native.size(), 1u);
    const auto& report = native[0];
    EXPECT_EQ("notice: " + report.error.message, next.notice);
    const auto& m = report.context.metadata;
    EXPECT_EQ(m.at("previous-version"), "0.1.10");
    if (pid) {
      EXPECT_EQ(m.at("previous-pid"), std::to_string(*pid));
    }
    EXPECT_THAT(m.at("evidence.log"), HasSubstr(" lines attached as "));
    const fs::path crash = runs.path_of(report);
    const auto log = testing_support::read_file(cr::crash_repository::with_extension(crash, "previous.log"));
    ASSERT_TRUE(log);
    EXPECT_THAT(*log, HasSubstr("child running"));
    EXPECT_FALSE(report.context.recent_logs.empty());
    EXPECT_EQ(fs::exists(cr::crash_repository::with_extension(crash, "macos.ips")), c.note);
    if (c.note) {
      EXPECT_THAT(m.at("evidence.macos-report"), StartsWith("attached as "));
      EXPECT_TRUE(fs::is_empty(runs.notes()));
      EXPECT_THAT(report.error.location.value_or(""), HasSubstr("0x"));
    } else {
      EXPECT_THAT(m.at("evidence.macos-report"), StartsWith("not found for pid "));
    }
    if (c.mode == "noexcept-throw") {
      const auto panics = runs.reports(cr::report::CrashKind::kRustPanic);
      ASSERT_EQ(panics.size(), 1u);
      EXPECT_EQ(panics[0].error.thread, "main");
      EXPECT_TRUE(panics[0].error.backtrace.has_value());
      EXPECT_THAT(m.at("evidence.last-crash-record"), HasSubstr(" (Rust panic): escaped a noexcept function"));
    }
    // Only the clean run's own marker went, and it went cleanly.
    EXPECT_EQ(runs.session_markers(), 0u);
  }
}

TEST(CrashRuns, ATaskPanicIsReportedAndTheProcessLivesOn) {
  ChildRuns runs;
  const auto run = runs.run("task-throw");
  EXPECT_TRUE(run.status.success()) << run.status.describe();
  EXPECT_THAT(run.output, ::testing::Contains("lived on"));
  const auto panics = runs.reports(cr::report::CrashKind::kRustPanic);
  ASSERT_EQ(panics.size(), 1u);
  EXPECT_EQ(panics[0].error.message, "a task failed");
  EXPECT_EQ(panics[0].error.thread, "overflow worker");
  EXPECT_EQ(runs.run("clean").notice, "notice: none");
  EXPECT_TRUE(runs.reports(cr::report::CrashKind::kNativeCrash).empty());
}

TEST(CrashRuns, ACleanEndLeavesNothingToReport) {
  ChildRuns runs;
  EXPECT_EQ(runs.run("clean").notice, "notice: none");
  EXPECT_EQ(runs.session_markers(), 0u);
  EXPECT_EQ(runs.run("clean").notice, "notice: none");
  EXPECT_TRUE(runs.reports(cr::report::CrashKind::kNativeCrash).empty());
}

TEST(CrashRuns, TwoStaleMarkersGiveTwoReportsAndASecondInstanceIsLeftAlone) {
  ChildRuns runs;
  Child first = runs.started("wait");
  Child second = runs.started("wait");  // sees the first running: reports nothing, keeps its marker
  EXPECT_EQ(runs.session_markers(), 2u);
  first.kill_group(SIGKILL);
  second.kill_group(SIGKILL);
  (void)first.wait(kNone);
  (void)second.wait(kNone);
  {
    Child reaped_first = std::move(first);
    Child reaped_second = std::move(second);
  }
  EXPECT_TRUE(runs.reports(cr::report::CrashKind::kNativeCrash).empty());
  (void)runs.run("clean");
  const auto native = runs.reports(cr::report::CrashKind::kNativeCrash);
  ASSERT_EQ(native.size(), 2u);
  std::size_t with_log = 0;
  for (const auto& r : native) {
    if (r.context.metadata.at("evidence.log") == "unavailable: the log has moved on since that run") continue;
    ++with_log;
  }
  EXPECT_EQ(with_log, 1u);
  EXPECT_EQ(runs.session_markers(), 0u);
}

TEST(CrashRuns, AWriterKilledAtRandomLeavesOnlyWholeFiles) {
  ChildRuns runs;
  std::mt19937 random(20261216);
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    {
      Child child = runs.started("writer");
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 40));
      child.kill_group(SIGKILL);
      (void)child.wait(kNone);
    }
    const auto files = cr::crash_repository::files(runs.crashes()).value();
    for (const auto& path : files) {
      EXPECT_FALSE(path.string().ends_with(".part"));
      EXPECT_TRUE(cr::crash_repository::read_file(path)) << path;
      for (const auto& sibling : cr::crash_repository::siblings(path)) EXPECT_FALSE(sibling.string().ends_with(".part"));
    }
    for (const auto& entry : fs::directory_iterator(runs.crashes())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("session-") && name.ends_with(".json")) {
        EXPECT_TRUE(cr::crash_repository::sessions(runs.crashes())) << name;
      }
    }
    EXPECT_LE(files.size(), 50u + 1u);
  }
  // Each start reported the writer killed before it and removed its marker;
  // only the last writer's marker is left.
  EXPECT_EQ(runs.session_markers(), 1u);
  EXPECT_FALSE(runs.reports(cr::report::CrashKind::kNativeCrash).empty());
}

}  // namespace
}  // namespace ostrel_vovi_crash_reporting
