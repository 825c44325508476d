/*
 * Tests logging through captures, which keep records in memory, and through a log file that is
 * read back. `init` sets a configuration for the whole process and may be called again, so the
 * tests that log to a file switch to one without outputs before they delete its directory. A
 * capture collects only during its own lifetime, which lets tests count exactly the records they
 * made.
 */
#include "platform/log/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform::log {
namespace {

TEST(Log, CaptureSeesStructuredFields) {
  Capture capture;
  Logger log{"brenvik_storage"};
  // Only the value with a space is quoted in the formatted line; the number and the boolean stand
  // bare.
  log.info("Document written", {{"path", "/tmp/a b"}, {"bytes", 42}, {"fresh", true}});

  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "brenvik_storage");
  EXPECT_EQ(records[0].level, Level::kInfo);
  EXPECT_EQ(records[0].formatted(), "Document written path=\"/tmp/a b\" bytes=42 fresh=true");
  ASSERT_NE(records[0].field("bytes"), nullptr);
  EXPECT_EQ(*records[0].field("bytes"), "42");
  EXPECT_EQ(records[0].field("missing"), nullptr);
}

TEST(Log, KeysMadeForTheCallAreCopiedIntoTheRecord) {
  // A field only views its key; the record keeps its own copy after the
  // caller's temporary text is gone.
  Capture capture;
  // Longer than the inline buffer of the common `std::string` implementations, so the joined keys
  // live on the heap and are freed after the call.
  const std::string stem = "a.key.longer.than.a.small.string";
  write(Level::kWarn, "t", "m", {{stem + ".first", 1}, {stem + ".second", "v"}});
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].formatted(), "m " + stem + ".first=1 " + stem + ".second=v");
}

TEST(Log, ValuesWithControlCharactersAreEscaped) {
  Capture capture;
  // The newline comes out as a backslash and an `n`, which keeps the record on one line, and an
  // empty value is shown as a pair of quotes.
  write(Level::kWarn, "t", "m", {{"text", "line\nnext \"q\""}, {"empty", ""}});
  EXPECT_EQ(capture.records().at(0).formatted(), "m text=\"line\\nnext \\\"q\\\"\" empty=\"\"");
}

TEST(Log, TargetLevelsChooseTheLongestMatch) {
  std::filesystem::path file = std::filesystem::temp_directory_path() /
                               ("ov-log-test-" + std::to_string(::getpid()) + "/vovi.log");
  Config config;
  config.file = file;
  config.to_stderr = false;
  config.default_level = Level::kWarn;
  // `app::view` falls under `app`, while `app::noisy` has a longer entry of its own and stays at
  // error. `application` matches neither, because a match must end at a `::` boundary, and gets
  // the default of warn.
  config.target_levels = {{"app", Level::kDebug}, {"app::noisy", Level::kError}};
  ASSERT_TRUE(init(config));

  EXPECT_TRUE(enabled(Level::kDebug, "app"));
  EXPECT_TRUE(enabled(Level::kDebug, "app::view"));
  EXPECT_FALSE(enabled(Level::kWarn, "app::noisy"));
  EXPECT_FALSE(enabled(Level::kDebug, "application"));  // a prefix that is not a path
  EXPECT_FALSE(enabled(Level::kInfo, "other"));

  Logger("app").debug("kept", {{"n", 1}});
  Logger("other").info("dropped");
  flush();
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("app: kept n=1"), std::string::npos);
  EXPECT_EQ(text.str().find("dropped"), std::string::npos);

  Config quiet;
  quiet.to_stderr = false;
  ASSERT_TRUE(init(quiet));
  std::filesystem::remove_all(file.parent_path());
}

// Every line reaches the file within a moment of being logged, whatever its
// level and without a flush, so a run that is killed keeps all but its last
// moment; a crash's handler writes out the rest.
TEST(Log, EachLineReachesTheFileByItself) {
  const std::filesystem::path file = std::filesystem::temp_directory_path() /
                                     ("ov-log-lines-" + std::to_string(::getpid()) + "/vovi.log");
  Config config;
  config.file = file;
  config.to_stderr = false;
  config.default_level = Level::kDebug;
  ASSERT_TRUE(init(config));
  // Polls, because the flusher works in the background, every fifth of a second. The limit of 30
  // seconds turns a lost line into a failure instead of an endless wait.
  const auto holds = [&](const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::ifstream in(file);
      std::stringstream read;
      read << in.rdbuf();
      if (read.str().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  };
  Logger("app").debug("signed in", {{"account", 1}});
  EXPECT_TRUE(holds("app: signed in account=1"));
  Logger("app").info("turn answered");
  flush_for_crash();
  EXPECT_TRUE(holds("app: turn answered"));
  Config quiet;
  quiet.to_stderr = false;
  ASSERT_TRUE(init(quiet));
  std::filesystem::remove_all(file.parent_path());
}

TEST(Log, WithoutAFileOrStandardErrorOnlyCapturesRecord) {
  Config quiet;
  quiet.to_stderr = false;
  // Even the lowest level enables nothing here: without a file or standard error there is nowhere
  // to write, so an error too is off until a capture asks for it.
  quiet.default_level = Level::kTrace;
  ASSERT_TRUE(init(quiet));
  EXPECT_FALSE(enabled(Level::kError, "t"));

  Capture capture(Level::kInfo);
  EXPECT_TRUE(enabled(Level::kInfo, "t"));
  EXPECT_FALSE(enabled(Level::kDebug, "t"));
  Logger("t").info("kept", {{"n", 1}});
  EXPECT_TRUE(capture.contains("kept n=1"));
}

TEST(Log, CaptureHonoursItsLevelAndEndsWithItsScope) {
  Logger log{"t"};
  {
    Capture warnings(Level::kWarn);
    log.info("below");
    log.error("above");
    ASSERT_EQ(warnings.records().size(), 1u);
    EXPECT_TRUE(warnings.contains("above"));
    EXPECT_FALSE(warnings.contains("below"));
  }
  // Opened after `above` was logged, and still empty: a capture does not see earlier records.
  Capture later;
  EXPECT_TRUE(later.records().empty());
}

TEST(Log, UnopenableFileIsReported) {
  Config config;
  // `/proc` takes no new directories, even from root, so the file cannot be created whoever runs
  // the test.
  config.file = "/proc/ov-no-such-dir/vovi.log";
  std::string error;
  EXPECT_FALSE(init(config, &error));
  EXPECT_NE(error.find("/proc/ov-no-such-dir/vovi.log"), std::string::npos);
}

TEST(Log, ManyThreadsLogAtOnce) {
  Capture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Logger("t").debug("line", {{"thread", t}, {"i", i}});
    });
  }
  for (auto& t : threads) t.join();
  // 4 threads times 200 lines; all are joined first, so the count is final.
  EXPECT_EQ(capture.records().size(), 800u);
}

}  // namespace
}  // namespace platform::log
