/*
 * Exercises the snapshot log on real files: an index of JSON lines, snapshots.index.jsonl, and the
 * compressed states it points to by offset and length in snapshots.states. The tests append
 * records with state texts, read states back by position, and then reopen the folder to see what
 * survives on disk. A snapshot stored without a state answers with the nearest earlier one that
 * has a state, and read_state returns that position beside the state. Other tests damage the files
 * by hand or start from the older single-file format, which opening the log converts.
 */
#include "memory_storage/snapshots.hpp"

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <testing_support/temp_dir.hpp>

#include "memory_storage/files.hpp"
#include "storage_samples.hpp"

namespace memory_storage::snapshots {
namespace {

namespace json = platform::json;
using testing::StartsWith;
using testing_support::read_file;
using testing_support::TempDir;

// A state with one wiki page; its turn and page summary depend on the index, so a state read from
// the wrong snapshot compares unequal.
std::string state_text(std::uint64_t i) { return *memory_domain::state::write_text(samples::sample_state(i, 1)); }

SnapshotRecord record_at(std::uint64_t index) {
  SnapshotRecord r;
  r.index = index;
  // Twice the index, so that from index 1 on the two numbers differ and a mix-up of them shows.
  r.seq = index * 2;
  r.label = "label " + std::to_string(index);
  return r;
}

std::unique_ptr<SnapshotLog> opened(const TempDir& dir) {
  auto log = SnapshotLog::open(dir.path());
  // EXPECT is used because ASSERT needs a function returning void. On failure the caller gets a
  // null pointer.
  EXPECT_TRUE(log.has_value()) << log.error().message();
  return log ? std::move(*log) : nullptr;
}

void overwrite_at(const std::filesystem::path& path, std::uint64_t offset, std::string_view bytes) {
  // Opening for both reading and writing keeps the existing content; opening for writing alone
  // would truncate the file and lose the other blobs.
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TEST(SnapshotLog, NewLogHasNoSnapshots) {
  TempDir dir;
  auto log = opened(dir);
  EXPECT_TRUE(log->records().empty());
  const auto r = log->read_state(0);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "snapshot 0 does not exist (0 snapshots)");
  // Neither opening the log nor a failed read creates the index.
  EXPECT_FALSE(std::filesystem::exists(dir / "snapshots.index.jsonl"));
}

TEST(SnapshotLog, KeepsTheFirstHundredThenEveryTenth) {
  TempDir dir;
  auto log = opened(dir);
  for (std::uint64_t i = 0; i <= 120; ++i) {
    const auto stored = log->append(record_at(i), state_text(i));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    EXPECT_EQ(stored->offset.has_value(), keeps_state(i)) << i;
  }
  std::size_t blobs = 0;
  for (const auto& r : log->records()) blobs += r.offset.has_value();
  // Snapshots 0 to 99 give 100 blobs, and 100, 110 and 120 give three more.
  EXPECT_EQ(blobs, 103u);

  const auto at105 = log->read_state(105);
  ASSERT_TRUE(at105.has_value()) << at105.error().message();
  // Snapshot 105 has no state of its own, so the read goes back to 100 and says so in the second
  // part of the result.
  EXPECT_EQ(at105->second, 100u);
  EXPECT_EQ(at105->first, samples::sample_state(100, 1));

  // With no state text given, the record is still stored, but offset and length both stay unset;
  // reading 121 then falls back to 120.
  const auto without = log->append(record_at(121), std::nullopt);
  ASSERT_TRUE(without.has_value());
  EXPECT_FALSE(without->offset || without->length);
  EXPECT_EQ(log->read_state(121)->second, 120u);
  EXPECT_EQ(log->read_state(122).error().message(), "snapshot 122 does not exist (122 snapshots)");

  // The records read back the same after reopening.
  const auto records = log->records();
  auto again = opened(dir);
  EXPECT_EQ(again->records(), records);
  EXPECT_EQ(again->read_state(57)->first, samples::sample_state(57, 1));
}

TEST(SnapshotLog, CacheServesEightBlobsAndBadBlobsAreCorrupt) {
  TempDir dir;
  auto log = opened(dir);
  for (std::uint64_t i = 0; i < 10; ++i) ASSERT_TRUE(log->append(record_at(i), state_text(i)).has_value());
  const auto first = log->records()[0];
  ASSERT_TRUE(log->read_state(0).has_value());
  // The X bytes replace exactly the blob's length, so the offsets of the later blobs stay valid
  // and only snapshot 0 is damaged.
  overwrite_at(dir / "snapshots.states", *first.offset, std::string(*first.length, 'X'));
  EXPECT_EQ(log->read_state(0)->first, samples::sample_state(0, 1)) << "served from the cache";
  // Eight further states fill the cache and push out snapshot 0, so the next read of it has to go
  // to the damaged file.
  for (std::uint64_t i = 1; i <= 8; ++i) ASSERT_TRUE(log->read_state(i).has_value());
  const auto evicted = log->read_state(0);
  ASSERT_FALSE(evicted.has_value());
  EXPECT_EQ(evicted.error().kind(), StorageError::Kind::Corrupt);
  EXPECT_THAT(evicted.error().message(),
              StartsWith("corrupt data in " + (dir / "snapshots.states").string() + ": state blob at offset 0: "));
  // A corrupt blob fails only its own read; the log goes on serving other snapshots.
  EXPECT_TRUE(log->read_state(8).has_value());

  // A blob that inflates but is not a state.
  const std::string not_state = *compress("\"text\"");
  // The size is taken before the append because it is the offset at which the new blob will start.
  const auto end = std::filesystem::file_size(dir / "snapshots.states");
  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // the log is reopened.
  std::ofstream(dir / "snapshots.states", std::ios::app | std::ios::binary) << not_state;
  SnapshotRecord r = record_at(10);
  r.offset = end;
  r.length = not_state.size();
  std::string line;
  json::write_text(line, r);
  // The index line is written past the open log, with a correct offset and length, so the blob can
  // be found and inflated and fails only when it is decoded as a state.
  ASSERT_TRUE(files::append_line(dir / "snapshots.index.jsonl", line).has_value());
  auto reopened = opened(dir);
  const auto bad = reopened->read_state(10);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("corrupt data in " + (dir / "snapshots.states").string() +
                                                ": state blob at offset " + std::to_string(end) + ": invalid type"));
}

TEST(SnapshotLog, BlobsPastTheEndAreDroppedAtOpen) {
  TempDir dir;
  {
    auto log = opened(dir);
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_TRUE(log->append(record_at(i), state_text(i)).has_value());
  }
  const auto index_before = read_file(dir / "snapshots.index.jsonl");
  // One byte less leaves the last blob, that of snapshot 2, reaching beyond the end of the file,
  // while blobs 0 and 1 are still complete.
  std::filesystem::resize_file(dir / "snapshots.states", std::filesystem::file_size(dir / "snapshots.states") - 1);
  platform::log::Capture capture(platform::log::Level::kWarn);
  auto log = opened(dir);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "snapshot state beyond end of snapshots.states; dropped");
  EXPECT_EQ(*capture.records()[0].field("index"), "2");
  EXPECT_EQ(log->read_state(2)->second, 1u);
  // The drop happens in memory only: opening leaves the index file as it was.
  EXPECT_EQ(read_file(dir / "snapshots.index.jsonl"), index_before);

