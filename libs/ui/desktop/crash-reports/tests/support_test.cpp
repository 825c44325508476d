#include "ostrel_crash_reports/support.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <platform/json/json.hpp>
#include <platform/text/utf8.hpp>
#include <testing_support/temp_dir.hpp>

#include "ostrel_crash_reports/crash_repository.hpp"

namespace ostrel_crash_reports::support {
namespace {

namespace fs = std::filesystem;
namespace json = platform::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

std::string numbered(std::string_view prefix, int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += std::string(prefix) + std::to_string(i) + "\n";
  return text;
}

TEST(LogTail, ReachesIntoTheRotatedFile) {
  testing_support::TempDir tmp;
  const fs::path log = tmp.write_file("vovi.log", numbered("new ", 0, 100));
  tmp.write_file("vovi.log.1", numbered("old ", 0, 6000));
  const auto lines = support_adapter::log_tail(log, 5000);
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.front(), "old 1100");
  EXPECT_EQ(lines[4899], "old 5999");
  EXPECT_EQ(lines.back(), "new 99");
}

TEST(LogTail, LineRules) {
  testing_support::TempDir tmp;
  const struct {
    std::string_view name;
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"stops at a line that is not UTF-8", "one\ntwo\nbad \xFF\nfour\n", {"one", "two"}},
      {"carriage returns dropped", "a\r\nb\r\n", {"a", "b"}},
      {"last line without a line feed", "a\nb", {"a", "b"}},
      {"empty lines kept", "a\n\nb\n", {"a", "", "b"}},
      {"empty file", "", {}},
      {"multi-byte lines kept", "caf\xC3\xA9\n\xE2\x98\x83\n", {"caf\xC3\xA9", "\xE2\x98\x83"}},
      {"overlong", "a\n\xC0\xAF\nb\n", {"a"}},
      {"surrogate", "a\n\xED\xA0\x80\nb\n", {"a"}},
      {"sequence cut by the line feed", "a\n\xC3\nb\n", {"a"}},
      {"cut at the end", "a\nb\xE2\x98", {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path log = tmp.write_file("case.log", c.text);
    EXPECT_EQ(support_adapter::log_tail(log, 10), c.lines);
  }
  EXPECT_TRUE(support_adapter::log_tail(tmp / "missing.log", 10).empty());
}

TEST(LogTail, LargeFileWithCharactersAcrossReadBoundaries) {
  testing_support::TempDir tmp;
  std::string text;
  int n = 0;
  while (text.size() < (1u << 20)) text += "line " + std::to_string(n++) + " \xC3\xA9t\xC3\xA9 \xE2\x98\x83\n";
  text += "bad \xFF\nafter\n";
  const auto lines = support_adapter::log_tail(tmp.write_file("big.log", text), 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "line " + std::to_string(n - 1) + " \xC3\xA9t\xC3\xA9 \xE2\x98\x83");
  EXPECT_EQ(support_adapter::log_tail(tmp / "big.log", 100000).size(), static_cast<std::size_t>(n));
}

// The lines log_tail should give, found the plain way: whole lines up to the
// first that is not UTF-8, a last line without a line feed when it is whole.
std::vector<std::string> plain_tail(std::string_view text, std::size_t count) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    if (!platform::text::is_valid_utf8(line)) break;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  if (lines.size() > count) lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(count));
  return lines;
}

