/*
 * Covers reading system notes and finding the right one, plus the adapters that describe the
 * machine and its processes. The parsing tests pass text straight to `ips::parse`, with a JSON
 * header on the first line and the JSON body after it. The lookup test writes such notes into
 * temporary folders and sets their modification times by hand, because name, process id, age and
 * folder order together decide which note is found.
 */
#include "ostrel_crash_reports/ips.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <testing_support/temp_dir.hpp>

#include "ostrel_crash_reports/adapters.hpp"

namespace ostrel_crash_reports {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// ASSERT macros can't be used in a function that returns a value, so a missing fixture is recorded
// as a failure and the test goes on with empty text.
std::string fixture(const std::string& name) {
  auto text = testing_support::read_file(std::filesystem::path(OV_FIXTURES_DIR) / name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

TEST(SystemNote, GoldenHeadlines) {
  for (const std::string name : {"segv-worker", "overflow-queue"}) {
    SCOPED_TRACE(name);
    auto crash = ips::parse(name + ".ips", fixture(name + ".ips"));
    ASSERT_TRUE(crash) << crash.error();
    std::string want = fixture(name + ".headline");
    // One line feed at the end of the expected file is not part of the headline.
    if (!want.empty() && want.back() == '\n') want.pop_back();
    EXPECT_EQ(crash->headline(), want);
  }
}

TEST(SystemNote, ParseFields) {
  auto crash = ips::parse("a.ips", fixture("segv-worker.ips"));
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->pid, 4242u);
  // The quotes inside the name have been unescaped from the JSON.
  EXPECT_EQ(crash->thread, "blocking \"pool\"");
  EXPECT_EQ(crash->frames, (std::vector<std::string>{"ostrel-vovi+0x1a2b", "ostrel-vovi+0x3c4d", "<libc.so.6>",
                                                     "<unknown>", "<unknown>"}));

  std::string frames;
  for (int i = 0; i < 40; ++i) frames += std::string(i ? "," : "") + "{\"symbol\":\"f" + std::to_string(i) + "\"}";
  // Fields that are missing or unusable read as absent and never fail the parse. 4294967296 is
  // 2^32, one more than the field can hold, so the id is absent instead of wrapping to 0. A thread
  // without a name is called by its index, "#3", and an `exception` key counts even when its value
  // is of the wrong type. Of 40 frames 16 are kept.
  const struct {
    std::string_view name;
    std::string body;
    std::optional<std::string> exception;
    std::optional<std::string> thread;
    std::size_t frames;
    std::optional<std::uint32_t> pid;
  } cases[] = {
      {"no exception", R"({"pid":1})", std::nullopt, std::nullopt, 0, 1u},
      {"empty exception", R"({"exception":{}})", "an exception", std::nullopt, 0, std::nullopt},
      {"signal only", R"({"exception":{"signal":"SIGABRT"}})", "SIGABRT", std::nullopt, 0, std::nullopt},
      {"unnamed thread 3", R"({"faultingThread":3,"threads":[{},{},{},{"frames":[{}]}]})", std::nullopt, "#3", 1,
       std::nullopt},
      {"index out of range", R"({"faultingThread":3,"threads":[{}]})", std::nullopt, std::nullopt, 0, std::nullopt},
      {"40 frames keep 16", R"({"faultingThread":0,"threads":[{"frames":[)" + frames + "]}]}", std::nullopt, "#0",
       16, std::nullopt},
      {"pid too large", R"({"pid":4294967296})", std::nullopt, std::nullopt, 0, std::nullopt},
      {"wrong types are absent", R"({"pid":"1","faultingThread":"0","threads":{},"exception":5})", "an exception",
       std::nullopt, 0, std::nullopt},
      {"body not an object", "[1]", std::nullopt, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = ips::parse("x.ips", "{}\n" + c.body);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->exception, c.exception);
    EXPECT_EQ(read->thread, c.thread);
    EXPECT_EQ(read->frames.size(), c.frames);
    EXPECT_EQ(read->pid, c.pid);
  }
  EXPECT_THAT(ips::parse("x.ips", "{}\n{}")->headline(), StartsWith("the system recorded a crash"));
}

// Every message starts with the file name the caller passed in. The header is checked too, even
// though the line after it is valid.
TEST(SystemNote, ParseErrors) {
  EXPECT_EQ(ips::parse("one.ips", "{\"pid\":1}").error(), "one.ips: not a crash report (one line only)");
  EXPECT_THAT(ips::parse("h.ips", "{x\n{}").error(), StartsWith("h.ips: the header is not JSON: "));
  EXPECT_THAT(ips::parse("b.ips", "{}\n{\"pid\":").error(), StartsWith("b.ips: the report is not JSON: "));
}

// Rules are tried in order, each against all frames. In the last case "panic_abort" comes first in
// the stack, yet the memory rule ranks higher and wins.
TEST(SystemNote, CauseTakesTheFirstMatchingRule) {
  const struct {
    std::string_view name;
    std::vector<std::string> frames;
    std::optional<std::string> cause;
  } cases[] = {
      {"none", {"a", "b"}, std::nullopt},
      {"oom", {"v8::FatalOOM"}, "V8 ran out of memory"},
      {"overflow", {"___chkstk_darwin"}, "stack overflow"},
      {"panic", {"rust_panic"}, "a Rust panic that could not unwind"},
      {"earlier rule wins over earlier frame", {"panic_abort", "FatalProcessOutOfMemory"}, "V8 ran out of memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ips::MacosCrash crash;
    crash.frames = c.frames;
    EXPECT_EQ(crash.cause(), c.cause);
  }
}

// Times are cut to whole seconds, so files given the same `when` compare as exactly equal. The
// assertion leaves only this helper; the calling test carries on.
void set_mtime(const std::filesystem::path& path, report::Time when) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(when);
  struct timeval times[2];
  times[0].tv_sec = times[1].tv_sec = seconds.time_since_epoch().count();
  times[0].tv_usec = times[1].tv_usec = 0;
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Builds the smallest note that the lookup can match. The thread name is inserted without
// escaping, so it must not contain quotes or backslashes; the tests use it as a label to see which
// note was found.
std::string note(std::uint32_t pid, std::string_view thread) {
  return "{}\n{\"pid\":" + std::to_string(pid) + ",\"faultingThread\":0,\"threads\":[{\"name\":\"" + std::string(thread) +
         "\"}]}";
}

TEST(SystemNoteLookup, FindsTheRunsNewestNoteInItsWindow) {
  namespace dra = diagnostic_reports_adapter;
  testing_support::TempDir tmp;
  // A fixed start time keeps the window independent of the clock.
  const report::Time start{std::chrono::seconds{1'800'000'000}};
  const auto dirs = std::vector<std::filesystem::path>{tmp / "retired", tmp / "reports"};

  EXPECT_TRUE(std::holds_alternative<dra::NotFound>(dra::find(dirs, "app", 5, start)));  // no folders at all

  // Each of these four misses on a single point: age, file name prefix, process id or extension.
  // The window opens 300 seconds before the start, so 301 is too old and the 299 used further down
  // is accepted.
  set_mtime(tmp.write_file("reports/app-1.ips", note(5, "old")), start - std::chrono::seconds{301});
  set_mtime(tmp.write_file("reports/other-1.ips", note(5, "other")), start);
  set_mtime(tmp.write_file("reports/app-2.ips", note(6, "wrong pid")), start);
  set_mtime(tmp.write_file("reports/app-3.txt", note(5, "not ips")), start);
  EXPECT_TRUE(std::holds_alternative<dra::NotFound>(dra::find(dirs, "app", 5, start)));

  set_mtime(tmp.write_file("reports/app-4.ips", note(5, "in window")), start - std::chrono::seconds{299});
  auto found = dra::find(dirs, "app", 5, start);
  ASSERT_TRUE(std::holds_alternative<dra::Found>(found));
  EXPECT_EQ(std::get<dra::Found>(found).crash.thread, "in window");

  // Both new notes are later than app-4 and equally old, so the order of `dirs` decides and the
  // first folder wins.
  set_mtime(tmp.write_file("retired/app-5.ips", note(5, "retired")), start + std::chrono::seconds{10});
  set_mtime(tmp.write_file("reports/app-6.ips", note(5, "same time, later folder")), start + std::chrono::seconds{10});
  found = dra::find(dirs, "app", 5, start);
  ASSERT_TRUE(std::holds_alternative<dra::Found>(found));
  EXPECT_EQ(std::get<dra::Found>(found).crash.thread, "retired");

  // No readable note has process id 9. A damaged candidate then gives Unavailable with the reason,
  // because it might have been the one looked for.
  set_mtime(tmp.write_file("reports/app-7.ips", "{}\n{"), start);
  auto damaged = dra::find(dirs, "app", 9, start);
  ASSERT_TRUE(std::holds_alternative<dra::Unavailable>(damaged));
  EXPECT_THAT(std::get<dra::Unavailable>(damaged).reason, StartsWith("app-7.ips: the report is not JSON: "));

  // One byte above the limit is enough to be refused for its size.
  set_mtime(tmp.write_file("reports/app-8.ips", std::string(ips::kMaxNoteBytes + 1, ' ')), start);
  damaged = dra::find(dirs, "app", 9, start);
  ASSERT_TRUE(std::holds_alternative<dra::Unavailable>(damaged));
  EXPECT_THAT(std::get<dra::Unavailable>(damaged).reason, HasSubstr("app-8.ips: larger than"));
}

// The version is read with or without quotes, and a carriage return at the end of the line is
// dropped. A missing key gives "unknown", not an empty text.
TEST(Machine, Description) {
  EXPECT_EQ(machine_adapter::os_release_version("NAME=\"Debian\"\nVERSION_ID=\"12\"\n"), "12");
  EXPECT_EQ(machine_adapter::os_release_version("VERSION_ID=24.04\r\n"), "24.04");
  EXPECT_EQ(machine_adapter::os_release_version("NAME=x\n"), "unknown");
  const auto info = machine_adapter::here();
  EXPECT_EQ(info.os_name, "linux");
  EXPECT_FALSE(info.os_version.empty());
  EXPECT_GT(info.cpu_count, 0u);
}

TEST(Machine, RunningAs) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::error_code ec;
  // The name is taken from the running test binary, so the test doesn't depend on what that binary
  // is called.
  const std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  EXPECT_TRUE(process_adapter::running_as(self, name));
  // An empty name matches whatever program has that process id, leaving only the check that it is
  // running.
  EXPECT_TRUE(process_adapter::running_as(self, ""));
  EXPECT_FALSE(process_adapter::running_as(self, "surely-not-this-program"));
  // This id is far above the highest one Linux hands out (2^22), so no such process can exist.
  EXPECT_FALSE(process_adapter::running_as(0x7FFFFFF0u, ""));
}

}  // namespace
}  // namespace ostrel_crash_reports
