/*
 * Exercises the snapshot store against real files. The first test pins the stored JSON text; the
 * others use a fixture with separate temporary data and project folders and check the results both
 * through the store and directly on disk. Stores made by the fixture share those folders, so one
 * store can inspect what another with different limits has done.
 */
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>


#include "brenvik_snapshot/store.hpp"
#include "testing_support/temp_dir.hpp"

namespace brenvik_snapshot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(Snapshot, MetadataIsPrettyWithoutAFinalNewlineAndRoundTrips) {
  Snapshot s{"0b7c2f4e-9d1a-4c3b-8e5f-6a7b8c9d0e1f", "session", "msg-1",
             brenvik_util::rfc3339::Time{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 3h + 500ms},
             "Before edit: /p/a.txt", {"a.txt", "sub/b.txt"}, std::nullopt};
  // The exact text is the on-disk format, including key order, the null trigger and the missing
  // final newline.
  const std::string golden = R"({
  "id": "0b7c2f4e-9d1a-4c3b-8e5f-6a7b8c9d0e1f",
  "session_id": "session",
  "message_id": "msg-1",
  "timestamp": "2026-12-16T03:00:00.500Z",
  "description": "Before edit: /p/a.txt",
  "files": [
    "a.txt",
    "sub/b.txt"
  ],
  "trigger": null
})";
  EXPECT_EQ(to_metadata(s).value(), golden);
  EXPECT_EQ(from_metadata(golden).value(), s);
  // 05:00:00.5 at +02:00 is 03:00:00.5 UTC, the instant held by s. The text also lacks trigger and
  // has an unknown key, and must load all the same.
  auto offset = from_metadata(R"({"id":"x","session_id":"s","message_id":"m","timestamp":"2026-12-16T05:00:00.5+02:00",)"
                              R"("description":"d","files":[],"extra":1})");
  ASSERT_TRUE(offset.has_value());
  EXPECT_EQ(offset->timestamp, s.timestamp);
  // Both description and files are missing, and the error names description. Column 79 is the
  // closing brace, where the object ends without it.
  EXPECT_EQ(from_metadata(R"({"id":"x","session_id":"s","message_id":"m","timestamp":"2026-12-16T05:00:00Z"})")
                .error()
                .message(),
            "Serialization error: missing field `description` at line 1 column 79");
}

class Store : public ::testing::Test {
 protected:
  // The age limit is fixed at 30 days, so fresh snapshots never fall to the age pass and only the
  // session limit matters.
  SnapshotStore store(std::uint32_t max_per_session = 10, bool auto_cleanup = false, bool enabled = true) {
    return SnapshotStore({data_.path(), project_.path(), 30, max_per_session, enabled, auto_cleanup});
  }
  // Reads the disk directly instead of through list, so it also sees folders without a record. The
  // error code is ignored: a missing "snapshots" folder counts as empty.
  std::vector<std::string> folders() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data_ / "snapshots", ec)) out.push_back(e.path().filename().string());
    return out;
  }
  testing_support::TempDir data_;
  testing_support::TempDir project_;
};

TEST_F(Store, TakeCopiesFilesWithTheirModeAndListsNewestFirst) {
  project_.write_file("a.txt", "alpha", 0755);
  project_.write_file("sub/deep/b.txt", "beta", 0640);
  ::chmod((project_ / "a.txt").c_str(), 04755);
  const auto s = store();
  // Mixes an absolute path, a relative one, a missing file and a repeat of the first. The missing
  // one is dropped, and the repeat stays in the record.
  auto first = s.take("s1", "m1", "Before edit", {project_ / "a.txt", "sub/deep/b.txt", "missing.txt", "a.txt"});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->files, (std::vector<fs::path>{"a.txt", "sub/deep/b.txt", "a.txt"}));
  // A UUID in text form has 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(first->id.size(), 36u);
  const fs::path files = s.snapshot_dir(first->id) / "files";
  EXPECT_EQ(testing_support::read_file(files / "sub/deep/b.txt"), "beta");
  struct stat st {};
  ASSERT_EQ(::stat((files / "a.txt").c_str(), &st), 0);
  // The mask 07777 keeps the set-user bit visible, so the comparison fails if the source's 04755
  // is carried over unchanged.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(s.get(first->id).value(), *first);

  auto second = s.take("s1", "m2", "again", {"a.txt"});
  ASSERT_TRUE(second.has_value());
  auto listed = s.list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, second->id);
  EXPECT_TRUE(s.remove(first->id).has_value());
  // The second removal finds no folder, which is an error and not a silent success.
  EXPECT_EQ(s.remove(first->id).error().message(), "Snapshot not found: " + first->id);
}