  std::filesystem::remove(dir / "snapshots.states");
  auto bare = opened(dir);
  for (std::uint64_t i = 0; i < 3; ++i)
    EXPECT_EQ(bare->read_state(i).error().kind(), StorageError::Kind::SnapshotMissing);
}

std::string legacy_line(std::uint64_t seq, std::optional<std::uint64_t> state) {
  json::Object o;
  o.insert_or_assign("label", json::Value("L" + std::to_string(seq)));
  o.insert_or_assign("seq", json::Value(seq));
  o.insert_or_assign("stats", json::write_value(memory_domain::state::CompactionStats{}));
  // The older format holds the state as nested JSON, not as a string, so the text is parsed before
  // it is inserted; no state is written as null.
  o.insert_or_assign("state", state ? *json::parse(state_text(*state)) : json::Value());
  return json::to_text(json::Value(std::move(o)));
}

TEST(SnapshotLog, LegacyMigrationTable) {
  const std::string stats = json::write_text(memory_domain::state::CompactionStats{});
  std::string hundred_ten;
  for (std::uint64_t i = 0; i < 110; ++i) hundred_ten += legacy_line(i, i) + "\n";
  const std::string two = legacy_line(0, 0) + "\n" + legacy_line(1, 1) + "\n";
  const struct {
    std::string_view name;
    std::string legacy;
    std::optional<std::string> error;  // the Corrupt message after the path
    std::size_t records;
    std::size_t blobs;
  } cases[] = {
      {"torn last line", two + legacy_line(2, 2).substr(0, 30), std::nullopt, 2, 2},
      {"empty last line", two + "\n", std::nullopt, 2, 2},
      {"blank middle line", legacy_line(0, 0) + "\n \n" + legacy_line(1, 1) + "\n", std::nullopt, 2, 2},
      {"array of three has no state", "[4,\"x\"," + stats + "]\n", std::nullopt, 1, 0},
      {"array of four", "[4,\"x\"," + stats + "," + state_text(3) + "]\n", std::nullopt, 1, 1},
      {"null state", legacy_line(0, std::nullopt) + "\n", std::nullopt, 1, 0},
      {"100 to 109 keep only 100", hundred_ten, std::nullopt, 110, 101},
      {"a number", "5\n" + two, std::string("line 1: invalid type"), 0, 0},
      {"array of five", "[4,\"x\"," + stats + ",null,1]\n", std::string("line 1: "), 0, 0},
      {"bad middle line", legacy_line(0, 0) + "\n{oops\n" + legacy_line(1, 1) + "\n", std::string("line 2: "), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    dir.write_file("snapshots.jsonl", c.legacy);
    // These stand for an earlier migration that stopped halfway; a new one has to succeed despite
    // them and leave neither behind.
    dir.write_file("snapshots.index.jsonl.migrating", "leftover");
    dir.write_file("snapshots.states.migrating", "leftover");
    platform::log::Capture capture(platform::log::Level::kInfo);
    auto log = SnapshotLog::open(dir.path());
    if (c.error) {
      ASSERT_FALSE(log.has_value());
      EXPECT_THAT(log.error().message(),
                  StartsWith("corrupt data in " + (dir / "snapshots.jsonl").string() + ": " + *c.error));
      // A failed migration must leave the old file byte for byte and create no index, so the data
      // is still there in its old form.
      EXPECT_EQ(read_file(dir / "snapshots.jsonl"), c.legacy);
      EXPECT_FALSE(std::filesystem::exists(dir / "snapshots.index.jsonl"));
      continue;
    }
    ASSERT_TRUE(log.has_value()) << log.error().message();
    EXPECT_FALSE(std::filesystem::exists(dir / "snapshots.jsonl"));
    EXPECT_FALSE(std::filesystem::exists(dir / "snapshots.index.jsonl.migrating"));
    EXPECT_FALSE(std::filesystem::exists(dir / "snapshots.states.migrating"));
    const auto records = (*log)->records();
    ASSERT_EQ(records.size(), c.records);
    std::size_t blobs = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Records are numbered by position and not by seq: the array rows carry seq 4 but become
      // index 0.
      EXPECT_EQ(records[i].index, i);
      blobs += records[i].offset.has_value();
    }
    EXPECT_EQ(blobs, c.blobs);
    EXPECT_TRUE(capture.contains("legacy snapshots migrated snapshots=" + std::to_string(c.records)));
    // The last record may have no state itself, as with 109, which falls back to 100. With no
    // blobs at all there would be nothing to return.
    if (c.blobs > 0) {
      EXPECT_TRUE((*log)->read_state(records.size() - 1).has_value());
    }
  }
}

