/*
 * Checks how a passage of a source becomes a citation and how passages group into sections. The
 * helpers build a source and its passages from small JSON texts, so a case states little more than
 * the metadata or locator it depends on. Labels, links and excerpts are first tested one by one,
 * then together through `cite::citation`, whose JSON carries all three. The section tests feed
 * lists of passages to `structure::sections` and compare keys, titles, passage numbers, parents
 * and depths, order included.
 */
#include <gtest/gtest.h>

#include <cmath>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

#include "sb_domain/cite.hpp"
#include "sb_domain/structure.hpp"

namespace sb_domain {
namespace {

namespace json = platform::json;
using model::Kind;

// The parse result is dereferenced without a check, so the text must be valid JSON with an object
// at the top.
json::Object object(std::string_view text) { return json::parse(text)->object(); }

// The fixed id and origin reappear in the expected links: `src_x` in the PDF file path, the
// example.org address in the web ones. Changing either here means changing those expectations too.
model::Source source(Kind kind, std::string_view meta = "{}") {
  model::Source s;
  s.id = "src_x";
  s.kind = kind;
  s.title = "Title";
  s.origin = "https://example.org/guide";
  s.meta = object(meta);
  return s;
}

// `seq` also forms the id, so seq 3 gives `src_x:3`. Tests that group passages must pass distinct
// numbers, because the expected sections list passages by number.
model::Chunk chunk(std::string_view locator, std::string text = "text", std::string heading = "", std::int64_t seq = 0) {
  model::Chunk c;
  c.id = "src_x:" + std::to_string(seq);
  c.source_id = "src_x";
  c.seq = seq;
  c.text = std::move(text);
  c.heading = std::move(heading);
  c.locator = object(locator);
  return c;
}

// Pages are compared by value, so 4.0 and 4 make one page, and a null or absent end also gives the
// single form. Times drop their fraction: 3790.9 is 3790 seconds, which is 1:03:10. A hex escape
// takes in every hex digit that follows it, so the dash and a following digit must stay in
// separate literals.
TEST(LocatorLabel, Cases) {
  const struct {
    std::string_view name;
    Kind kind;
    std::string_view locator;
    // Web labels fall back to this when the section is absent, empty or not a string; with both
    // missing the label is "page".
    std::string heading;
    std::string label;
  } cases[] = {
      {"one page", Kind::kPdf, R"({"page_start":4,"page_end":4})", "", "p. 4"},
      {"page range", Kind::kPdf, R"({"page_start":4,"page_end":6})", "", "pp. 4\xe2\x80\x93" "6"},
      {"null end", Kind::kPdf, R"({"page_start":4,"page_end":null})", "", "p. 4"},
      {"no end", Kind::kPdf, R"({"page_start":4})", "", "p. 4"},
      {"fraction", Kind::kPdf, R"({"page_start":4.5,"page_end":5})", "", "pp. 4.5\xe2\x80\x93" "5"},
      {"whole float equals integer", Kind::kPdf, R"({"page_start":4.0,"page_end":4})", "", "p. 4"},
      {"no page keys", Kind::kPdf, "{}", "", "p. ?"},
      {"string pages", Kind::kPdf, R"({"page_start":"iv","page_end":true})", "", "pp. iv\xe2\x80\x93?"},
      {"video", Kind::kYoutube, R"({"start":62,"end":165})", "", "1:02\xe2\x80\x93" "2:45"},
      {"video past an hour", Kind::kYoutube, R"({"start":3725,"end":3790.9})", "", "1:02:05\xe2\x80\x93" "1:03:10"},
      {"video without end", Kind::kYoutube, R"({"start":5})", "", "0:05\xe2\x80\x93" "0:00"},
      {"video negative start counts as 0", Kind::kYoutube, R"({"start":-65,"end":"x"})", "", "0:00\xe2\x80\x93" "0:00"},
      {"web section", Kind::kWeb, R"({"section":"Setup > Install"})", "H", "Setup > Install"},
      {"web heading", Kind::kWeb, R"({"section":""})", "Usage", "Usage"},
      {"web section not a string", Kind::kWeb, R"({"section":3})", "Usage", "Usage"},
      {"web neither", Kind::kWeb, "{}", "", "page"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cite::locator_label(source(c.kind), chunk(c.locator, "t", c.heading)), c.label);
  }
}

// Fractions are cut, not rounded, and the hour part appears from 3600 seconds on: 43387 is 12 *
// 3600 + 3 * 60 + 7, hence 12:03:07. Absent, negative and NaN input all give 0:00. The huge value
// stops at the largest 64-bit integer, 9223372036854775807 seconds, whose last 1807 seconds are
// the 30:07 at the end.
TEST(FormatSeconds, Cases) {
  const struct {
    std::optional<double> in;
    std::string_view out;
  } cases[] = {
      {std::nullopt, "0:00"}, {0.0, "0:00"}, {65.9, "1:05"}, {3599.0, "59:59"}, {3600.0, "1:00:00"},
      {43387.0, "12:03:07"}, {-65.0, "0:00"}, {std::nan(""), "0:00"}, {1e300, "2562047788015215:30:07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(cite::format_seconds(c.in), c.out);
  }
}

TEST(Num, Cases) {
  // Covers each JSON type the lookup may meet. Whole floats lose their fraction, small ones are
  // written without an exponent, strings pass through, and a boolean, null or missing key gives
  // "?". 1e300 does not fit an integer and ends at the 64-bit maximum.
  const json::Object l = object(R"({"i":12,"neg":-3,"f":2.5,"w":3.0,"e":1E2,"tiny":1.5e-7,"s":"xii","b":true,"n":null,"big":1e300})");
  const struct {
    std::string_view key;
    std::string_view out;
  } cases[] = {{"i", "12"}, {"neg", "-3"}, {"f", "2.5"}, {"w", "3"}, {"e", "100"}, {"tiny", "0.00000015"},
               {"s", "xii"}, {"b", "?"}, {"n", "?"}, {"missing", "?"}, {"big", "9223372036854775807"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(cite::num(l, c.key), c.out);
  }
}

// Web links carry the first six words of the passage, with Markdown marks removed and the rest
// percent-encoded; if no word is left, the link is the bare origin. Video starts are cut to whole
// seconds, 95.7 to 95, and a start of 0 or one that is not a number adds no `t`. PDF pages are cut
// likewise, 12.9 to 12, and a page of 0 or none becomes 1.
TEST(DeepLink, Cases) {
  const struct {
    std::string_view name;
    model::Source src;
    model::Chunk passage;
    std::string link;
  } cases[] = {
      {"web text fragment", source(Kind::kWeb), chunk("{}", "## Quick start: install the tool with one command"),
       "https://example.org/guide#:~:text=Quick%20start%3A%20install%20the%20tool%20with"},
      {"web only marks", source(Kind::kWeb), chunk("{}", " ## ** > [ ] _ ` "), "https://example.org/guide"},
      {"web fewer than six words, unicode whitespace", source(Kind::kWeb), chunk("{}", "[Caf\xc3\xa9]\xe3\x80\x80ok"),
       "https://example.org/guide#:~:text=Caf%C3%A9%20ok"},
      {"video with start", source(Kind::kYoutube, R"({"video_id":"abcDEF12_-9"})"), chunk(R"({"start":95.7})"),
       "https://www.youtube.com/watch?v=abcDEF12_-9&t=95s"},
      {"video start 0", source(Kind::kYoutube, R"({"video_id":"abcDEF12_-9"})"), chunk(R"({"start":0})"),
       "https://www.youtube.com/watch?v=abcDEF12_-9"},
      {"video id not a string", source(Kind::kYoutube, R"({"video_id":5})"), chunk(R"({"start":"7"})"),
       "https://www.youtube.com/watch?v="},
      {"pdf page 0", source(Kind::kPdf), chunk(R"({"page_start":0})"), "/api/sources/src_x/file#page=1"},
      {"pdf page 12.9", source(Kind::kPdf), chunk(R"({"page_start":12.9})"), "/api/sources/src_x/file#page=12"},
      {"pdf no page", source(Kind::kPdf), chunk("{}"), "/api/sources/src_x/file#page=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cite::deep_link(c.src, c.passage), c.link);
  }
  // The origin is used as it is, fragment and all.
  model::Source fragment = source(Kind::kWeb);
  fragment.origin = "https://example.org/a#top";
  EXPECT_EQ(cite::deep_link(fragment, chunk("{}", "Hi")), "https://example.org/a#top#:~:text=Hi");
}

TEST(Excerpt, Cases) {
  std::string words;
  while (words.size() < 1000) words += "word ";
  // Five characters a round already reach exactly 1000, so this changes nothing for "word "; it
  // fixes the length should the filler word change.
  words.resize(1000);
  const std::string six_hundred(600, 'x');
  const std::string e = cite::excerpt(words, 600);
  // The first 600 characters are 120 rounds of "word " and end in a space. Cutting at a space
  // leaves a whole word before the ellipsis.
  EXPECT_TRUE(e.ends_with("word\xe2\x80\xa6")) << e.substr(e.size() - 10);
  // The ellipsis is one character but three bytes in UTF-8, and `size()` counts bytes.
  EXPECT_LE(e.size(), 600u + 3);
  // A text exactly as long as the limit comes back whole, without an ellipsis.
  EXPECT_EQ(cite::excerpt(six_hundred, 600), six_hundred);
  // No space in the first m characters: m characters and the ellipsis.
  EXPECT_EQ(cite::excerpt(std::string(601, 'y'), 600), std::string(600, 'y') + "\xe2\x80\xa6");
  // Characters, not bytes; not trimmed.
  EXPECT_EQ(cite::excerpt(" \xc3\xa9\xc3\xa9", 3), " \xc3\xa9\xc3\xa9");
}

TEST(Citation, Fields) {
  const model::Source src = source(Kind::kPdf);
  const model::Chunk passage = chunk(R"({"page_start":3,"page_end":3})", "Body text", "", 3);
  const model::Citation c = cite::citation(2, passage, src);
  // Comparing the written text rather than the fields also fixes the order of the keys. The page
  // in the label and in the link both come from the one locator.
  EXPECT_EQ(json::write_text(c),
            R"({"n":2,"chunk_id":"src_x:3","source_id":"src_x","source_title":"Title","kind":"pdf",)"
            R"("locator":{"page_start":3,"page_end":3},"label":"p. 3","excerpt":"Body text",)"
            R"("url":"/api/sources/src_x/file#page=3","origin":"https://example.org/guide","seq":3})");
}

// Path parts are trimmed and empty ones dropped, so "A>C" reads as "A > C" and ">> A >  >B" joins
// passage 0 under "A > B". Passages with no section, or one that is not a string, gather under
// "intro".
TEST(Sections, Web) {
  const model::Source src = source(Kind::kWeb);
  const std::vector<model::Chunk> chunks = {
      chunk(R"({"section":"A > B"})", "t", "", 0), chunk(R"({"section":"A>C"})", "t", "", 1),
      chunk(R"({"section":"A"})", "t", "", 2), chunk("{}", "t", "", 3),
      chunk(R"({"section":">> A >  >B"})", "t", "", 4), chunk(R"({"section":7})", "t", "", 5)};
  using S = structure::Section;
  // The deepest section of each path holds the passage; "A" holds the
  // passage whose path is "A" alone.
  auto got = structure::sections(src, chunks);
  // Stops the test here on a wrong count, since the indexing below would otherwise read past the
  // end.
  ASSERT_EQ(got.size(), 4u);
  // Listed first although passage 0 names "A > B": a parent comes before its child, even when no
  // passage of its own has been met yet.
  EXPECT_EQ(got[0], (S{"A", "A", {2}, std::nullopt, 1}));
  EXPECT_EQ(got[1], (S{"A > B", "B", {0, 4}, "A", 2}));
  EXPECT_EQ(got[2], (S{"A > C", "C", {1}, "A", 2}));
  EXPECT_EQ(got[3], (S{"intro", "Introduction", {3, 5}, std::nullopt, 1}));
  EXPECT_TRUE(structure::sections(src, {}).empty());
}

TEST(Sections, VideoAndPdf) {
  using S = structure::Section;
  const std::string dash = "\xe2\x80\x93";
  // Videos are split into windows of 300 seconds: 299.9 falls in t0 and 300 opens t300. Windows
  // without passages are left out, so t3600 follows directly. A negative start or one given as a
  // string counts as 0 and lands in t0.
  auto video = structure::sections(source(Kind::kYoutube),
                                   {chunk(R"({"start":299.9})", "t", "", 0), chunk(R"({"start":300})", "t", "", 1),
                                    chunk(R"({"start":3600})", "t", "", 2), chunk(R"({"start":-4})", "t", "", 3),
                                    chunk(R"({"start":"12"})", "t", "", 4)});
  ASSERT_EQ(video.size(), 3u);
  EXPECT_EQ(video[0], (S{"t0", "0:00" + dash + "5:00", {0, 3, 4}, std::nullopt, 1}));
  EXPECT_EQ(video[1], (S{"t300", "5:00" + dash + "10:00", {1}, std::nullopt, 1}));
  EXPECT_EQ(video[2], (S{"t3600", "1:00:00" + dash + "1:05:00", {2}, std::nullopt, 1}));

  // A known duration shortens the last window: 420.8 seconds end it at 7:00 instead of 10:00.
  auto shorter = structure::sections(source(Kind::kYoutube, R"({"duration":420.8})"), {chunk(R"({"start":300})")});
  EXPECT_EQ(shorter.at(0).title, "5:00" + dash + "7:00");

  // A missing page and page 0 both count as page 1, so the first two passages share a section.
  auto pdf = structure::sections(source(Kind::kPdf), {chunk("{}", "t", "", 0), chunk(R"({"page_start":0})", "t", "", 1),
                                                      chunk(R"({"page_start":12})", "t", "", 2)});
  ASSERT_EQ(pdf.size(), 2u);
  EXPECT_EQ(pdf[0], (S{"p1", "Page 1", {0, 1}, std::nullopt, 1}));
  EXPECT_EQ(pdf[1], (S{"p12", "Page 12", {2}, std::nullopt, 1}));
}

// `ensure` returns the index of the section with the given key. The second call finds "k" already
// there, returns 0 again and ignores its own title, depth and parent.
TEST(Sections, EnsureKeepsTheFirstValues) {
  std::vector<structure::Section> list;
  EXPECT_EQ(structure::ensure(list, "k", "First", 1, std::nullopt), 0u);
  EXPECT_EQ(structure::ensure(list, "k", "Second", 3, "p"), 0u);
  EXPECT_EQ(list.at(0).title, "First");
  EXPECT_EQ(list.at(0).depth, 1u);
  EXPECT_FALSE(list.at(0).parent);
}

}  // namespace
}  // namespace sb_domain
