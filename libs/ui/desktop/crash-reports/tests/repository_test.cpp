#include "ostrel_crash_reports/crash_repository.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/log/log.hpp>
#include <testing_support/temp_dir.hpp>

namespace ostrel_crash_reports::crash_repository {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

report::ErrorInfo message_only(std::string message) {
  report::ErrorInfo e;
  e.message = std::move(message);
  return e;
}

report::CrashReport report_at(std::int64_t seconds, std::string id, std::string message = "m") {
  report::CrashReport r = report::CrashReport::create({"A", "1", "release", 0}, report::CrashKind::kRustPanic,
                                                      message_only(std::move(message)), {});
  r.id = std::move(id);
  r.timestamp.time = report::Time{std::chrono::seconds{seconds}};
  return r;
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(CrashRepository, FileNames) {
  const struct {
    std::string_view name;
    std::string id;
    std::string_view file;
  } cases[] = {
      {"short id kept whole", "abc", "crash-20250304-050607-abc.json"},
      {"uuid gives 8 hex digits", "0123abcd-0000-4000-8000-000000000000", "crash-20250304-050607-0123abcd.json"},
      {"exactly 8 bytes", "12345678", "crash-20250304-050607-12345678.json"},
      {"cut inside a character keeps all", "1234567\xC3\xA9xyz", "crash-20250304-050607-1234567\xC3\xA9xyz.json"},
      {"cut before a character", "12345678\xC3\xA9", "crash-20250304-050607-12345678.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crash_file_name(report_at(1741064767, c.id)), c.file);
  }
}

TEST(CrashRepository, SaveWritesPrivateFilesReadBackByListAndFind) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp / "logs" / "crashes";
  auto saved = save(dir, report_at(1741064767, "abc", "first"));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->filename(), "crash-20250304-050607-abc.json");
  EXPECT_EQ(mode_of(*saved), 0600u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(tmp / "logs"), 0700u);
  ASSERT_TRUE(save(dir, report_at(1741064768, "def", "second")));

  auto listed = list(dir);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].message, "second");
  EXPECT_EQ((*listed)[1].file_path, saved->string());

  auto found = find(dir, "abc");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->second.error.message, "first");
  auto missing = find(dir, "zzz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IoError::Kind::kNotFound);
  EXPECT_EQ(missing.error().message(), "no crash report zzz");
  EXPECT_EQ(names_in(dir), (std::set<std::string>{"crash-20250304-050607-abc.json", "crash-20250304-050608-def.json"}));
}

TEST(CrashRepository, SameSecondAndShortIdReplaceEachOther) {
  testing_support::TempDir tmp;
  ASSERT_TRUE(save(tmp.path(), report_at(100, "aaaaaaaa-1", "one")));
  ASSERT_TRUE(save(tmp.path(), report_at(100, "aaaaaaaa-2", "two")));
  ASSERT_TRUE(save(tmp.path(), report_at(100, "bbbbbbbb-1", "three")));
  auto listed = list(tmp.path());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
}

TEST(CrashRepository, WhichFilesAreCrashFiles) {
  testing_support::TempDir tmp;
  for (const char* name : {"crash-.json", "crash-x.json", "crash-old.txt", "crash-a.JSON", "Crash-a.json",
                           "crash-b.json.part", "session-1.json", "crash-x.ips"}) {
    tmp.write_file(name, "{");
  }
  auto found = files(tmp.path());
  ASSERT_TRUE(found);
  std::vector<std::string> names;
  for (const auto& p : *found) names.push_back(p.filename().string());
  EXPECT_THAT(names, UnorderedElementsAre("crash-.json", "crash-x.json"));
  EXPECT_TRUE(files(tmp / "missing")->empty());
}

TEST(CrashRepository, DamagedCrashFilesAreSkippedOnceWarnedButCountedByPrune) {
  testing_support::TempDir tmp;
  tmp.write_file("crash-x.json", "{\"id\": ");
  ASSERT_TRUE(save(tmp.path(), report_at(100, "good")));
  platform::log::Capture capture;
  auto listed = list(tmp.path());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
  EXPECT_FALSE(find(tmp.path(), "x"));
  std::size_t warnings = 0;
  for (const auto& record : capture.records()) {
    if (record.message != "A crash report could not be read") continue;
    ++warnings;
    EXPECT_THAT(*record.field("path"), HasSubstr("crash-x.json"));
    EXPECT_THAT(*record.field("error"), HasSubstr("line 1 column"));
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(files(tmp.path())->size(), 2u);
  EXPECT_EQ(prune(tmp.path(), 1).value(), 1u);  // "crash-x" sorts after "crash-1970..." and is kept
  EXPECT_TRUE(fs::exists(tmp / "crash-x.json"));
}

TEST(CrashRepository, OversizedCrashFileIsDamaged) {
  testing_support::TempDir tmp;
  const fs::path big = tmp.write_file("crash-big.json", std::string(kMaxCrashFileBytes + 1, ' '));
  auto read = read_file(big);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, IoError::Kind::kInvalidData);
}

TEST(CrashRepository, SiblingsAndAttachments) {
  testing_support::TempDir tmp;
  auto saved = save(tmp.path(), report_at(100, "A"));
  ASSERT_TRUE(saved);
  const std::string stem = saved->stem().string();
  for (std::string ext : {".ips", ".log", ".json.part", ".macos.ips.part"}) tmp.write_file(stem + ext, "x");
  tmp.write_file(stem + "B.ips", "x");
  std::vector<std::string> names;
  for (const auto& p : siblings(*saved)) names.push_back(p.filename().string());
  EXPECT_THAT(names, UnorderedElementsAre(stem + ".ips", stem + ".log"));
  auto attached = attachments(tmp.path(), "A");
  ASSERT_TRUE(attached);
  ASSERT_EQ(attached->size(), 2u);
  EXPECT_EQ((*attached)[0].name, stem + ".ips");
  EXPECT_EQ((*attached)[0].size, 1u);
  EXPECT_TRUE(siblings(tmp / "missing" / "crash-x.json").empty());
}

