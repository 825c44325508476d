/*
 * Checks the storage file helpers on real files in temporary folders: reading and repairing JSON
 * Lines files, appending by path or through a held OpenLog, replacing a file atomically, removing
 * and reading files, and the texts of StorageError. The JSON Lines inputs come from numbered
 * sample events, so expected bytes can be rebuilt from the same kind of template as the input. The
 * larger tests are tables whose rows pass through one body. File contents are compared byte for
 * byte, since a read or a repair may change the file as well as return a result.
 */
#include "memory_storage/files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <platform/json/codec.hpp>
#include <platform/log/log.hpp>
#include <testing_support/temp_dir.hpp>

#include "storage_samples.hpp"

namespace memory_storage::files {
namespace {

using memory_domain::events::Event;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::read_file;
using testing_support::TempDir;

// One event as JSON without its LF; the same index gives the same bytes, so a test can rebuild an
// expected line instead of storing it.
std::string event_line(std::uint64_t i) { return platform::json::write_text(samples::sample_event(i)); }

// "<e>" in a template stands for one whole event line (without its "\n").
std::string expand(std::string_view pattern) {
  std::string out;
  // Numbering restarts at 0 in each call and grows with each marker, so "<e>\n<e>\n" yields events
  // 0 and 1. An expected text expanded separately therefore matches the intact start of its input.
  std::uint64_t n = 0;
  for (std::size_t at = 0; at < pattern.size();) {
    if (pattern.substr(at).starts_with("<e>")) {
      out += event_line(n++);
      at += 3;
    } else {
      out.push_back(pattern[at++]);
    }
  }
  return out;
}

// One row of the table: the bytes on disk before the call and what must hold afterwards. An empty
// error_line means the read has to succeed; otherwise records is not looked at.
struct JsonlCase {
  std::string name;
  std::string bytes;
  std::size_t records = 0;     // when the read succeeds
  std::string error_line;      // "line N: " when it fails with Corrupt
  std::string after;           // the file after both the read and the repair
};

std::vector<JsonlCase> jsonl_cases() {
  // The 200 KiB text makes this line far longer than the other rows' lines, so the start of the
  // last line lies a long way from the end of the file. Index 9 keeps it distinct from the events
  // that expand numbers from 0.
  const std::string big_event = [] {
    Event e = samples::sample_event(9);
    e.payload.insert_or_assign("text", platform::json::Value(std::string(200 * 1024, 'z')));
    return platform::json::write_text(e);
  }();
  // Cutting two bytes takes away the object's closing brace, so the JSON ends too early and the
  // line counts as torn.
  const std::string big_torn = big_event.substr(0, big_event.size() - 2);
  std::vector<JsonlCase> cases = {
      {"empty file", "", 0, "", ""},
      {"valid lines", expand("<e>\n<e>\n"), 2, "", expand("<e>\n<e>\n")},
      {"valid last line without LF gets one", expand("<e>\n<e>"), 2, "", expand("<e>\n<e>\n")},
      {"CRLF lines", expand("<e>\r\n<e>\r\n"), 2, "", expand("<e>\r\n<e>\r\n")},
      {"FF is whitespace", expand("\f<e>\f\n"), 1, "", expand("\f<e>\f\n")},
      {"VT line in the middle is corrupt", expand("<e>\n\v\n<e>\n"), 0, "line 2: ", expand("<e>\n\v\n<e>\n")},
      {"VT as the last segment is torn", expand("<e>\n\v"), 1, "", expand("<e>\n")},
      {"all blank", " \n\t\n\r\n", 0, "", " \n\t\n\r\n"},
      {"blank tail without LF gets one", " \n  ", 0, "", " \n  \n"},
      {"torn last line", expand("<e>\n{\"seq\":4,\"ty"), 1, "", expand("<e>\n")},
      {"only line torn", "{\"seq\":", 0, "", ""},
      {"torn line with trailing spaces", expand("<e>\n{\"seq\":  \t"), 1, "", expand("<e>\n")},
      {"torn line + LF", expand("<e>\n{\"seq\":\n"), 1, "", expand("<e>\n")},
      {"torn line + LF, blank, LF", expand("<e>\n{\"seq\":\n \n"), 0, "line 2: ", expand("<e>\n{\"seq\":\n \n")},
      {"[] as the last event is corrupt", expand("<e>\n[]\n"), 0, "line 2: ", expand("<e>\n[]\n")},
      {"bad middle line after blanks", expand("\n\n{bad\n<e>\n"), 0, "line 3: ", expand("\n\n{bad\n<e>\n")},
      {"200 KiB last line", expand("<e>\n") + big_event, 2, "", expand("<e>\n") + big_event + "\n"},
      {"200 KiB torn last line", expand("<e>\n") + big_torn, 1, "", expand("<e>\n")},
  };
  return cases;
}

TEST(JsonLines, ReadAndRepairAgreeOnEveryCase) {
  TempDir dir;
  platform::log::Capture capture(platform::log::Level::kWarn);
  for (const JsonlCase& c : jsonl_cases()) {
    SCOPED_TRACE(c.name);
    // Reading may itself trim or complete the file, so the repair gets its own copy of the same
    // bytes; on a shared file it would meet a tail that is already mended.
    const auto read_path = dir.write_file("read.jsonl", c.bytes);
    const auto repair_path = dir.write_file("repair.jsonl", c.bytes);

    const auto events = read_jsonl<Event>(read_path);
    if (c.error_line.empty()) {
      ASSERT_TRUE(events.has_value()) << events.error().message();
      EXPECT_EQ(events->size(), c.records);
      // The last record is left out because it need not be a numbered sample: in the 200 KiB row,
      // record 1 was built from index 9. With records at 2, only record 0 is compared.
      for (std::size_t i = 0; i < events->size() && i + 1 < c.records; ++i)
        EXPECT_EQ((*events)[i], samples::sample_event(i));
    } else {
      ASSERT_FALSE(events.has_value());
      EXPECT_EQ(events.error().kind(), StorageError::Kind::Corrupt);
      EXPECT_THAT(events.error().message(),
                  StartsWith("corrupt data in " + error::display(read_path) + ": " + c.error_line));
    }
    EXPECT_EQ(read_file(read_path), c.after);

    // This must succeed for the corrupt rows too: the repair leaves such files unchanged and does
    // not report the bad line, which is left to the read.
    ASSERT_TRUE(repair_jsonl_tail(repair_path).has_value());
    EXPECT_EQ(read_file(repair_path), c.after);
  }
}

TEST(JsonLines, TornLineWarningNamesTheDroppedBytes) {
  TempDir dir;
  const auto path = dir.write_file("events.jsonl", expand("<e>\n{\"seq\":12"));
  // The capture has to exist before the read, because the warning is logged while the tail is
  // being trimmed.
  platform::log::Capture capture(platform::log::Level::kWarn);
  ASSERT_TRUE(read_jsonl<Event>(path).has_value());
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].message, "trimmed torn final line");
  EXPECT_EQ(records[0].target, "memory_storage::files");
  ASSERT_NE(records[0].field("dropped"), nullptr);
  // The dropped tail {"seq":12 is nine bytes long; the LF before it belongs to the event that
  // stays.
  EXPECT_EQ(*records[0].field("dropped"), "9");
}