// ASCII lines are scanned 64 bytes at a time and the rest byte by byte:
// other bytes at and around the blocks' and the reads' (256 KiB) edges give
// the lines the plain reading gives.
TEST(LogTail, BlockScanMatchesThePlainReading) {
  testing_support::TempDir tmp;
  std::string ascii;
  for (int i = 0; ascii.size() < (600u << 10); ++i) {
    ascii += "2026-12-16T08:00:00Z INFO line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 97), 'x');
    ascii += i % 5 == 0 ? "\r\n" : "\n";
  }
  const struct {
    std::string_view name;
    std::string_view bytes;
  } inserts[] = {
      {"two-byte character", "\xC3\xA9"},
      {"three-byte character", "\xE2\x98\x83"},
      {"four-byte character", "\xF0\x9F\x98\x80"},
      {"invalid byte", "\xFF"},
      {"sequence cut by a line feed", "\xE2\x98\n"},
      {"line feed after a character", "\xC3\xA9\n"},
  };
  constexpr std::size_t kRead = 256u << 10;
  const std::size_t positions[] = {
      0, 1, 62, 63, 64, 65, 127, 128, 4000, kRead - 3, kRead - 1, kRead, kRead + 1, kRead + 64, 2 * kRead - 2,
      2 * kRead, ascii.size() - 1,
  };
  for (const auto& insert : inserts) {
    for (const std::size_t at : positions) {
      SCOPED_TRACE(std::string(insert.name) + " at " + std::to_string(at));
      std::string text = ascii;
      text.insert(at, insert.bytes);
      // A second one further on, so that ASCII after the first is scanned again.
      text.insert(std::min(text.size(), at + 300), insert.bytes);
      const fs::path log = tmp.write_file("scan.log", text);
      EXPECT_EQ(support_adapter::log_tail(log, 3), plain_tail(text, 3));
      EXPECT_EQ(support_adapter::log_tail(log, 100000), plain_tail(text, 100000));
    }
  }
  // Whole ASCII files that end at, or just past, a block or a read.
  for (const std::size_t size : {std::size_t{63}, std::size_t{64}, std::size_t{65}, kRead, kRead + 1, 2 * kRead}) {
    SCOPED_TRACE("ASCII of " + std::to_string(size) + " bytes");
    const std::string text = ascii.substr(0, size);
    const fs::path log = tmp.write_file("scan.log", text);
    EXPECT_EQ(support_adapter::log_tail(log, 7), plain_tail(text, 7));
    EXPECT_EQ(support_adapter::log_tail(log, 100000), plain_tail(text, 100000));
  }
}

TEST(SupportBundle, LogEntryIsRedacted) {
  testing_support::TempDir tmp;
  const fs::path log = tmp.write_file("vovi.log", "key=sk-ant-abcdef0123 ok\nplain\n");
  const Entry entry = log_entry("vovi.log", log, {});
  EXPECT_EQ(entry.name, "vovi.log");
  EXPECT_EQ(entry.content, "key=sk-ant-[redacted] ok\nplain\n");
}

TEST(SupportBundle, CrashIndexWhenTheFolderIsMissingOrEmpty) {
  testing_support::TempDir tmp;
  auto none = crash_entries(std::nullopt, {}, 10);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].content, "{\n  \"crashes\": [],\n  \"unavailable\": \"the crash reporter was not installed\"\n}");
  auto empty = crash_entries(tmp / "none", {}, 10);
  ASSERT_EQ(empty.size(), 1u);
  auto doc = json::parse(empty[0].content).value();
  EXPECT_EQ(doc.find("carriedInFull")->number_text(), "0");
  EXPECT_TRUE(doc.find("crashes")->array().empty());
}

