/*
 * Checks the RFC 3339 conversion, the time text and path keys of file_time, and the guard that
 * refuses to overwrite a file the session has not read since it last changed. The guard tests
 * share a fixture that takes read times from the fixed `now_` and sets modification times on real
 * temporary files, so comparisons are exact to the nanosecond.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brenvik_util/file_time.hpp"
#include "brenvik_util/rfc3339.hpp"
#include "testing_support/temp_dir.hpp"

namespace brenvik_util {
namespace {

namespace fs = std::filesystem;
using file_time::FileTimeError;
using file_time::FileTimeState;
using file_time::WallTime;
using namespace std::chrono_literals;

// The table runs both ways, so the text must read back to exactly the same time. Fractions have 0,
// 3, 6 or 9 digits, the fewest that lose nothing: 10 ns fits neither 3 nor 6.
TEST(Rfc3339, WritesTheFewestExactFractionDigitsAndReadsAnyOffset) {
  const WallTime base{std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + 2h + 50min + 17s};
  const struct {
    std::string_view name;
    WallTime time;
    std::string_view text;
  } cases[] = {
      {"whole second", base, "2026-12-16T02:50:17Z"},
      {"milliseconds", base + 500ms, "2026-12-16T02:50:17.500Z"},
      {"microseconds", base + 1us, "2026-12-16T02:50:17.000001Z"},
      {"nanoseconds", base + 123456789ns, "2026-12-16T02:50:17.123456789Z"},
      {"ten nanoseconds need nine digits", base + 10ns, "2026-12-16T02:50:17.000000010Z"},
      {"epoch", WallTime{}, "1970-01-01T00:00:00Z"},
      {"before the epoch", WallTime{} - 1ms, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rfc3339::format(c.time), c.text);
    EXPECT_EQ(rfc3339::parse(c.text), c.time);
  }
  EXPECT_EQ(rfc3339::parse("2026-12-16T04:50:17.5+02:00"), base + 500ms);
  // Removing a negative offset can cross midnight: 21:20:17 plus 5 h 30 min is 02:50:17 on the
  // next day.
  EXPECT_EQ(rfc3339::parse("2026-12-15T21:20:17-05:30"), base);
  EXPECT_EQ(rfc3339::parse("2026-12-16t02:50:17z"), base);
  // The ends of what nanoseconds since 1970 hold still read.
  EXPECT_TRUE(rfc3339::parse("1678-01-01T00:00:00Z").has_value());
  EXPECT_TRUE(rfc3339::parse("2262-04-11T00:00:00.999999999Z").has_value());
  // The last three are well formed but lie outside what a signed 64-bit count of nanoseconds since
  // 1970 can hold; that range ends during 2262-04-11.
  for (std::string_view bad : {"", "2026-12-16", "2026-12-16T02:50:17", "2026-02-30T00:00:00Z",
                               "2026-12-16T24:00:00Z", "2026-12-16T02:50:17.Z", "2026-12-16T02:50:17.1234567891Z",
                               "2026-12-16T02:50:17+0200", "2026-12-16T02:50:17Z ", "2026-12-16T02:50:17+02:00x",
                               "1013-12-16T08:43:09Z", "9999-12-31T23:59:59Z", "2262-04-12T00:00:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(rfc3339::parse(bad).has_value());
  }
}

TEST(FileTime, FormatTimeAndPathKeys) {
  EXPECT_EQ(file_time::format_time(WallTime{1'700'000'000s + 500ms}), "1700000000s since epoch");
  // Cutting -1 ns to whole seconds would give 0, which looks like a valid time.
  EXPECT_EQ(file_time::format_time(WallTime{} - 1ns), "unknown time");
  const struct {
    std::string_view path, key;
  } cases[] = {
      {"/a//b/", "/a/b"}, {"/a/./b", "/a/b"}, {"./a/b", "./a/b"}, {"a/./b/.", "a/b"},
      {"/a/../b", "/a/../b"}, {"/", "/"}, {"//a", "/a"},
  };
  // Keys come from the spelling: a leading ./ stays, and so does .., which after a symbolic link
  // can lead elsewhere than the text suggests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(file_time::path_key(c.path), c.key);
  }
}

class Guard : public ::testing::Test {
 protected:
  // Reads happen at `now_`; a file's modification time is set with `touch`.
  void touch(const fs::path& path, WallTime time) {
    // Meant for times from the epoch on: the cast rounds toward zero, so an earlier time with a
    // fraction would get a negative nanosecond part, which utimensat rejects.
    const auto since = time.time_since_epoch();
    struct timespec times[2];
    for (auto& t : times) {
      t.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      t.tv_nsec = (since - std::chrono::seconds(t.tv_sec)).count();
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  // The write stamps the file with the real clock, so `touch` has to follow it.
  std::string file(std::string_view name, WallTime modified) {
    const fs::path p = dir_.write_file(std::string(name), "text");
    touch(p, modified);
    return p.string();
  }

  testing_support::TempDir dir_;
  WallTime now_{1'700'000'000s + 250ns};
  FileTimeState state_{[this] { return now_; }};
};

TEST_F(Guard, DecidesByRecordedReadSessionAndModificationTime) {
  const std::string a = file("a.txt", now_ - 1s);
  EXPECT_EQ(state_.assert_not_modified("s1", a).error().message(),
            "You must read the file " + a + " before overwriting it. Use the Read tool first.");
  state_.record_read("s1", a);
  EXPECT_TRUE(state_.assert_not_modified("s1", a).has_value());
  // Checking twice shows that a passing check does not use up the record.
  EXPECT_TRUE(state_.assert_not_modified("s1", a).has_value());
  EXPECT_EQ(state_.assert_not_modified("s2", a).error().kind(), FileTimeError::Kind::NotRead);

  // Equal times pass; one nanosecond later fails, modification time first.
  touch(a, now_);
  state_.record_read("s1", a);
  EXPECT_TRUE(state_.assert_not_modified("s1", a).has_value());
  // Content and size stay the same, so the time alone must trip the check.
  touch(a, now_ + 1ns);
  const auto later = state_.assert_not_modified("s1", a);
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().kind(), FileTimeError::Kind::Modified);
  EXPECT_EQ(later.error().message(), "File " + a +
                                         " has been modified since it was last read.\nLast modification: "
                                         "1700000000s since epoch\nLast read: 1700000000s since epoch\n\nPlease read "
                                         "the file again before modifying it.");
  // A failed check leaves the record as it was.
  EXPECT_FALSE(state_.assert_not_modified("s1", a).has_value());
}

TEST_F(Guard, ChangeWithAnOlderTimestampIsStillModified) {
  // A coarse or stepped file-system clock: the content and size change, the
  // modification time is not later than the read.
  const std::string a = file("a.txt", now_ - 10s);
  state_.record_read("s", a);
  dir_.write_file("a.txt", "longer text");
  // Without this the file would carry the real clock's time, later than `now_`, and fail for the
  // ordinary reason.
  touch(a, now_ - 5s);
  EXPECT_EQ(state_.assert_not_modified("s", a).error().kind(), FileTimeError::Kind::Modified);
  // Recording again after the write accepts it.
  state_.record_read("s", a);
  EXPECT_TRUE(state_.assert_not_modified("s", a).has_value());
}

// A check tries the resolved path first, then the key of its own text. In the first case only
// link.txt was recorded, so the second lookup finds it. In the last, both lookups arrive at
// real.txt while the record sits under sub/../real.txt.
TEST_F(Guard, LooksUpTheCanonicalFormFirstThenTheTextAsGiven) {
  const std::string real = file("real.txt", now_ - 1s);
  fs::create_directory(dir_ / "sub");
  fs::create_symlink(dir_ / "real.txt", dir_ / "link.txt");
  const std::string link = (dir_ / "link.txt").string();
  const std::string root = dir_.path().string();
  const struct {
    std::string_view name;
    std::string recorded, checked;
    bool passes;
  } cases[] = {
      {"through a link, same text", link, link, true},
      {"canonical recorded, link checked", real, link, true},
      {"canonical recorded, dot and doubled separators checked", real, root + "/./" + "/real.txt", true},
      {"doubled separators recorded, canonical checked", root + "//real.txt", real, true},
      {"dot-dot recorded, other spelling checked", root + "/sub/../real.txt", root + "/./real.txt", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh state per case keeps an earlier record from letting a later check pass.
    FileTimeState state{[this] { return now_; }};
    state.record_read("s", c.recorded);
    const auto checked = state.assert_not_modified("s", c.checked);
    EXPECT_EQ(checked.has_value(), c.passes);
    if (!c.passes) {
      EXPECT_EQ(checked.error().kind(), FileTimeError::Kind::NotRead);
    }
  }
}

TEST_F(Guard, MissingFileAfterARecordedReadFailsTheCheck) {
  const std::string a = file("a.txt", now_ - 1s);
  state_.record_read("s", a);
  fs::remove(a);
  EXPECT_EQ(state_.assert_not_modified("s", a).error().message(),
            "Failed to check modification time for " + a + ": No such file or directory (os error 2)");
}

}  // namespace
}  // namespace brenvik_util