// For both the read and the repair a missing file counts as an empty one, and neither may create
// it as a side effect.
TEST(JsonLines, MissingFileReadsEmptyAndCreatesNothing) {
  TempDir dir;
  const auto events = read_jsonl<Event>(dir / "events.jsonl");
  ASSERT_TRUE(events.has_value());
  EXPECT_TRUE(events->empty());
  EXPECT_FALSE(std::filesystem::exists(dir / "events.jsonl"));
  EXPECT_TRUE(repair_jsonl_tail(dir / "events.jsonl").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "events.jsonl"));
}

TEST(JsonLines, AppendAfterAnUnendedLineStartsItsOwnLine) {
  TempDir dir;
  const auto path = dir.write_file("events.jsonl", event_line(0));
  // The file starts as one complete event without an LF. The repair adds only that LF, so the
  // appended events begin on lines of their own and three records read back.
  ASSERT_TRUE(repair_jsonl_tail(path).has_value());
  ASSERT_TRUE(append_line(path, event_line(1)).has_value());
  ASSERT_TRUE(append_line_synced(path, event_line(2)).has_value());
  EXPECT_EQ(read_file(path), event_line(0) + "\n" + event_line(1) + "\n" + event_line(2) + "\n");
  EXPECT_EQ(read_jsonl<Event>(path)->size(), 3u);
}