std::map<std::string, std::string> read_zip(const fs::path& path, std::vector<std::string>* order) {
  std::map<std::string, std::string> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    const std::string name = archive_entry_pathname(entry);
    EXPECT_EQ(archive_entry_mtime(entry), 315532800 - 0) << name;  // read as local time; TZ is UTC in tests
    std::string content;
    char buffer[8192];
    la_ssize_t n;
    while ((n = archive_read_data(a, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(n, 0) << archive_error_string(a);
    if (order) order->push_back(name);
    out[name] = content;
  }
  archive_read_free(a);
  return out;
}

std::uint16_t u16_at(const std::string& bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

TEST(SupportBundle, TwelveReportsReadBackWithTheirAttachments) {
  ::setenv("TZ", "UTC", 1);
  testing_support::TempDir tmp;
  const fs::path crashes = tmp / "crashes";
  for (int i = 0; i < 12; ++i) {
    report::ErrorInfo error;
    error.message = "failed with ghp_secretToken" + std::to_string(i);
    auto r = report::CrashReport::create({"Ostrel Vovi", "0.1.10", "release", 0}, report::CrashKind::kRustPanic, error, {});
    r.timestamp.time = report::Time{std::chrono::seconds{1'700'000'000 + i}};
    auto saved = crash_repository::save(crashes, r);
    ASSERT_TRUE(saved);
    ASSERT_TRUE(crash_repository::write_bytes_atomically(crash_repository::with_extension(*saved, "previous.log"),
                                                         "token xoxb-live-one\n"));
    ASSERT_TRUE(crash_repository::write_bytes_atomically(crash_repository::with_extension(*saved, "macos.ips"),
                                                         "{}\n{\"k\":\"sk-ant-keepme\",\"b\":\"\xFF\"}"));
  }
  const fs::path log = tmp.write_file("vovi.log", "starting sk-proj-abcdef\n");
  std::vector<Entry> entries{log_entry("vovi.log", log, {})};
  for (auto& e : crash_entries(crashes, {}, 10)) entries.push_back(std::move(e));

  json::Object manifest_object;
  manifest_object.insert_or_assign("app", json::Value("x"));
  manifest_object.insert_or_assign("createdAt", json::Value("old"));
  manifest_object.insert_or_assign("excluded", json::Value("y"));
  const fs::path zip = tmp / "out" / "bundle.zip";
  auto names = write(zip, json::Value(std::move(manifest_object)), std::move(entries));
  ASSERT_TRUE(names) << names.error().message();
  ASSERT_EQ(names->size(), 1u + 1u + 1u + 10u * 3u);
  EXPECT_EQ((*names)[0], "manifest.json");
  EXPECT_EQ((*names)[1], "vovi.log");
  EXPECT_EQ((*names)[2], "crashes.json");

  std::vector<std::string> order;
  const auto files = read_zip(zip, &order);
  EXPECT_EQ(order, *names);
  const auto manifest = json::parse(files.at("manifest.json")).value();
  const auto& members = manifest.object();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[1].key(), "createdAt");
  EXPECT_THAT(members[1].value().string(), ::testing::MatchesRegex("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$"));
  EXPECT_EQ(members[3].key(), "entries");
  EXPECT_EQ(files.at("vovi.log"), "starting sk-proj-[redacted]\n");

  const auto index = json::parse(files.at("crashes.json")).value();
  EXPECT_EQ(index.find("crashes")->array().size(), 12u);
  EXPECT_EQ(index.find("carriedInFull")->number_text(), "10");
  EXPECT_EQ(index.find("folder")->string(), crashes.string());
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_THAT(content, Not(HasSubstr("secretToken")));
    EXPECT_THAT(content, Not(HasSubstr("xoxb-live")));
    if (name.ends_with(".macos.ips")) {
      EXPECT_EQ(content, "{}\n{\"k\":\"sk-ant-keepme\",\"b\":\"\xFF\"}");
    }
    if (name.ends_with(".previous.log")) {
      EXPECT_EQ(content, "token xoxb-[redacted]\n");
    }
  }
  // The ten newest are carried; the two oldest are only listed.
  std::size_t carried = 0;
  for (const auto& [name, content] : files) {
    if (name.starts_with("crashes/crash-") && name.ends_with(".json")) {
      ++carried;
      EXPECT_THAT(name, Not(HasSubstr("20231114-221320"))) << "the oldest report";
    }
  }
  EXPECT_EQ(carried, 10u);

  // The header bytes: DOS date 0x0021, time 0, no extra field, version 2.0, no Zip64 records.
  const std::string bytes = testing_support::read_file(zip).value();
  std::size_t at = 0;
  std::size_t locals = 0;
  while (at + 30 <= bytes.size() && bytes.compare(at, 4, "PK\x03\x04") == 0) {
    EXPECT_EQ(u16_at(bytes, at + 4), 20);
    EXPECT_EQ(u16_at(bytes, at + 8), 8);
    EXPECT_EQ(u16_at(bytes, at + 10), 0);
    EXPECT_EQ(u16_at(bytes, at + 12), 0x0021);
    EXPECT_EQ(u16_at(bytes, at + 28), 0);
    const std::uint32_t packed = u16_at(bytes, at + 18) | (static_cast<std::uint32_t>(u16_at(bytes, at + 20)) << 16);
    at += 30 + u16_at(bytes, at + 26) + packed;
    ++locals;
  }
  EXPECT_EQ(locals, names->size());
  EXPECT_EQ(bytes.find("PK\x06\x06"), std::string::npos);
  EXPECT_EQ(bytes.find("PK\x06\x07"), std::string::npos);
}

TEST(SupportBundle, AnExistingFileIsNeverReplaced) {
  testing_support::TempDir tmp;
  const fs::path zip = tmp.write_file("b.zip", "precious");
  auto written = write(zip, json::Value(json::Object{}), {});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, IoError::Kind::kAlreadyExists);
  EXPECT_EQ(testing_support::read_file(zip), "precious");
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp.path())) ++count;
  EXPECT_EQ(count, 1u);
}

TEST(SupportBundle, NonObjectManifestIsWrittenUnchanged) {
  testing_support::TempDir tmp;
  auto written = write(tmp / "a.zip", json::Value(json::Array{json::Value(1)}), {Entry{"x.txt", "x"}});
  ASSERT_TRUE(written);
  const auto files = read_zip(tmp / "a.zip", nullptr);
  EXPECT_EQ(files.at("manifest.json"), "[\n  1\n]");
  EXPECT_EQ(files.at("x.txt"), "x");
}

}  // namespace
}  // namespace ostrel_crash_reports::support