TEST_F(Store, RefusalsTouchNothing) {
  project_.write_file("a.txt", "alpha");
  // An empty message means that only the failure itself is checked, not its text.
  const struct {
    std::string_view name;
    SnapshotStore store;
    std::vector<fs::path> files;
    std::string message;
  } cases[] = {
      {"disabled", store(10, false, false), {"/nowhere/x"}, "Snapshot operation failed: Snapshots are disabled"},
      {"nothing given", store(), {}, "Snapshot operation failed: No files to snapshot"},
      {"only missing files", store(), {"gone.txt"}, "Snapshot operation failed: No files to snapshot"},
      {"outside the root", store(), {"/etc/passwd"},
       "Snapshot operation failed: Path \"/etc/passwd\" is not under project root " + debug_form(project_.path())},
      {"dot-dot", store(), {"a/../a.txt"},
       "Snapshot operation failed: Path \"a/../a.txt\" is not under project root " + debug_form(project_.path())},
      {"a folder cannot be copied", store(), {"."}, ""},
  };
  project_.make_dir("folder");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder case replaces its listed files with "folder", which exists and so passes the stat
    // check. The copy then fails after the snapshot folder was made, so the empty listing below
    // proves that it was removed again.
    auto taken = c.store.take("s", "m", "d", c.name == "a folder cannot be copied" ? std::vector<fs::path>{"folder"} : c.files);
    ASSERT_FALSE(taken.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(taken.error().message(), c.message);
    }
    EXPECT_TRUE(folders().empty());
  }
  // Each of these would name something other than a direct child of the "snapshots" folder.
  for (const std::string id : {"", ".", "..", "a/b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(store().get(id).error().message(), "Invalid snapshot ID: " + id);
    EXPECT_EQ(store().remove(id).error().kind(), SnapshotError::Kind::InvalidId);
  }
  EXPECT_EQ(debug_form("a\"b\\c\td\n\x01\xff"), R"("a\"b\\c\td\n\u{1}\xff")");
}

TEST_F(Store, CleanupCountsPerSessionAndNeverRemovesForeignFolders) {
  project_.write_file("a.txt", "alpha");
  const auto keep_two = store(2);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(keep_two.take("s1", "m", "d", {"a.txt"})->id);
  const auto other = keep_two.take("s2", "m", "d", {"a.txt"});
  // A folder without a record and a plain file: list returns neither, so cleanup has nothing to
  // pass to remove for them.
  data_.make_dir("snapshots/stray");
  data_.write_file("snapshots/plain-file", "");
  // Session s1 has four snapshots against a limit of 2, so two go; s2 has one and keeps it, which
  // leaves three.
  EXPECT_EQ(keep_two.cleanup().value(), 2u);
  auto listed = keep_two.list();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_TRUE(fs::exists(data_ / "snapshots/stray"));
  // No snapshot allowed: the cleanup at the end of a take removes every one, the new one too.
  auto taken = store(0, true).take("s3", "m", "d", {"a.txt"});
  // The take still succeeds, although its own cleanup has already deleted the folder that the
  // returned record describes.
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(store().list()->empty());
  EXPECT_TRUE(fs::exists(data_ / "snapshots/stray"));
}

}  // namespace
}  // namespace brenvik_snapshot
