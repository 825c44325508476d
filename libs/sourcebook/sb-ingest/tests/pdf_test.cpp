// PDF extraction on PDFs drawn with cairo, and its pure pieces.

#include "sb_ingest/pdf.hpp"

#include <gtest/gtest.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <platform/text/utf8.hpp>

#include "testing_support/pdf_fixture.hpp"

namespace {

namespace fixture = testing_support::pdf_fixture;
using sb_ingest::pdf::Sizes;

// Glyphs whose text cairo cannot write: a character outside the BMP, one
// glyph for two characters, a combining mark, U+0000, lone surrogates, a
// non-character, white space inside a word.
std::string mapped_characters() {
  const std::vector<fixture::Mapping> map = {{'0', "0000"},     {'1', "D800"}, {'2', "D83DDE00"},
                                             {'3', "00660069"}, {'4', "DC00"}, {'5', "0301"},
                                             {'6', "FFFE"},     {'7', "0009"}, {'8', "00A0"}};
  return fixture::mapped({{72, 100, 24, "Wide2face Big0word", 0},
                          {72, 130, 24, "Lig3ature e5 Sur1rogate", 0},
                          {72, 200, 12, "Low4er 7 77 A8B Non6char", 0},
                          {72, 230, 12, "0lead 1lead 2lead", 0}},
                         map);
}

std::vector<std::string> texts(const sb_ingest::pdf::Pdf& pdf) {
  std::vector<std::string> out;
  for (const auto& block : pdf.blocks) out.push_back(block.text);
  return out;
}

TEST(PdfPure, DecodesStringsAndRecognisesPlaceholders) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> strings = {
      {"Plain", "Plain"},
      {std::string("\xFE\xFF\x00H\x00i", 6), "Hi"},
      {std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), "\xF0\x9F\x98\x80"},  // a surrogate pair
      {std::string("\xFE\xFF\xD8\x3D\x00X", 6), "\xEF\xBF\xBDX"},        // an unpaired one
      {std::string("\xFE\xFF\x00H\x00", 5), "H"},                      // odd last byte ignored
      {std::string("\x00H\x00i", 4), std::string("\x00H\x00i", 4)},     // no marker: byte by byte
      {"Caf\xE9", "Caf\xC3\xA9"},
      {std::string("\xFF\xFE", 2), "\xC3\xBF\xC3\xBE"},
  };
  for (const auto& c : strings) EXPECT_EQ(sb_ingest::pdf::decode_pdf_string(c.bytes), c.text) << c.text;

  const std::vector<std::pair<std::string, bool>> titles = {
      {"", true}, {"   ", true}, {"Untitled", true}, {"TITLE", true}, {"report.PDF", true}, {"notes.docx", true},
      {"Microsoft Word - draft", true}, {"A.b", false}, {"Real title", false}, {"On .tex files today", false},
  };
  for (const auto& [title, expected] : titles) EXPECT_EQ(sb_ingest::pdf::placeholder(title), expected) << title;
}