TEST(CrashRepository, The51stSaveRemovesTheOldestWithItsAttachments) {
  testing_support::TempDir tmp;
  std::vector<fs::path> saved;
  for (int i = 0; i < 51; ++i) {
    auto path = save(tmp.path(), report_at(1000 + i, "id" + std::to_string(i)));
    ASSERT_TRUE(path);
    saved.push_back(*path);
    if (i < 2) {
      ASSERT_TRUE(copy_beside(*path, "previous.log", *path));
    }
  }
  EXPECT_FALSE(fs::exists(saved[0]));
  EXPECT_FALSE(fs::exists(with_extension(saved[0], "previous.log")));
  EXPECT_TRUE(fs::exists(saved[1]));
  EXPECT_TRUE(fs::exists(with_extension(saved[1], "previous.log")));
  EXPECT_EQ(files(tmp.path())->size(), 50u);
}

// A report whose name sorts among the oldest (a clock set back, or one of the
// same second with a lower id) survives its own save; the oldest other goes.
// Removed there, the rewrite with its attachments would bring it back as a
// 51st file.
TEST(CrashRepository, TheSavedReportIsKeptWhereverItsNameSorts) {
  testing_support::TempDir tmp;
  std::vector<fs::path> later;
  for (int i = 0; i < 50; ++i) later.push_back(*save(tmp.path(), report_at(2000 + i, "id" + std::to_string(i))));
  auto earlier = save(tmp.path(), report_at(1000, "early"));
  ASSERT_TRUE(earlier);
  EXPECT_TRUE(fs::exists(*earlier));
  EXPECT_FALSE(fs::exists(later[0]));
  EXPECT_TRUE(fs::exists(later[1]));
  EXPECT_EQ(files(tmp.path())->size(), 50u);
  // A plain prune still keeps the newest names only.
  EXPECT_EQ(prune(tmp.path(), 49).value(), 1u);
  EXPECT_FALSE(fs::exists(*earlier));
}

TEST(CrashRepository, SessionMarkers) {
  testing_support::TempDir tmp;
  const fs::path dir = tmp / "crashes";
  SessionMarker later{7, {report::Time{std::chrono::seconds{200}}}, "0.1.10"};
  SessionMarker earlier{9, {report::Time{std::chrono::seconds{100}}}, "0.1.9"};
  ASSERT_TRUE(write_session(dir, later));
  ASSERT_TRUE(write_session(dir, earlier));
  EXPECT_EQ(testing_support::read_file(dir / "session-7.json"),
            "{\n  \"pid\": 7,\n  \"startedAt\": \"1970-01-01T00:03:20Z\",\n  \"version\": \"0.1.10\"\n}");
  tmp.write_file("crashes/session-3.json", "{");
  tmp.write_file("crashes/session-4.json", std::string(kMaxMarkerBytes + 1, ' '));
  auto read = sessions(dir);
  ASSERT_TRUE(read);
  EXPECT_THAT(*read, ElementsAre(earlier, later));
  EXPECT_FALSE(fs::exists(dir / "session-3.json"));
  EXPECT_FALSE(fs::exists(dir / "session-4.json"));
  ASSERT_TRUE(remove_session(dir, 7));
  EXPECT_TRUE(remove_session(dir, 7));  // already gone
  EXPECT_TRUE(sessions(tmp / "missing")->empty());
}

TEST(CrashRepository, PendingMarkerIsTakenOnce) {
  testing_support::TempDir tmp;
  EXPECT_EQ(take_pending(tmp.path()).value(), std::nullopt);
  tmp.write_file("pending-crash.json", R"({"message":"m","created_at":"soon","pid":5,"more":1})");
  auto taken = take_pending(tmp.path());
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->has_value());
  EXPECT_EQ(**taken, (PendingMarker{"m", "soon", 5}));
  EXPECT_EQ(take_pending(tmp.path()).value(), std::nullopt);

  tmp.write_file("pending-crash.json", "{");
  auto damaged = take_pending(tmp.path());
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().kind, IoError::Kind::kInvalidData);
  EXPECT_FALSE(fs::exists(tmp / "pending-crash.json"));
}

TEST(CrashRepository, AtomicWritesReplaceAStalePartFile) {
  testing_support::TempDir tmp;
  tmp.write_file("a.json.part", "stale");
  ASSERT_TRUE(write_bytes_atomically(tmp / "a.json", "new"));
  EXPECT_EQ(testing_support::read_file(tmp / "a.json"), "new");
  EXPECT_FALSE(fs::exists(tmp / "a.json.part"));
  EXPECT_FALSE(write_bytes_atomically(tmp / "missing" / "a.json", "x"));
}

TEST(CrashRepository, LogsFolder) {
  const struct {
    std::string_view name;
    std::optional<std::string> state;
    std::optional<std::string> home;
    std::string_view want;
  } cases[] = {
      {"state home", "/s", "/h", "/s/b"},
      {"relative state home ignored", "rel", "/h", "/h/.local/state/b"},
      {"empty state home", "", "/h", "/h/.local/state/b"},
      {"no home", std::nullopt, std::nullopt, ".b/logs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logs_dir_from("b", c.state, c.home).string(), c.want);
  }
}

}  // namespace
}  // namespace ostrel_crash_reports::crash_repository
