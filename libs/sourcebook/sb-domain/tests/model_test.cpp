/*
 * Checks the JSON form of citations and sources, the names of the kinds, and the making of ids and
 * timestamps. Fixed JSON prefixes without their closing brace let a case add keys or leave them
 * out. Good texts are read back and compared by field or as a whole, while bad ones must give an
 * exact error message with its column, so rewording a message or changing a text's length breaks
 * these cases.
 */
#include "sb_domain/model.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "sb_domain/ids.hpp"

namespace sb_domain::model {
namespace {

namespace json = platform::json;

// Must match `kCitationJson` value for value, since the writing test compares the two. The book
// fields stay unset, and tests that need them add them to their own copy.
Citation sample_citation() {
  Citation c;
  c.n = 2;
  c.chunk_id = "src_a:3";
  c.source_id = "src_a";
  c.source_title = "Guide \xe2\x80\x9cone\xe2\x80\x9d";
  c.kind = Kind::kPdf;
  json::Object locator;
  locator.insert_or_assign("page_start", 4);
  locator.insert_or_assign("page_end", 6);
  c.locator = std::move(locator);
  c.label = "pp. 4\xe2\x80\x93" "6";
  c.excerpt = "Some text\xe2\x80\xa6";
  c.url = "/api/sources/src_a/file#page=4";
  c.origin = "file:guide.pdf";
  c.seq = 3;
  return c;
}

// Ends after the seq value without the closing brace, so that a test can append more keys or just
// "}".
constexpr std::string_view kCitationJson =
    R"({"n":2,"chunk_id":"src_a:3","source_id":"src_a","source_title":"Guide “one”","kind":"pdf",)"
    R"("locator":{"page_start":4,"page_end":6},"label":"pp. 4–6","excerpt":"Some text…",)"
    R"("url":"/api/sources/src_a/file#page=4","origin":"file:guide.pdf","seq":3)";

TEST(Citation, WritesKeysInOrderAndLeavesOutAbsentBookKeys) {
  // Absent book keys are left out altogether, not written as null.
  EXPECT_EQ(json::write_text(sample_citation()), std::string(kCitationJson) + "}");

  Citation with_book = sample_citation();
  with_book.book_id = "bk_1";
  with_book.book_name = "Field notes";
  EXPECT_EQ(json::write_text(with_book),
            std::string(kCitationJson) + R"(,"book_id":"bk_1","book_name":"Field notes"})");
}

TEST(Citation, RoundTrips) {
  Citation plain = sample_citation();
  Citation with_book = sample_citation();
  with_book.book_id = "bk_1";
  with_book.book_name = "Field notes";
  // Runs with and without the book fields, once through JSON text and once through a JSON value,
  // as the two have separate read and write calls.
  for (const Citation& c : {plain, with_book}) {
    auto back = json::read_text<Citation>(json::write_text(c));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c);
    auto from_value = json::read_value<Citation>(json::write_value(c));
    ASSERT_TRUE(from_value);
    EXPECT_EQ(*from_value, c);
  }
}

// Unknown keys are skipped and a null book key equals an absent one. A bad value is reported as
// soon as it is met, which is why those texts can hold a single key and still not complain of
// missing fields. For a missing field the column is that of the closing brace. The seq case swaps
// the final 3 for 9223372036854775808, one more than a signed 64-bit integer holds.
TEST(Citation, ReadRules) {
  const std::string base(kCitationJson);
  const struct {
    std::string_view name;
    std::string text;
    std::string error;  // empty: reads
  } cases[] = {
      {"extra key ignored", base + R"(,"extra":true})", ""},
      {"null book keys read as absent", base + R"(,"book_id":null,"book_name":null})", ""},
      {"missing seq", R"({"n":2,"chunk_id":"c","source_id":"s","source_title":"t","kind":"web","locator":{},)"
                      R"("label":"l","excerpt":"e","url":"u","origin":"o"})",
       "missing field `seq` at line 1 column 132"},
      {"missing url", R"({"n":1,"chunk_id":"c","source_id":"s","source_title":"t","kind":"web","locator":{},)"
                      R"("label":"l","excerpt":"e","origin":"o","seq":1})",
       "missing field `url` at line 1 column 130"},
      {"unknown kind", R"({"kind":"video"})",
       "unknown variant `video`, expected one of `web`, `youtube`, `pdf` at line 1 column 15"},
      {"kind not a string", R"({"kind":3})", "invalid type: integer `3`, expected variant identifier at line 1 column 9"},
      {"locator not an object", R"({"locator":[1]})", "invalid type: sequence, expected a map at line 1 column 12"},
      {"not an object", R"("x")", "invalid type: string \"x\", expected struct Citation at line 1 column 3"},
      {"seq beyond i64", base.substr(0, base.size() - 1) + "9223372036854775808}",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 269"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::read_text<Citation>(c.text);
    if (c.error.empty()) {
      // Stops before the checks below dereference a failed read.
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_FALSE(read->book_id);
      EXPECT_FALSE(read->book_name);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

TEST(Source, ReadRules) {
  // Holds every required key but neither `error` nor `wiki_error`, and lacks the closing brace.
  // `wiki_progress` comes last so that one case can drop it by cutting the text at that key.
  const std::string full =
      R"({"id":"src_1","kind":"youtube","title":"T","origin":"https://x.y/v","status":"ready",)"
      R"("created_at":"2026-01-02T03:04:05+00:00","meta":{"video_id":"abcDEF12_-9","duration":420},)"
      R"("chunks":7,"wiki_status":"pending","wiki_progress":"")";
  // `error` and `wiki_error` may be absent or null, while `wiki_progress` must be present even
  // when it is empty. The "[]" case shows that an array is taken as the fields in order: it fails
  // for having 0 of 12 elements, not for being an array.
  const struct {
    std::string_view name;
    std::string text;
    std::string error;
  } cases[] = {
      {"without error and wiki_error", full + "}", ""},
      {"null error and wiki_error", full + R"(,"error":null,"wiki_error":null})", ""},
      {"unknown keys ignored", full + R"(,"vector":[1,2]})", ""},
      {"missing wiki_progress",
       full.substr(0, full.find(R"(,"wiki_progress")")) + "}", "missing field `wiki_progress` at line 1 column 210"},
      {"missing chunks", R"({"id":"s","kind":"web","title":"t","origin":"o","status":"s","created_at":"c","meta":{},)"
                         R"("wiki_status":"p","wiki_progress":""})",
       "missing field `chunks` at line 1 column 125"},
      {"meta not an object", R"({"meta":"x"})", "invalid type: string \"x\", expected a map at line 1 column 11"},
      {"title not a string", R"({"title":1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {"unknown kind text", R"({"kind":"Web"})",
       "unknown variant `Web`, expected one of `web`, `youtube`, `pdf` at line 1 column 13"},
      {"wrong shape", "[]", "invalid length 0, expected struct Source with 12 elements at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::read_text<Source>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message();
      // All good cases start from the same text, so one set of expectations serves them; the keys
      // they add must not change any of these values.
      EXPECT_EQ(read->kind, Kind::kYoutube);
      EXPECT_EQ(read->title, "T");
      EXPECT_EQ(read->origin, "https://x.y/v");
      EXPECT_EQ(read->created_at, "2026-01-02T03:04:05+00:00");
      EXPECT_EQ(read->chunks, 7);
      EXPECT_FALSE(read->error);
      EXPECT_FALSE(read->wiki_error);
      // `meta_str` gives a value just for keys that hold a string; a number or a missing key gives
      // nothing.
      EXPECT_EQ(read->meta_str("video_id"), "abcDEF12_-9");
      EXPECT_EQ(read->meta_str("duration"), std::nullopt);  // a number, not a string
      EXPECT_EQ(read->meta_str("missing"), std::nullopt);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message(), c.error);
    }
  }
}

// Case matters and no other names are accepted, so "Web" and "video" give nothing. These are the
// spellings used in the JSON.
TEST(Kind, ParseIsExact) {
  const struct {
    std::string_view text;
    std::optional<Kind> kind;
  } cases[] = {
      {"web", Kind::kWeb}, {"youtube", Kind::kYoutube}, {"pdf", Kind::kPdf},
      {"Web", std::nullopt}, {"PDF", std::nullopt}, {"video", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_kind(c.text), c.kind);
    if (c.kind) {
      // The way back must give the same text, or a written kind could not be read again.
      EXPECT_EQ(kind_text(*c.kind), c.text);
    }
  }
}

TEST(Ids, RandomHexAndIds) {
  const std::regex hex10("[0-9a-f]{10}");
  // A repeated value would leave the set smaller than 50. With 16^10 possible values, about 1.1 *
  // 10^12, a chance repeat among 50 is negligible.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string h = random_hex(10);
    EXPECT_TRUE(std::regex_match(h, hex10)) << h;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_EQ(random_hex(0), "");
  EXPECT_EQ(random_hex(12).size(), 12u);
  // The digits come from one UUID, which has 32 of them, so asking for 99 gives 32.
  EXPECT_EQ(random_hex(99).size(), 32u);
  // The UUID's version digit is the thirteenth.
  EXPECT_EQ(random_hex(32)[12], '4');
  // An id is the prefix, an underscore and ten hex digits.
  EXPECT_TRUE(std::regex_match(new_id("src"), std::regex("src_[0-9a-f]{10}")));
}

TEST(Ids, TimesUseTheOffsetNotZ) {
  using namespace std::chrono;
  // The 987 milliseconds must vanish from the result without rounding the 5 seconds up to 6.
  const auto t = sys_days{year{2026} / 1 / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{987};
  EXPECT_EQ(format_time(t), "2026-01-02T03:04:05+00:00");
  // The current time cannot be compared with a fixed value, so its shape is checked. `regex_match`
  // needs the whole string to fit, which rules out fractions of a second or a trailing Z.
  EXPECT_TRUE(std::regex_match(now(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00)")));
}

}  // namespace
}  // namespace sb_domain::model
