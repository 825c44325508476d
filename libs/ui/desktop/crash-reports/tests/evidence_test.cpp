/*
 * Checks how traces of earlier runs become crash reports. The tests share one flow: a fixture with
 * temporary folders, session markers or a pending marker as the leftovers, `previous_runs` to
 * choose which runs count, then `report_runs` to write the reports. Results are mostly read back
 * from disk, so the saved files and their attachments are what is checked. The one table test
 * stops after `previous_runs` and needs no files.
 */
#include "ostrel_crash_reports/evidence.hpp"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <brenvik_util/rfc3339.hpp>
#include <testing_support/temp_dir.hpp>

namespace ostrel_crash_reports::evidence {
namespace {

namespace fs = std::filesystem;
using crash_repository::PendingMarker;
using crash_repository::SessionMarker;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The cast fixes the result to nanoseconds whatever tick the system clock uses.
report::Time seconds_ago(int s) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) -
         std::chrono::seconds{s};
}

// The default version is older than the "0.1.10" the fixture's reporter runs as, so the two can be
// told apart in a report.
SessionMarker marker(std::uint32_t pid, int started_seconds_ago, std::string version = "0.1.9") {
  return SessionMarker{pid, {seconds_ago(started_seconds_ago)}, std::move(version)};
}

// `tmp` must stay the first member: `crashes` and `notes` are initialised from it, and members are
// initialised in declaration order. `live` lists the process ids that the reporter should take as
// still running.
struct EvidenceFixture {
  testing_support::TempDir tmp;
  fs::path crashes = tmp / "crashes";
  fs::path notes = tmp / "system-reports";
  std::vector<std::uint32_t> live;

  // The lambda copies `live`, so a test has to fill it before calling this; later changes don't
  // reach the reporter. Leaving out `log` stands for an app that offers no log at all, which
  // differs from passing an empty one.
  Reporter reporter(std::optional<LogEvidence> log = std::nullopt) const {
    Reporter r = Reporter::create("b", "Ostrel Vovi", "0.1.10")
                     .with_crashes_dir(crashes)
                     .with_report_dirs({notes})
                     .with_process_name("ostrel-vovi")
                     .with_is_running([live = live](std::uint32_t pid, std::string_view) {
                       return std::find(live.begin(), live.end(), pid) != live.end();
                     });
    if (log) r = std::move(r).with_previous_log(*log);
    return r;
  }

  // Listing yields only summaries, so each native crash is read again in full from its file.
  // Reports of other kinds are skipped, and a failed listing or read throws out of `value()` and
  // fails the test.
  std::vector<report::CrashReport> native_reports() const {
    std::vector<report::CrashReport> out;
    const auto listed = crash_repository::list(crashes).value();
    for (const auto& s : listed) {
      if (s.crash_type != report::CrashKind::kNativeCrash) continue;
      out.push_back(crash_repository::read_file(s.file_path).value());
    }
    return out;
  }
};

