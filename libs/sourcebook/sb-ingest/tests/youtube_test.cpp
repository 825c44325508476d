/*
 * Checks the path from a video player's JSON answer to caption blocks, one stage at a time:
 * tracks() lists the caption tracks or says why there are none, choose() picks one, and
 * parse_transcript() turns caption XML into blocks, with unescape() tested apart for character
 * references. Tables of small inputs fix the edge cases, while fixture files, cut documents and
 * random numbers cover a wider range. Times are mainly compared as JSON text, which also fixes how
 * they are printed.
 */
#include "sb_ingest/youtube.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string_view>
#include <vector>

#include <platform/json/parse.hpp>
#include <platform/json/write.hpp>

namespace sb_ingest::youtube {
namespace {

namespace json = platform::json;

// A literal that does not parse is reported here and read on as a default value, so the calling
// test goes on instead of touching an absent result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << v.error().message();
  return v ? *v : json::Value();
}

// Binary mode keeps the bytes as stored, which the cuts and the golden comparison rely on. A file
// that cannot be opened gives an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One JSON line per block: {"text":…,"locator":{…}}.
std::string block_lines(const std::vector<sb_domain::model::Block>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    json::Object line;
    line.insert_or_assign("text", b.text);
    line.insert_or_assign("locator", b.locator);
    json::append_json_line(out, json::Value(std::move(line)));
  }
  return out;
}

TEST(Tracks, PlayerAnswers) {
  // Four entries, three tracks: de has no baseUrl and is dropped. The kind "asr" marks a track as
  // automatic but "ASR" does not, and a language code that is a number reads as empty.
  const std::string list =
      R"("captions":{"playerCaptionsTracklistRenderer":{"captionTracks":[)"
      R"({"baseUrl":"https://v.example/tt?lang=fr&fmt=srv3&x=1","languageCode":"fr"},)"
      R"({"languageCode":"de"},)"
      R"({"baseUrl":"https://v.example/tt?lang=en&fmt=srv3","kind":"asr","languageCode":"en"},)"
      R"({"baseUrl":"https://v.example/tt?lang=xx","kind":"ASR","languageCode":7}]}})";
  // The fmt parameter is cut out of the URL wherever it stands: lang=fr&fmt=srv3&x=1 becomes
  // lang=fr&x=1, and at the end it goes with its &.
  const std::vector<Track> tracks_of_list = {
      {"https://v.example/tt?lang=fr&x=1", "fr", false},
      {"https://v.example/tt?lang=en", "en", true},
      {"https://v.example/tt?lang=xx", "", false}};
  // A row without an error expects the whole list above. The status outranks the tracks: the
  // "error" row carries a good list and still fails. LOGIN_REQUIRED counts as blocked when the
  // reason speaks of a bot; "Bot?" with a capital, or another reason, means unavailable.
  const struct {
    std::string_view name;
    std::string player;
    std::optional<IngestError::Kind> error;
  } cases[] = {
      {"no playability status reads as OK", "{" + list + "}", std::nullopt},
      {"status not a string reads as OK", R"({"playabilityStatus":{"status":5},)" + list + "}", std::nullopt},
      {"error", R"({"playabilityStatus":{"status":"ERROR"},)" + list + "}", IngestError::Kind::kUnavailable},
      {"unplayable", R"({"playabilityStatus":{"status":"UNPLAYABLE"}})", IngestError::Kind::kUnavailable},
      {"login for a bot check",
       R"({"playabilityStatus":{"status":"LOGIN_REQUIRED","reason":"Sign in to confirm you're not a bot"}})",
       IngestError::Kind::kBlocked},
      {"login for another reason", R"({"playabilityStatus":{"status":"LOGIN_REQUIRED","reason":"Private video"}})",
       IngestError::Kind::kUnavailable},
      {"bot check is case-sensitive", R"({"playabilityStatus":{"status":"LOGIN_REQUIRED","reason":"Bot?"}})",
       IngestError::Kind::kUnavailable},
      {"no list", R"({"playabilityStatus":{"status":"OK"}})", IngestError::Kind::kNoCaptions},
      {"list not an array", R"({"captions":{"playerCaptionsTracklistRenderer":{"captionTracks":{}}}})",
       IngestError::Kind::kNoCaptions},
      {"no track with a base URL", R"({"captions":{"playerCaptionsTracklistRenderer":{"captionTracks":[{},1,"x"]}}})",
       IngestError::Kind::kNoCaptions},
      {"answer is not an object", "[1,2]", IngestError::Kind::kNoCaptions},
      {"answer is a string", R"("LOGIN_REQUIRED")", IngestError::Kind::kNoCaptions},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tracks(parse(c.player));
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, tracks_of_list);
    }
  }
}