TEST(PdfPure, ParagraphsJoinLowerCaseHyphensOnly) {
  struct Case {
    std::string text;
    std::vector<std::string> paragraphs;
  };
  const std::vector<Case> cases = {
      {"exam-\nple text", {"example text"}},
      {"Jean-\nPaul came", {"Jean- Paul came"}},
      {"page 12-\n13", {"page 12- 13"}},
      {"bl\xC3\xA5-\n\xC3\xA6r", {"bl\xC3\xA5\xC3\xA6r"}},
      {"one\n two \nthree\n\n four\nfive", {"one two three", "four five"}},
      {"\n \n\n", {}},
      // Texts without a hyphen at a line end are read in place, the others from a joined copy.
      {"a - dash -here\nand -\n", {"a - dash -here and -"}},
      {"ends with-", {"ends with-"}},
      {"x\n-\ny", {"x y"}},
      {"-\n-\nz", {"- z"}},
      {"two-\n\nparagraphs", {"two-", "paragraphs"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(sb_ingest::pdf::paragraphs(c.text), c.paragraphs) << c.text;
  EXPECT_TRUE(sb_ingest::pdf::paragraphs(std::string_view()).empty());
}

TEST(PdfPure, SizesRoundJoinAndPickTheLargestText) {
  Sizes sizes;
  auto put = [&sizes](double size, const std::string& word, double x) {
    sizes.start_word();
    for (char c : word) {
      sizes.character(1, 0, 0, 1, x, 0, 0.5, size, std::string(1, c));
      x += 0.5 * size;
    }
    return x;
  };
  double x = put(24.0, "Big", 0);
  x = put(22.2, "Near", x + 10);
  x = put(22.0, "Less", x + 10);
  x = put(11.96, "small", x + 10);
  put(12.04, "same", x + 10);
  sizes.character(0, 1, -1, 0, 0, 0, 0.5, 40, "R");  // rotated: ignored
  ASSERT_EQ(sizes.runs().size(), 4U);
  EXPECT_EQ(sizes.runs()[3].size, 12.0);
  EXPECT_EQ(sizes.runs()[3].text, "small same");
  EXPECT_EQ(sizes.title(), "Big Near");

  Sizes cap;
  cap.character(1, 0, 0, 1, 0, 0, 0.6, 48, "O");
  cap.character(1, 0, 0, 1, 40, 0, 0.5, 12, "nce upon a time");
  EXPECT_EQ(cap.title(), std::nullopt);  // a drop cap is no title
  Sizes half;
  half.character(1, 0, 0, 1, 0, 0, 0.5, 0.25, "x");  // 2.5 rounds up, away from zero
  EXPECT_EQ(half.runs()[0].size, 0.3);
}

TEST(PdfExtract, TitlesFromInfoOrTheLargestTextOfPageOne) {
  const fixture::Page first{{{72, 100, 24.0, "Large Title", 0},
                             {72, 130, 22.2, "Second Part", 0},
                             {72, 160, 22.0, "Not Title", 0},
                             {300, 700, 40, "Rotated", 90},
                             {72, 200, 12, "Body text of the first page.", 0}}};
  struct Case {
    std::string name;
    std::string pdf;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"sizes", fixture::make({first}), "Large Title Second Part"},
      {"placeholder info", fixture::make({first}, {"Microsoft Word - x", std::nullopt}), "Large Title Second Part"},
      {"utf-16 info", fixture::make({first}, {"\xC3\x86r\xC3\xB8 \xE2\x80\x94 t\xC3\xAFtle", std::nullopt}),
       "\xC3\x86r\xC3\xB8 \xE2\x80\x94 t\xC3\xAFtle"},
      {"latin-1 info", fixture::patch(fixture::make({first}, {"Cafe Noel", std::nullopt}), "(Cafe Noel)",
                                      "(Caf\xE9 No\xEBl)"),
       "Caf\xC3\xA9 No\xC3\xABl"},
      {"drop cap", fixture::make({{{{72, 100, 48, "O", 0}, {110, 100, 12, "nce upon a time.", 0}}}}), "fallback"},
      // Page 1's characters one by one: one outside the BMP, two from one glyph, a combining mark.
      {"mapped characters", mapped_characters(),
       "Wide\xF0\x9F\x98\x80" "face Big word Ligfiature e\xCC\x81 Sur\xEF\xBF\xBDrogate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pdf = sb_ingest::pdf::extract(c.pdf, "fallback");
    ASSERT_TRUE(pdf) << pdf.error().message();
    EXPECT_EQ(pdf->title, c.title);
  }
}

TEST(PdfExtract, ParagraphsPagesColumnsAndMeta) {
  fixture::Page columns;
  for (int i = 0; i < 3; ++i) {
    columns.texts.push_back({72, 100.0 + 14 * i, 11, "Left column line " + std::to_string(i), 0});
    columns.texts.push_back({330, 100.0 + 14 * i, 11, "Right column line " + std::to_string(i), 0});
  }
  const auto hyphens = fixture::lines({"A word split as exam-", "ple and a name Jean-", "Paul in it."});
  fixture::Page two = fixture::lines({"First paragraph line one", "and line two."});
  for (auto& t : fixture::lines({"Second paragraph here."}, 12, 72, 180).texts) two.texts.push_back(t);
  const std::string bytes = fixture::make({hyphens, fixture::Page{{}, true}, two, columns}, {std::nullopt, " Ann B "});
  auto pdf = sb_ingest::pdf::extract(bytes, "fallback");
  ASSERT_TRUE(pdf) << pdf.error().message();
  const std::vector<std::string> expected = {"A word split as example and a name Jean- Paul in it.",
                                             "First paragraph line one and line two.",
                                             "Second paragraph here.",
                                             "Left column line 0 Left column line 1 Left column line 2",
                                             "Right column line 0 Right column line 1 Right column line 2"};
  EXPECT_EQ(texts(*pdf), expected);
  std::vector<std::int64_t> pages;
  for (const auto& block : pdf->blocks) {
    EXPECT_TRUE(block.heading.empty());
    pages.push_back(*block.locator.find("page")->as_i64());
  }
  EXPECT_EQ(pages, (std::vector<std::int64_t>{1, 3, 3, 4, 4}));
  EXPECT_EQ(pdf->skipped, 1U);  // the image page
  ASSERT_EQ(pdf->meta.size(), 2U);
  EXPECT_EQ(pdf->meta[0].key(), "pages");
  EXPECT_EQ(pdf->meta[0].value(), platform::json::Value(4));
  EXPECT_EQ(pdf->meta[1].value(), platform::json::Value("Ann B"));
}

// Each page's text is poppler-cpp's word list of it, each word through
// poppler's own conversion, in order.
TEST(PdfExtract, WordsOutsideAsciiConvertAsPopplersOwnText) {
  const std::vector<std::string> lines = {
      "Caf\xC3\xA9 na\xC3\xAFve \xC3\x86\xC3\xB8 end",                          // two-byte UTF-8
      "\xCE\xA9\xCE\xBC\xCE\xAD\xCE\xB3\xCE\xB1 and \xE6\x97\xA5\xE6\x9C\xAC",  // Greek, CJK
      "wide \xF0\x9F\x98\x80 smile",                                         // a surrogate pair in UTF-16
      "plain ascii words",
  };
  struct Case {
    std::string name;
    std::string pdf;
    std::string expected;  // part of every page's text
  };
  const std::vector<Case> cases = {
      {"drawn by cairo", fixture::make({fixture::lines(lines), fixture::lines(lines)}), "Caf\xC3\xA9"},
      {"mapped characters", mapped_characters(), "Ligfiature e\xCC\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pdf = sb_ingest::pdf::extract(c.pdf, "fallback");
    ASSERT_TRUE(pdf) << pdf.error().message();

    std::unique_ptr<poppler::document> document(
        poppler::document::load_from_raw_data(c.pdf.data(), static_cast<int>(c.pdf.size())));
    ASSERT_TRUE(document);
    for (int index = 0; index < document->pages(); ++index) {
      SCOPED_TRACE(index);
      std::unique_ptr<poppler::page> page(document->create_page(index));
      ASSERT_TRUE(page);
      std::string words;
      for (const auto& box : page->text_list()) {
        const poppler::byte_array utf8 = box.text().to_utf8();
        const std::string word(utf8.begin(), utf8.end());
        if (word.find_first_not_of(" \t\n\r\f\v") == std::string::npos) continue;
        if (!words.empty()) words.push_back(' ');
        words += word;
      }
      std::string ours;
      for (const auto& block : pdf->blocks) {
        if (*block.locator.find("page")->as_i64() != index + 1) continue;
        if (!ours.empty()) ours.push_back(' ');
        ours += block.text;
      }
      EXPECT_EQ(ours, words);
      EXPECT_NE(ours.find(c.expected), std::string::npos) << ours;
    }
  }
}

// A word's text is kept as far as poppler-cpp's conversion to UTF-16 went:
// every character as poppler's UTF-8 map writes it, then U+0000, lone
// surrogates, cut sequences and stray bytes, where it stopped.
TEST(PdfPure, WordTextEndsWherePopplerCppsConversionStopped) {
  // As the word list called it: from the C string, so a NUL ends it.
  auto converted = [](const std::string& bytes) {
    const poppler::byte_array utf8 = poppler::ustring::from_utf8(bytes.c_str()).to_utf8();
    return std::string(utf8.begin(), utf8.end());
  };
  std::string every;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c < 0xD800 || c > 0xDFFF) platform::text::append_utf8(every, c);
  }
  EXPECT_EQ(sb_ingest::pdf::convertible_prefix(every), every);
  EXPECT_EQ(converted(every), every);

  std::vector<std::string> stops = {
      std::string("ab\0cd", 5), "ab\xC3", "ab\xE2\x82", "ab\xF0\x9F\x98", "ab\xC0\xAF" "cd", "ab\xE0\x80\xAF" "cd",
      "ab\xF4\x90\x80\x80" "cd", "ab\xC3\xA9\xC3x",
  };
  for (unsigned surrogate = 0xD800; surrogate <= 0xDFFF; ++surrogate) {
    stops.push_back(std::string("ab\xED") + static_cast<char>(0x80 | ((surrogate >> 6) & 0x3F)) +
                    static_cast<char>(0x80 | (surrogate & 0x3F)) + "cd");
  }
  for (unsigned byte = 0x80; byte <= 0xFF; ++byte) stops.push_back("ab" + std::string(1, static_cast<char>(byte)) + "cd");
  for (const auto& bytes : stops) {
    const std::string kept(sb_ingest::pdf::convertible_prefix(bytes));
    EXPECT_EQ(kept, converted(bytes)) << testing::PrintToString(bytes);
    EXPECT_TRUE(kept.starts_with("ab")) << testing::PrintToString(bytes);
  }
}

TEST(PdfExtract, DamagedInputFailsWithItsText) {
  auto images = sb_ingest::pdf::extract(fixture::make({fixture::Page{{}, true}}), "x");
  ASSERT_FALSE(images);
  EXPECT_EQ(images.error().text, sb_ingest::pdf::kNoText);
  auto junk = sb_ingest::pdf::extract("hello", "x");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().text.starts_with("this PDF could not be read (")) << junk.error().text;

  const std::string good = fixture::make({fixture::lines({"Some text to damage."})});
  for (std::size_t cut = 0; cut < good.size(); cut += good.size() / 23 + 1) {
    auto result = sb_ingest::pdf::extract(good.substr(0, cut), "x");
    if (!result) {
      EXPECT_FALSE(result.error().text.empty());
    }
  }
  for (std::size_t at = 0; at < good.size(); at += good.size() / 31 + 1) {
    std::string flipped = good;
    flipped[at] = static_cast<char>(flipped[at] ^ 0x5A);
    auto result = sb_ingest::pdf::extract(flipped, "x");
    if (!result) {
      EXPECT_FALSE(result.error().text.empty());
    }
  }
}

// A user password locks the document: a clear refusal, not a crash. A
// document with only an owner password opens without one and reads.
TEST(PdfExtract, PasswordsLockOnlyWhenTheUserNeedsOne) {
  const auto read = [](const char* name) {
    std::ifstream in(std::string(OV_FIXTURES_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto locked = sb_ingest::pdf::extract(read("user_password.pdf"), "x");
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().text, "this PDF could not be read (it is protected by a password)");
  auto open = sb_ingest::pdf::extract(read("owner_password.pdf"), "x");
  ASSERT_TRUE(open) << open.error().message();
  EXPECT_EQ(texts(*open), std::vector<std::string>{"Text behind a password."});
}

}  // namespace
