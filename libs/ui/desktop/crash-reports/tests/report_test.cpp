/*
 * Pins down the JSON form of crash reports, both as written and as accepted when read. Most tests
 * start from `sample`, a report with fixed values, change one detail and compare the text or read
 * it back. Stored reports have to stay readable, so a changed key, order or default shows up here
 * first. The last test covers freshly created reports, where the id differs each time and only its
 * shape can be checked.
 */
#include "ostrel_crash_reports/report.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/json/json.hpp>

namespace ostrel_crash_reports::report {
namespace {

using ::testing::HasSubstr;

Time at_nanos(std::int64_t seconds, std::int64_t nanos) {
  return Time{std::chrono::seconds{seconds} + std::chrono::nanoseconds{nanos}};
}

ErrorInfo message_only(std::string message) {
  ErrorInfo e;
  e.message = std::move(message);
  return e;
}

// Everything is fixed, including id and time, so that expected texts can be written out literally.
// Optional fields such as the thread stay unset.
CrashReport sample() {
  CrashReport r;
  r.id = "0123abcd-0000-4000-8000-000000000000";
  r.version = "1.0";
  r.timestamp.time = at_nanos(1741064767, 123456000);  // 2025-03-04T05:06:07.123456Z
  r.crash_type = CrashKind::kJsError;
  r.app_info = {"Ostrel Vovi", "0.1.10", "release", 42};
  r.system_info = {"linux", "12", "x86_64", 8};
  r.error.message = "boom";
  return r;
}

TEST(CrashRecords, WritesKeysInOrderAndLeavesOutAbsentOptionals) {
  CrashReport r = sample();
  // Given with "z" first but expected with "a" first: metadata is written sorted by key, so equal
  // reports give equal text.
  r.context.metadata = {{"z", "1"}, {"a", "2"}};
  const std::string text = platform::json::to_text(to_value(r));
  EXPECT_EQ(text,
            R"({"id":"0123abcd-0000-4000-8000-000000000000","version":"1.0","timestamp":"2025-03-04T05:06:07.123456Z",)"
            R"("crash_type":"js_error","app_info":{"name":"Ostrel Vovi","version":"0.1.10","build_type":"release",)"
            R"("uptime_seconds":42},"system_info":{"os_name":"linux","os_version":"12","arch":"x86_64","cpu_count":8},)"
            R"("error":{"message":"boom"},"context":{"recent_logs":[],"metadata":{"a":"2","z":"1"}},"acknowledged":false})");
  // The way back goes through the indented form, so both layouts are covered.
  auto back = from_json(to_pretty_json(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

// Fractions grow in steps of three digits: half a second is written ".500", not ".5", while a
// single nanosecond needs all nine.
TEST(CrashRecords, TimestampsUseTheShortestExactFraction) {
  const struct {
    std::string_view name;
    std::int64_t nanos;
    std::string_view text;
  } cases[] = {
      {"whole", 0, "2025-03-04T05:06:07Z"},
      {"millis", 500'000'000, "2025-03-04T05:06:07.500Z"},
      {"micros", 123'456'000, "2025-03-04T05:06:07.123456Z"},
      {"nanos", 1, "2025-03-04T05:06:07.000000001Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CrashReport r = sample();
    r.timestamp.time = at_nanos(1741064767, c.nanos);
    EXPECT_THAT(to_pretty_json(r), HasSubstr("\"timestamp\": \"" + std::string(c.text) + "\""));
  }
}

TEST(CrashRecords, ReadingRules) {
  const std::string base = platform::json::to_text(to_value(sample()));
  // Changes the first match in the base text. `from` must occur there; otherwise `find` returns
  // npos and `replace` throws.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = base;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // Unknown keys, a null thread and a missing `acknowledged` are accepted, but `context` is
  // required. The case with another offset names the same instant, since 07:06:07 at +02:00 is
  // 05:06:07 in UTC. The kind is read from its JSON value only, not from its display text.
  const struct {
    std::string_view name;
    std::string text;
    std::string_view error;  // empty: reads
  } cases[] = {
      {"as written", base, ""},
      {"unknown keys skipped", replace(R"("version":"1.0")", R"("version":"1.0","extra":[1,{}])"), ""},
      {"null thread is absent", replace(R"({"message":"boom"})", R"({"message":"boom","thread":null})"), ""},
      {"no acknowledged", replace(R"(,"acknowledged":false)", ""), ""},
      {"kind as a one-member map", replace(R"("js_error")", R"({"js_error":null})"), ""},
      {"other offset", replace("2025-03-04T05:06:07.123456Z", "2025-03-04T07:06:07.123456+02:00"), ""},
      {"no context", replace(R"(,"context":{"recent_logs":[],"metadata":{}})", ""), "missing field `context`"},
      {"display text as kind", replace(R"("js_error")", R"("Rust panic")"), "unknown variant `Rust panic`"},
      {"duplicate id", replace(R"("version":"1.0")", R"("id":"x","version":"1.0")"), "duplicate field `id`"},
      {"negative uptime", replace(R"("uptime_seconds":42)", R"("uptime_seconds":-1)"), "invalid"},
      {"not a time", replace("2025-03-04T05:06:07.123456Z", "yesterday"), "invalid timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = from_json(c.text);
    if (c.error.empty()) {
      // Every accepted variant has to give the same values as the sample, so tolerance in reading
      // never changes the content.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->error.thread, std::nullopt);
      EXPECT_EQ(read->timestamp, sample().timestamp);
      EXPECT_EQ(read->crash_type, CrashKind::kJsError);
      EXPECT_FALSE(read->acknowledged);
    } else {
      ASSERT_FALSE(read);
      EXPECT_THAT(read.error(), HasSubstr(std::string(c.error)));
      // Errors found after parsing, such as a missing field, must name a position too.
      EXPECT_THAT(read.error(), HasSubstr(" at line "));
    }
  }
}

TEST(CrashRecords, EmptyContextObjectReadsAsEmpty) {
  std::string text = platform::json::to_text(to_value(sample()));
  // 32 is the length of the searched text. An empty context object is fine, whereas leaving the
  // key out is an error.
  text.replace(text.find(R"({"recent_logs":[],"metadata":{}})"), 32, "{}");
  auto read = from_json(text);
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->context.recent_logs.empty());
  EXPECT_TRUE(read->context.metadata.empty());
}

// Summaries use camel case keys such as "crashType", unlike the snake case of the full report.
TEST(CrashRecords, SummaryPutsThreadLastOnlyWhenPresent) {
  CrashReport r = sample();
  EXPECT_EQ(platform::json::to_text(to_value(r.summary("/x/crash-a.json"))),
            R"({"id":"0123abcd-0000-4000-8000-000000000000","timestamp":"2025-03-04T05:06:07.123456Z",)"
            R"("crashType":"js_error","message":"boom","filePath":"/x/crash-a.json","acknowledged":false})");
  r.error.thread = "main";
  EXPECT_THAT(platform::json::to_text(to_value(r.summary("p"))), ::testing::EndsWith(R"("acknowledged":false,"thread":"main"})"));
}

TEST(CrashRecords, NewReportsAreFilledIn) {
  const CrashReport a = CrashReport::create({"A", "1", "release", 0}, CrashKind::kRustPanic, message_only("m"), {});
  const CrashReport b = CrashReport::create({"A", "1", "release", 0}, CrashKind::kRustPanic, message_only("m"), {});
  EXPECT_NE(a.id, b.id);
  // 32 hex digits and 4 hyphens. Index 14 is the first digit of the third group (8 + 1 + 4 + 1),
  // which holds the UUID version.
  EXPECT_EQ(a.id.size(), 36u);
  EXPECT_EQ(a.id[14], '4');
  // This is the version of the record format; the app's own version was passed in as "1".
  EXPECT_EQ(a.version, "1.0");
  EXPECT_EQ(a.system_info.os_name, "linux");
  EXPECT_FALSE(a.acknowledged);
  EXPECT_EQ(display_text(CrashKind::kNativeCrash), "Hard crash");
  EXPECT_EQ(json_value(CrashKind::kRustPanic), "rust_panic");
}

}  // namespace
}  // namespace ostrel_crash_reports::report