TEST(SnapshotLog, MigratedStatesReadBack) {
  TempDir dir;
  std::string legacy;
  for (std::uint64_t i = 0; i < 105; ++i) legacy += legacy_line(i, i) + "\n";
  dir.write_file("snapshots.jsonl", legacy);
  auto log = opened(dir);
  EXPECT_EQ(log->read_state(42)->first, samples::sample_state(42, 1));
  const auto late = log->read_state(104);
  EXPECT_EQ(late->second, 100u);
  EXPECT_EQ(late->first, samples::sample_state(100, 1));
  ASSERT_TRUE(log->append(record_at(105), state_text(105)).has_value());
  EXPECT_EQ(log->read_state(105)->second, 100u);
  ASSERT_TRUE(log->append(record_at(106), state_text(106)).has_value());
  // Whether a state is kept depends on the record's index, 110, while read_state counts positions,
  // and this record is at position 107.
  ASSERT_TRUE(log->append(record_at(110), state_text(110)).has_value());
  EXPECT_EQ(log->read_state(106)->second, 100u);  // positions 105 and 106 keep no state
  EXPECT_EQ(log->read_state(107)->second, 107u);  // index 110 does
  EXPECT_EQ(log->read_state(107)->first, samples::sample_state(110, 1));
}

}  // namespace
}  // namespace memory_storage::snapshots