// A log held open appends where an append by path would, whatever happened
// to the path between two appends.
TEST(OpenLog, EachAppendLandsInTheFileThePathNamesThen) {
  namespace fs = std::filesystem;
  struct Case {
    std::string_view name;
    // Done between the first and the second append, given the log's folder.
    std::function<void(TempDir&, const fs::path&)> between;
    std::string log_after;        // the log at the path after the second append
    std::string elsewhere_after;  // the file the first append went to, where it is then ("" when gone)
    std::optional<StorageError::Kind> second_fails;
  };
  // Each row changes the path after "a" was written and before "b" is. If the folder still exists,
  // "b" goes to the file now at the path, or to a new one, and not to the file that was moved
  // away. If the folder is gone, the append fails and does not create it again.
  const Case cases[] = {
      {"nothing", [](TempDir&, const fs::path&) {}, "a\nb\n", "", std::nullopt},
      {"the log replaced by a rename",
       [](TempDir&, const fs::path& folder) { ASSERT_TRUE(atomic_write(folder / "dag.jsonl", "new\n").has_value()); },
       "new\nb\n", "", std::nullopt},
      {"the log removed", [](TempDir&, const fs::path& folder) { fs::remove(folder / "dag.jsonl"); }, "b\n", "",
       std::nullopt},
      {"the log moved away", [](TempDir&, const fs::path& folder) { fs::rename(folder / "dag.jsonl", folder / "old"); },
       "b\n", "a\n", std::nullopt},
      {"the folder moved away", [](TempDir& dir, const fs::path& folder) { fs::rename(folder, dir / "trash"); }, "",
       "a\n", StorageError::Kind::NotFound},
      {"the folder removed", [](TempDir&, const fs::path& folder) { fs::remove_all(folder); }, "", "",
       StorageError::Kind::NotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = dir.make_dir("memory");
    OpenLog log(folder / "dag.jsonl");
    // This append has to come before the change, so that the change meets a log already in use and
    // not one that has yet to write.
    ASSERT_TRUE(log.append("a", Durability::kSynced).has_value());
    c.between(dir, folder);
    const auto second = log.append("b", Durability::kSynced);
    if (c.second_fails) {
      ASSERT_FALSE(second.has_value());
      EXPECT_EQ(second.error().error.kind(), *c.second_fails);
      // A failed append also says whether it left part of a line behind; with the folder gone,
      // nothing was written.
      EXPECT_FALSE(second.error().partial_line_left);
    } else {
      EXPECT_TRUE(second.has_value());
    }
    EXPECT_EQ(fs::exists(folder / "dag.jsonl") ? read_file(folder / "dag.jsonl") : "", c.log_after);
    // A row moves the first file to at most one of these two places. When neither exists, the
    // comparison below uses an empty text, which covers the rows where the file was replaced,
    // removed or never moved.
    const fs::path moved = fs::exists(folder / "old") ? folder / "old" : dir / "trash" / "dag.jsonl";
    EXPECT_EQ(fs::exists(moved) ? read_file(moved) : "", c.elsewhere_after);
  }
}

TEST(AtomicWrite, ReplacesWholeAndLeavesNoTemporary) {
  TempDir dir;
  const auto path = dir.write_file("meta.json", "old");
  ASSERT_TRUE(atomic_write(path, "new content").has_value());
  EXPECT_EQ(read_file(path), "new content");
  EXPECT_FALSE(std::filesystem::exists(dir / "meta.json.tmp"));
}

// The content goes first to a sibling named after the target plus ".tmp", so a missing folder is
// noticed there and the error carries that path, not the target's.
TEST(AtomicWrite, MissingFolderNamesTheTemporaryPath) {
  TempDir dir;
  const auto r = atomic_write(dir / "gone" / "meta.json", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::NotFound);
  EXPECT_EQ(r.error().message(), "not found: " + (dir / "gone" / "meta.json.tmp").string());
}

TEST(AtomicWrite, FailedRenameNamesTheTargetAndKeepsIt) {
  TempDir dir;
  dir.make_dir("state.json/inside");  // a non-empty folder cannot be renamed over
  const auto r = atomic_write(dir / "state.json", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
  // Here the temporary file could be written and the later rename failed, so the error names the
  // target instead of the ".tmp" path.
  EXPECT_EQ(r.error().subject(), (dir / "state.json").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state.json" / "inside"));
}

TEST(Files, WithSuffixAndRemoval) {
  EXPECT_EQ(with_suffix("/m/meta.json", ".tmp"), std::filesystem::path("/m/meta.json.tmp"));
  // The suffix is joined to the last path component; after a trailing slash that component is
  // empty, which leaves a file named ".tmp" inside the folder.
  EXPECT_EQ(with_suffix("/m/", ".tmp"), std::filesystem::path("/m/.tmp"));
  TempDir dir;
  EXPECT_TRUE(remove_file_if_exists(dir / "none").has_value());
  EXPECT_TRUE(remove_dir_if_exists(dir / "none").has_value());
  dir.write_file("tree/a/b.md", "x");
  EXPECT_TRUE(remove_dir_if_exists(dir / "tree").has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  // The outer result holds a value, since a missing file is no error; it is the inner optional
  // that is empty.
  EXPECT_FALSE(read_optional(dir / "none")->has_value());
}

TEST(Files, ReadOptionalReadsWholeFilesOfAnySize) {
  // Small files are taken in one first read; larger ones are sized and read
  // on: the sizes around that first read and far beyond it.
  TempDir dir;
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{8191}, std::size_t{8192},
                                 std::size_t{8193}, std::size_t{16385}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string bytes(size, '\0');
    // The letters repeat every 26 bytes, which does not divide 8192: byte 8192 is 'c', not 'a'. A
    // second read that started again at the beginning of the file would therefore show up as a
    // difference.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    dir.write_file("f", bytes);
    const auto read = read_optional(dir / "f");
    // Size 0 must also give a filled inner optional, which tells an empty file from a missing one.
    ASSERT_TRUE(read.has_value() && read->has_value());
    EXPECT_EQ(**read, bytes);
  }
}

TEST(StorageErrors, DisplayTexts) {
  namespace json = platform::json;
  const auto bad_json = json::parse("{").error();
  // Two conversions are easy to overlook: io() with no_such_file_or_directory becomes the plain
  // not-found text, and a byte that is not valid UTF-8, such as \xff, is shown as the replacement
  // character U+FFFD.
  const struct {
    StorageError error;
    std::string text;
  } cases[] = {
      {StorageError::not_found("/m/x"), "not found: /m/x"},
      {StorageError::already_exists("/m/x"), "already exists: /m/x"},
      {StorageError::invalid_name("a/b"), "invalid name 'a/b' (must be a single, non-hidden path segment)"},
      {StorageError::io("/m/x", std::make_error_code(std::errc::permission_denied)),
       "I/O error on /m/x: Permission denied"},
      {StorageError::io("/m/x", std::make_error_code(std::errc::no_such_file_or_directory)), "not found: /m/x"},
      {StorageError::io(std::string("/m/\xff"), std::make_error_code(std::errc::io_error)),
       "I/O error on /m/\xef\xbf\xbd: Input/output error"},
      {StorageError::corrupt("/m/x", "line 2: bad"), "corrupt data in /m/x: line 2: bad"},
      {StorageError::legacy_layout("/m", "old"), "unsupported legacy layout in /m: old"},
      {StorageError::snapshot_missing(3, 2), "snapshot 3 does not exist (2 snapshots)"},
      {StorageError::serialise("node", bad_json), "could not serialise node: " + bad_json.message()},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

// What a user is shown names the file; the folders stay in the log's text.
TEST(StorageErrors, BriefTextsNameTheFileAlone) {
  // Only real paths are shortened to their last component. The name 'a/b' contains a slash but is
  // shown whole, because it is the rejected name itself and not a location.
  const struct {
    StorageError error;
    std::string text;
  } cases[] = {
      {StorageError::io("/home/u/.profile/memories/m1/dag.jsonl", std::make_error_code(std::errc::no_space_on_device)),
       "I/O error on dag.jsonl: No space left on device"},
      {StorageError::corrupt("/home/u/m1/meta.json", "line 1: bad"), "corrupt data in meta.json: line 1: bad"},
      {StorageError::not_found("x"), "not found: x"},
      {StorageError::invalid_name("a/b"), "invalid name 'a/b' (must be a single, non-hidden path segment)"},
      {StorageError::snapshot_missing(3, 2), "snapshot 3 does not exist (2 snapshots)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.brief(), c.text);
}

}  // namespace
}  // namespace memory_storage::files