TEST(PreviousRuns, WhichRunsCountAndWherePendingGoes) {
  EvidenceFixture f;
  f.live = {30};
  const auto r = f.reporter();
  const std::vector<SessionMarker> sessions = {marker(10, 300), marker(20, 200), marker(30, 100), marker(40, 50)};
  const PendingMarker pending{"went down", "2025-01-01T00:00:00Z", 10};
  // Process id 99 belongs to none of the sessions. Such a marker goes to the newest remaining run,
  // 20, and with no sessions at all it forms a run of its own with id 99.
  const PendingMarker stray{"went down", "x", 99};
  const struct {
    std::string_view name;
    std::vector<SessionMarker> sessions;
    std::optional<PendingMarker> pending;
    std::vector<std::uint32_t> ids;
    std::optional<std::uint32_t> pending_on;  // the id of the run that holds the pending marker
  } cases[] = {
      {"own and live skipped", sessions, std::nullopt, {10, 20}, std::nullopt},
      {"pending to its run", sessions, pending, {10, 20}, 10u},
      {"pending without its run to the newest", sessions, stray, {10, 20}, 20u},
      {"pending alone is a run", {}, stray, {99}, 99u},
      {"nothing", {}, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // 40 is the caller's own process id and 30 is in `live`, so of the four sessions only 10 and
    // 20 remain, oldest first.
    const auto runs = previous_runs(c.sessions, c.pending, 40, r);
    std::vector<std::uint32_t> ids;
    std::optional<std::uint32_t> pending_on;
    for (const auto& run : runs) {
      ids.push_back(run.id());
      if (run.pending) pending_on = run.id();
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(pending_on, c.pending_on);
  }
}

// The log on offer can only belong to the latest run, so the older report has to say why it has
// none instead of carrying lines from another run.
TEST(PreviousRuns, TwoStaleMarkersGiveTwoReportsAndOnlyTheNewestGetsTheLog) {
  EvidenceFixture f;
  ASSERT_TRUE(crash_repository::write_session(f.crashes, marker(10, 300)));
  ASSERT_TRUE(crash_repository::write_session(f.crashes, marker(20, 200, "0.1.10")));
  const auto r = f.reporter(LogEvidence{std::vector<std::string>{"one", "two"}});
  const auto runs = previous_runs(crash_repository::sessions(f.crashes).value(), std::nullopt, 1, r);
  const auto last = report_runs(r, runs);
  ASSERT_TRUE(last);

  const auto reports = f.native_reports();
  ASSERT_EQ(reports.size(), 2u);
  // The markers are gone once reported; left in place, they would produce the same reports again
  // at the next start.
  EXPECT_TRUE(crash_repository::sessions(f.crashes)->empty());
  // The order of the listing is not relied on. Both names are references into `reports`, which is
  // what makes the address comparison in the next statement work.
  const auto& newer = reports[0].context.metadata.at("previous-pid") == "20" ? reports[0] : reports[1];
  const auto& older = &newer == &reports[0] ? reports[1] : reports[0];
  EXPECT_EQ(last->id, newer.id);
  EXPECT_EQ(newer.context.metadata.at("previous-version"), "0.1.10");
  EXPECT_EQ(newer.context.recent_logs, (std::vector<std::string>{"one", "two"}));
  EXPECT_THAT(newer.context.metadata.at("evidence.log"), StartsWith("2 lines attached as crash-"));
  EXPECT_EQ(older.context.metadata.at("evidence.log"), "unavailable: the log has moved on since that run");
  EXPECT_TRUE(older.context.recent_logs.empty());
  EXPECT_EQ(newer.error.message,
            "the previous run ended without shutting down cleanly, and the system wrote no crash report for it: it was "
            "force-quit, killed or lost power, or the report had not been written yet");
  EXPECT_EQ(newer.context.metadata.at("evidence.last-crash-record"), "none written during that run");
  // Nothing in this test creates the notes folder, so a missing folder counts as no note found,
  // not as a failure to look.
  EXPECT_EQ(newer.context.metadata.at("evidence.macos-report"),
            "not found for pid 20 in " + f.notes.string());
  EXPECT_THAT(newer.context.metadata.at("previous-started-at"), HasSubstr("+00:00"));
  const fs::path log = crash_repository::with_extension(crash_repository::find(f.crashes, newer.id)->first, "previous.log");
  // Every line in the attachment ends with a line feed, the last one included.
  EXPECT_EQ(testing_support::read_file(log), "one\ntwo\n");
}

TEST(PreviousRuns, PendingMarkerAlone) {
  EvidenceFixture f;
  const auto r = f.reporter();
  const auto runs = previous_runs({}, PendingMarker{"out of memory", "not a time", 77}, 1, r);
  // A lone pending marker has no start time and its own text can't be parsed, so the start is
  // assumed to be a day (86400 seconds) back. `previous_runs` has already run by now, and the five
  // seconds of slack below cover that gap.
  const auto before = seconds_ago(86400);
  ASSERT_TRUE(report_runs(r, runs));
  const auto reports = f.native_reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& m = reports[0].context.metadata;
  EXPECT_EQ(reports[0].error.message, "the app went down without unwinding on the previous run: out of memory");
  // The unreadable time is still passed on word for word, so the evidence isn't lost.
  EXPECT_EQ(m.at("marked-at"), "not a time");
  EXPECT_EQ(m.at("evidence.announced"), "out of memory");
  // The version comes from a session marker. Without one the key is left out, not written empty.
  EXPECT_EQ(m.count("previous-version"), 0u);
  EXPECT_EQ(m.at("previous-pid"), "77");
  EXPECT_EQ(m.at("evidence.log"), "unavailable: this app does not offer its log");
  const auto started = brenvik_util::rfc3339::parse(m.at("previous-started-at"));
  ASSERT_TRUE(started);
  EXPECT_GE(*started, before - std::chrono::seconds{5});
  EXPECT_LE(*started, seconds_ago(86400) + std::chrono::seconds{5});
}

TEST(PreviousRuns, LastCrashRecordIsTheNewestNonNativeReportSinceTheStart) {
  EvidenceFixture f;
  // `LogEvidence` holds either the lines or, as here, a text saying why there are none, which ends
  // up after "unavailable: ".
  const auto r = f.reporter(LogEvidence{std::string("vovi.log does not exist yet")});
  report::ErrorInfo before_start;
  before_start.message = "too old";
  auto old = report::CrashReport::create(r.app_info(), report::CrashKind::kJsError, before_start, {});
  // `create` stamps the current time, so the report is moved back to 1000 seconds ago, well before
  // the run that started 100 seconds ago.
  old.timestamp.time = seconds_ago(1000);
  ASSERT_TRUE(crash_repository::save(f.crashes, old));
  report::ErrorInfo panic;
  panic.message = "index out of bounds";
  panic.thread = "blocking";
  ASSERT_TRUE(r.record(report::CrashKind::kRustPanic, panic, {}));
  report::ErrorInfo native;
  native.message = "a later hard crash";
  // Recorded after the panic, so it would be picked as the newest record if native crashes were
  // not passed over.
  ASSERT_TRUE(r.record(report::CrashKind::kNativeCrash, native, {}));

  ASSERT_TRUE(crash_repository::write_session(f.crashes, marker(10, 100)));
  ASSERT_TRUE(report_runs(r, previous_runs(crash_repository::sessions(f.crashes).value(), std::nullopt, 1, r)));
  const auto reports = f.native_reports();
  // Two native reports exist now, the one recorded above and the one made for the run; only the
  // latter carries "previous-pid".
  const auto made = std::find_if(reports.begin(), reports.end(),
                                 [](const auto& x) { return x.context.metadata.count("previous-pid") != 0; });
  ASSERT_NE(made, reports.end());
  EXPECT_EQ(made->error.message,
            "the previous run ended after a rust panic it did not survive: index out of bounds");
  EXPECT_EQ(made->error.thread, "blocking");
  EXPECT_THAT(made->context.metadata.at("evidence.last-crash-record"), HasSubstr(" (Rust panic): index out of bounds"));
  EXPECT_EQ(made->context.metadata.at("evidence.log"), "unavailable: vovi.log does not exist yet");
}

TEST(PreviousRuns, SystemNoteIsAttachedAndRemoved) {
  EvidenceFixture f;
  // An empty list means the log was there but held nothing: the metadata says so and no attachment
  // is written.
  const auto r = f.reporter(LogEvidence{std::vector<std::string>{}});
  // The note has the two-line form, with an empty header. Its process id 10 matches the session
  // marker below, and its file name starts with the reporter's process name.
  const std::string note =
      "{}\n{\"pid\":10,\"exception\":{\"type\":\"SIGSEGV\",\"signal\":\"SEGV_MAPERR\"},\"faultingThread\":0,"
      "\"threads\":[{\"name\":\"main\",\"frames\":[{\"symbol\":\"ostrel-vovi+0x10\"},{\"symbol\":\"ostrel-vovi+0x20\"}]}]}";
  const fs::path note_path = f.tmp.write_file("system-reports/ostrel-vovi-10.ips", note);
  ASSERT_TRUE(crash_repository::write_session(f.crashes, marker(10, 100)));
  ASSERT_TRUE(report_runs(r, previous_runs(crash_repository::sessions(f.crashes).value(), std::nullopt, 1, r)));
  const auto reports = f.native_reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto& made = reports[0];
  EXPECT_EQ(made.error.message,
            "the previous run crashed: the system recorded SIGSEGV (SEGV_MAPERR) on thread 'main' in "
            "ostrel-vovi+0x10 \u2190 ostrel-vovi+0x20");
  // The first frame alone serves as the location, while the backtrace lists them all, one to a
  // line.
  EXPECT_EQ(made.error.location, "ostrel-vovi+0x10");
  EXPECT_EQ(made.error.backtrace, "ostrel-vovi+0x10\nostrel-vovi+0x20");
  EXPECT_EQ(made.error.thread, "main");
  EXPECT_EQ(made.context.metadata.at("evidence.log"), "the log was empty");
  const fs::path crash = crash_repository::find(f.crashes, made.id)->first;
  const fs::path copy = crash_repository::with_extension(crash, "macos.ips");
  EXPECT_EQ(made.context.metadata.at("evidence.macos-report"),
            "attached as " + copy.filename().string() + " (from " + note_path.string() + ")");
  // The copy beside the report is byte for byte the original, which is then removed from the notes
  // folder.
  EXPECT_EQ(testing_support::read_file(copy), note);
  EXPECT_FALSE(fs::exists(note_path));
  EXPECT_FALSE(fs::exists(crash_repository::with_extension(crash, "previous.log")));
}

TEST(PreviousRuns, LongLogGives200RecentLinesAndAllInTheAttachment) {
  EvidenceFixture f;
  std::vector<std::string> lines;
  for (int i = 0; i < 350; ++i) lines.push_back("line " + std::to_string(i));
  // With no folders to search, the report says that notes are not collected, which differs from
  // searching and finding none.
  const auto r = f.reporter(LogEvidence{lines}).with_report_dirs({});
  ASSERT_TRUE(crash_repository::write_session(f.crashes, marker(10, 100)));
  ASSERT_TRUE(report_runs(r, previous_runs(crash_repository::sessions(f.crashes).value(), std::nullopt, 1, r)));
  // `made` is a copy, since the vector it is taken from is gone at the end of this statement.
  const auto made = f.native_reports().at(0);
  ASSERT_EQ(made.context.recent_logs.size(), 200u);
  // The last 200 of the 350 lines are kept, so the first one is number 350 - 200 = 150.
  EXPECT_EQ(made.context.recent_logs.front(), "line 150");
  EXPECT_EQ(made.context.metadata.at("evidence.macos-report"), "could not be collected: not collected on this platform");
  const fs::path log = crash_repository::with_extension(crash_repository::find(f.crashes, made.id)->first, "previous.log");
  auto text = testing_support::read_file(log);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 350);
}

}  // namespace
}  // namespace ostrel_crash_reports::evidence