TEST(Choose, Table) {
  auto t = [](std::string language, bool automatic) { return Track{"u-" + language, language, automatic}; };
  // Two rules meet here: human French wins over automatic English, and among tracks of the same
  // sort the language decides, so da wins over en-GB though it comes last. With no exact match, as
  // for EN and en-us, the first track is taken.
  const struct {
    std::string_view name;
    std::vector<Track> tracks;
    std::optional<std::string> chosen;  // language
  } cases[] = {
      {"none", {}, std::nullopt},
      {"human French before automatic English", {t("en", true), t("fr", false)}, "fr"},
      {"da before en-GB", {t("de", false), t("en-GB", false), t("da", false)}, "da"},
      {"only automatic: en", {t("de", true), t("en", true)}, "en"},
      {"en-US before en-GB", {t("en-GB", false), t("en-US", false)}, "en-US"},
      {"en before da", {t("da", false), t("en", false)}, "en"},
      {"otherwise the first", {t("ja", false), t("ko", false)}, "ja"},
      {"languages compare exactly", {t("EN", false), t("en-us", false)}, "EN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = choose(c.tracks);
    ASSERT_EQ(got.has_value(), c.chosen.has_value());
    if (got) {
      EXPECT_EQ(got->language, *c.chosen);
    }
  }
}

TEST(Unescape, Table) {
  // One reference that cannot be read leaves the whole text as it was, even a good &amp; next to
  // it. Decoding is a single pass: &amp;amp; gives &amp;. Numbers must name a real code point:
  // 1114111 is U+10FFFF, the last one, and 4294967335 would turn into 39, an apostrophe, if it
  // wrapped at 32 bits.
  const struct {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"&#39;&#x27;&#233;&#x1F600;", "''\xc3\xa9\xf0\x9f\x98\x80"},
      {"&#x20ac;&#x20AC;&#8364;", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"},
      {"&#0039;&#x000041;&#1114111;", "'A\xf4\x8f\xbf\xbf"},
      {"&amp;amp;", "&amp;"},
      {"unknown &nbsp; stays whole &amp;", "unknown &nbsp; stays whole &amp;"},
      {"bare & stays whole &amp;", "bare & stays whole &amp;"},
      {"surrogate &#xD800; &amp;", "surrogate &#xD800; &amp;"},
      {"beyond &#x110000;", "beyond &#x110000;"},
      {"upper X &#X41;", "upper X &#X41;"},
      {"empty &#;", "empty &#;"},
      {"no hex digits &#x;", "no hex digits &#x;"},
      {"hex digit in decimal &#1a;", "hex digit in decimal &#1a;"},
      {"signed &#+39; &amp;", "signed &#+39; &amp;"},
      {"zero &#0; &amp;", "zero &#0; &amp;"},
      {"just past U+10FFFF &#1114112;", "just past U+10FFFF &#1114112;"},
      {"39 plus 2^32 &#4294967335;", "39 plus 2^32 &#4294967335;"},
      {"no references", "no references"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(unescape(c.in), c.out);
  }
}

TEST(ParseTranscript, Fixtures) {
  for (const char* name : {"captions", "odd_forms", "malformed"}) {
    SCOPED_TRACE(name);
    const std::string dir = OV_FIXTURES_DIR "/";
    const std::string doc = read_file(dir + name + ".xml");
    // read_file() gives an empty string for a missing file, which would otherwise pass against an
    // equally missing golden.
    ASSERT_FALSE(doc.empty());
    const std::string got = block_lines(parse_transcript(doc));
    // With the variable set the golden is rewritten before it is read back, so the check then
    // passes by itself. The temporary stream closes at the end of this statement, which puts the
    // bytes in the file in time.
    if (std::getenv("OV_UPDATE_GOLDEN") != nullptr) std::ofstream(dir + name + ".blocks.jsonl", std::ios::binary) << got;
    EXPECT_EQ(got, read_file(dir + name + ".blocks.jsonl"));
  }
}

// A fixture cut at any byte gives the first blocks of the whole one and nothing else: a cue that
// is cut short must give no block rather than a partial one.
TEST(ParseTranscript, EveryCutGivesAPrefix) {
  for (const char* name : {"captions", "odd_forms", "malformed"}) {
    SCOPED_TRACE(name);
    const std::string doc = read_file(std::string(OV_FIXTURES_DIR "/") + name + ".xml");
    const auto whole = parse_transcript(doc);
    for (std::size_t cut = 0; cut <= doc.size(); ++cut) {
      const auto part = parse_transcript(std::string_view(doc).substr(0, cut));
      // Checked before the loop so that whole[i] stays in range.
      ASSERT_LE(part.size(), whole.size()) << cut;
      for (std::size_t i = 0; i < part.size(); ++i) {
        ASSERT_EQ(part[i].text, whole[i].text) << cut;
        ASSERT_EQ(part[i].locator, whole[i].locator) << cut;
      }
    }
  }
}

TEST(ParseTranscript, TimesAndText) {
  // The end is summed from the full values and then cut to tenths: 3.99 + 2.02 = 6.01 gives 6.0,
  // where adding the cut times 3.9 and 2.0 would give 5.9. With no dur the end equals the start.
  // &amp;amp; is decoded twice, giving &, and the cue with only blanks in and around its b element
  // makes no block, so three remain of four.
  const auto blocks = parse_transcript(
      R"(<transcript><text start="3.99" dur="2.02">a</text><text start="12.37">b &amp;amp; c</text>)"
      R"(<text start="1">  <b>  </b> </text><text start="-0.05" dur="0.01">neg</text></transcript>)");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(json::to_text(json::Value(blocks[0].locator)), R"({"start":3.9,"end":6.0})");
  EXPECT_EQ(blocks[1].text, "b & c");
  EXPECT_EQ(json::to_text(json::Value(blocks[1].locator)), R"({"start":12.3,"end":12.3})");
  EXPECT_EQ(json::to_text(json::Value(blocks[2].locator)), R"({"start":-0.0,"end":-0.0})");
  EXPECT_TRUE(blocks[0].heading.empty());
  // An unknown reference holding bytes that are not UTF-8 is kept as text.
  const auto odd = parse_transcript("<text start=\"1\">a &x\xff; b</text>");
  ASSERT_EQ(odd.size(), 1u);
  // The byte ff is replaced by U+FFFD, whose UTF-8 form is ef bf bd.
  EXPECT_EQ(odd[0].text, "a &x\xef\xbf\xbd; b");
  EXPECT_TRUE(parse_transcript("").empty());
  EXPECT_TRUE(parse_transcript("not xml at all").empty());
}

// The start tag's end and its attributes, however the tag is spaced and
// quoted: a ">" inside a quoted value does not end the tag.
TEST(ParseTranscript, StartTagForms) {
  // Where two readings are possible the row fixes one: of repeated attributes the first counts, so
  // start 1 and dur 2 end at 3.0; an empty element makes no cue; texts is a different element; and
  // a quote left open drops its own cue but keeps the one before.
  const struct {
    std::string_view name;
    std::string_view doc;
    std::string_view lines;  // text and locator of each block, one per line
  } cases[] = {
      {"> in a double-quoted value", R"(<text title="a>b" start="2" dur="1">x</text>)",
       R"({"text":"x","locator":{"start":2.0,"end":3.0}})"},
      {"> in a single-quoted value", R"(<text a='>' start="6">v</text>)",
       R"({"text":"v","locator":{"start":6.0,"end":6.0}})"},
      {"tab, line feed and carriage return between attributes", "<text\tstart=\"3\"\ndur=\"1\"\r>y</text>",
       R"({"text":"y","locator":{"start":3.0,"end":4.0}})"},
      {"spaces around =", R"(<text start = "4" dur= '2'>z</text>)",
       R"({"text":"z","locator":{"start":4.0,"end":6.0}})"},
      {"no space between attributes", R"(<text start="5"dur="1.5">w</text>)",
       R"({"text":"w","locator":{"start":5.0,"end":6.5}})"},
      {"slash in a value", R"(<text note="a/b" start="1">u</text>)",
       R"({"text":"u","locator":{"start":1.0,"end":1.0}})"},
      {"empty elements are no cues", R"(<text start="7" /><text/><text start="8">t</text>)",
       R"({"text":"t","locator":{"start":8.0,"end":8.0}})"},
      {"unclosed quote ends the document", R"(<text start="1">a</text><text title="open>b</text>)",
       R"({"text":"a","locator":{"start":1.0,"end":1.0}})"},
      {"a repeated attribute: the first counts", R"(<text start="1" start="9" dur="2" dur='5'>r</text>)",
       R"({"text":"r","locator":{"start":1.0,"end":3.0}})"},
      {"tab after the name, space before >", "<text\tstart='2' >s</text>",
       R"({"text":"s","locator":{"start":2.0,"end":2.0}})"},
      {"a name that only begins with text", R"(<texts start="1">no</texts><text start="3">q</text>)",
       R"({"text":"q","locator":{"start":3.0,"end":3.0}})"},
      {"slash in an attribute name", R"(<text a/b="1" start="2">p</text>)",
       R"({"text":"p","locator":{"start":2.0,"end":2.0}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row leaves exactly one block, and block_lines() ends each block with a line feed, so
    // one is added to the expected line.
    EXPECT_EQ(block_lines(parse_transcript(c.doc)), std::string(c.lines) + "\n");
  }
}

// Each cue's times stand on their own, whether or not it starts where the
// one before ended: 0.0 and -0.0 keep their own texts next to each other
// (-0.0 plus no duration ends at 0.0).
TEST(ParseTranscript, TimesOfCuesInARow) {
  // Later cues may start earlier, as 0 after 7 does, and the blocks stay in document order. -0.01
  // cut towards zero at one decimal is -0.0, for start and end alike.
  const auto blocks = parse_transcript(
      R"(<text start="0" dur="1.5">a</text><text start="1.5" dur="1">b</text><text start="2.5">c</text>)"
      R"(<text start="2.5" dur="0">d</text><text start="7">e</text><text start="0">f</text>)"
      R"(<text start="-0.01">g</text><text start="0">h</text><text start="-0.0">i</text></transcript>)");
  std::vector<std::string> locators;
  // Compared as text, since 0.0 and -0.0 are equal as numbers and a mix-up would go unseen.
  for (const auto& b : blocks) locators.push_back(json::to_text(json::Value(b.locator)));
  EXPECT_EQ(locators, (std::vector<std::string>{
                          R"({"start":0.0,"end":1.5})", R"({"start":1.5,"end":2.5})", R"({"start":2.5,"end":2.5})",
                          R"({"start":2.5,"end":2.5})", R"({"start":7.0,"end":7.0})", R"({"start":0.0,"end":0.0})",
                          R"({"start":-0.0,"end":-0.0})", R"({"start":0.0,"end":0.0})", R"({"start":-0.0,"end":0.0})"}));
}

// A tag ends at the first ">" outside quoted values, whichever quote opens
// them; a quote that never closes ends the document.
TEST(ParseTranscript, TagEndsOutsideQuotes) {
  const struct {
    std::string_view name;
    std::string_view doc;
    std::vector<std::string_view> texts;
  } cases[] = {
      {"> inside double quotes", R"(<text note="a>b" start="1">x</text>)", {"x"}},
      {"> inside single quotes", R"(<text note='a>b' start='1'>x</text>)", {"x"}},
      {"the other quote inside", R"(<text note="it's" start="1">x</text><text note='say "hi"'>y</text>)", {"x", "y"}},
      {"quote before the name's end", R"(<text start="1"dur="2">x</text>)", {"x"}},
      {"unclosed quote", R"(<text start="1">x</text><text note="a>b</text>)", {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blocks = parse_transcript(c.doc);
    // These views point into blocks, which therefore has to outlive them.
    std::vector<std::string_view> texts;
    for (const auto& b : blocks) texts.push_back(b.text);
    EXPECT_EQ(texts, c.texts);
  }
}

// A cue's text, whether it is one plain run up to its end tag or takes the
// general path (references, markup, an end tag of another form).
TEST(ParseTranscript, CueBodies) {
  // A cue counts only once its end tag is complete. A comment inside vanishes without leaving a
  // space, so a and b join as ab. A raw no-break space is trimmed at the ends, but the reference
  // &nbsp; is unknown and stays as text.
  const struct {
    std::string_view name;
    std::string_view body;
    std::vector<std::string_view> texts;
  } cases[] = {
      {"plain", "a b</text>", {"a b"}},
      {"spaces around", "  a b \t</text>", {"a b"}},
      {"line breaks become spaces", "a\nb\n</text>", {"a b"}},
      {"no-break spaces trimmed", "\u00a0a\u00a0</text>", {"a"}},
      {"letters beyond ASCII at the ends", "\xc3\xa9t\xc3\xa9</text>", {"\xc3\xa9t\xc3\xa9"}},
      {"invalid UTF-8", "a\xff</text>", {"a\xef\xbf\xbd"}},
      {"empty", "</text>", {}},
      {"blank", " \n </text>", {}},
      {"end tag with a space", "a</text >", {"a"}},
      {"comment inside", "a<!-- x -->b</text>", {"ab"}},
      {"markup inside", "a <b>bold</b> c</text>", {"a bold c"}},
      {"reference, then a line break", "a &amp;\nb</text>", {"a & b"}},
      {"unknown reference alone", "&nbsp;</text>", {"&nbsp;"}},
      {"no end tag", "a b", {}},
      {"end tag cut short", "a b</tex", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto blocks = parse_transcript("<transcript><text start=\"1\">" + std::string(c.body));
    std::vector<std::string_view> texts;
    for (const auto& b : blocks) texts.push_back(b.text);
    EXPECT_EQ(texts, c.texts);
  }
}

// Plain decimals of every length and point position read as the standard
// parser reads them, in either quote.
TEST(ParseTranscript, PlainDecimalTimes) {
  // A fixed seed gives the same 5000 values in each run, so a failure can be repeated.
  std::mt19937_64 random(5);
  for (int i = 0; i < 5000; ++i) {
    const int digits = 1 + static_cast<int>(random() % 16);
    std::string value;
    for (int d = 0; d < digits; ++d) value.push_back(static_cast<char>('0' + random() % 10));
    // Ranges from 0 to digits; both ends mean no point, so a value like .5 or 12. is left to the
    // table in the next test.
    const int point = static_cast<int>(random() % (digits + 1));  // at `digits`: no point
    if (point > 0 && point < digits) value.insert(static_cast<std::size_t>(point), ".");
    double expected = 0;
    std::from_chars(value.data(), value.data() + value.size(), expected);
    // The same cut towards zero that the times get: 3.99 becomes 39.9, then 39, then 3.9.
    expected = std::trunc(expected * 10) / 10;
    const char quote = i % 2 == 0 ? '"' : '\'';
    const std::string doc = std::string("<text start=") + quote + value + quote + ">x</text>";
    const auto blocks = parse_transcript(doc);
    ASSERT_EQ(blocks.size(), 1u) << doc;
    EXPECT_EQ(json::to_text(blocks[0].locator[0].value()), json::to_text(json::Value(expected))) << doc;
  }
}

TEST(ParseTranscript, TimeForms) {
  // A start that is not wholly a finite number, such as 12a, 1.2.3, inf or the empty value, counts
  // as 0 and the cue is kept, so dur 1 ends at 1.0. A plus sign, leading zeros and exponents are
  // read: 1e1 plus 0.05 is 10.05, cut to 10.0.
  const struct {
    std::string_view start;
    std::string_view dur;
    std::string_view locator;
  } cases[] = {
      {"0.1", "0.2", R"({"start":0.1,"end":0.3})"},  // the sum 0.30000000000000004 cut to tenths
      {"+2.5", "1", R"({"start":2.5,"end":3.5})"},
      {"007.50", "0", R"({"start":7.5,"end":7.5})"},
      {"1e1", "0.05", R"({"start":10.0,"end":10.0})"},
      {"12345678901234.5", "0", R"({"start":12345678901234.5,"end":12345678901234.5})"},
      {"inf", "1", R"({"start":0.0,"end":1.0})"},
      {"1.2.3", "1", R"({"start":0.0,"end":1.0})"},
      {"12a", "1", R"({"start":0.0,"end":1.0})"},
      {"", "1", R"({"start":0.0,"end":1.0})"},
      // Edges of the plain-decimal reading: a point at either end, two
      // points, and more digits than a double holds exactly.
      {"12.", "1", R"({"start":12.0,"end":13.0})"},
      {".5", "1", R"({"start":0.5,"end":1.5})"},
      {"1..5", "1", R"({"start":0.0,"end":1.0})"},
      {"123456789012345.6", "0", R"({"start":123456789012345.6,"end":123456789012345.6})"},
      {"12345678901234567890123", "0", R"({"start":1.2345678901234568e+22,"end":1.2345678901234568e+22})"},
      // Digits followed by something else in the value, or the other quote.
      {"12.5s", "1", R"({"start":0.0,"end":1.0})"},
      {"12'", "1", R"({"start":0.0,"end":1.0})"},
      {"1.5e1", "0", R"({"start":15.0,"end":15.0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start);
    const auto blocks = parse_transcript("<text start=\"" + std::string(c.start) + "\" dur=\"" + std::string(c.dur) +
                                         "\">x</text>");
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(json::to_text(json::Value(blocks[0].locator)), c.locator);
  }
}

}  // namespace
}  // namespace sb_ingest::youtube
