// The extraction program's answer: encoded and read back, and documents read
// through the program giving what extraction in process gives.

#include "sb_ingest/extraction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/async/cancellation.hpp>
#include <platform/json/write.hpp>

#include "sb_ingest/pdf.hpp"
#include "sb_ingest/web.hpp"
#include "testing_support/pdf_fixture.hpp"

namespace {

namespace json = platform::json;
using sb_ingest::extraction::Document;
using sb_ingest::extraction::Result;

// A document as one comparable text.
std::string shown(const Result& result) {
  if (!result) return "error: " + result.error().message();
  std::string out = "title=" + result->title + " meta=" + json::to_text(json::Value(result->meta)) +
                    " skipped=" + std::to_string(result->skipped);
  for (const auto& block : result->blocks) {
    out += "\n[" + block.heading + "] " + json::to_text(json::Value(block.locator)) + " " + block.text;
  }
  return out;
}

TEST(ExtractionAnswer, ReadsBackWhatWasWritten) {
  Document full;
  full.title = "Title \"quoted\" \\ with a tab\t, a line\nbreak, \x01 and caf\xC3\xA9";
  full.meta.insert_or_assign("pages", 3);
  full.meta.insert_or_assign("author", "A. Writer");
  full.skipped = 2;
  for (int i = 0; i < 3; ++i) {
    sb_domain::model::Block block;
    block.text = "Paragraph " + std::to_string(i) + " \xE2\x80\x93 [1](#note) \"q\"";
    block.heading = i == 0 ? "" : "Part > Section";
    block.locator.insert_or_assign("page", i + 1);
    block.locator.insert_or_assign("section", i == 2 ? json::Value(nullptr) : json::Value("S"));
    full.blocks.push_back(std::move(block));
  }
  const std::vector<Result> cases = {
      Result(full),
      Result(Document{}),
      Result(tl::unexpected(sb_ingest::IngestError::failed("this PDF could not be read (\"bad\" xref)"))),
  };
  for (const Result& c : cases) {
    const std::string text = sb_ingest::extraction::encode(c);
    ASSERT_TRUE(json::parse(text)) << text;
    const auto back = sb_ingest::extraction::decode(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(shown(*back), shown(c));
  }

  // Invalid UTF-8 is written as U+FFFD, as a JSON string value holds it.
  Document odd;
  odd.title = "a\xFF" "b";
  const auto back = sb_ingest::extraction::decode(sb_ingest::extraction::encode(Result(odd)));
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->title, "a\xEF\xBF\xBD" "b");

  for (const char* bad : {"", "[]", "{\"error\":1}", "{\"title\":\"t\"}", "{\"blocks\":[1]}"}) {
    EXPECT_FALSE(sb_ingest::extraction::decode(bad)) << bad;
  }
}

TEST(ExtractionChild, GivesWhatExtractionInProcessGives) {
  sb_ingest::extraction::ChildOptions options;
  options.program = OV_EXTRACT_PROGRAM;
  options.env = {{"ASAN_OPTIONS", "hard_rss_limit_mb=2048"}};
  const auto token = platform::async::CancellationToken::none();

  // A page of several MiB, so the program reads its input in more than one block.
  std::string html = "<html><head><title>Long</title></head><body><article>";
  for (int i = 0; html.size() < (std::size_t{3} << 20); ++i) {
    html += "<h2>Part " + std::to_string(i) + "</h2><p>Paragraph " + std::to_string(i) +
            " of the page, with commas, words and caf\xC3\xA9 enough to read as text.</p>";
  }
  html += "</article></body></html>";
  auto web_child = sb_ingest::extraction::run_child(options, sb_ingest::extraction::Format::kWeb, html,
                                                    "https://e.org/", token);
  ASSERT_TRUE(web_child) << web_child.error().message();
  EXPECT_EQ(shown(web_child), shown(sb_ingest::web::extract(html, "https://e.org/")));

  namespace fixture = testing_support::pdf_fixture;
  std::vector<fixture::Page> pages;
  for (int p = 0; p < 3; ++p) {
    pages.push_back(fixture::lines({"Heading of page " + std::to_string(p), "", "A line of text that goes on,",
                                    "and one more line ends it."},
                                   11, 72, 72, 17));
  }
  pages.push_back(fixture::Page{{}, true});  // an image-only page is skipped
  const std::string pdf = fixture::make(pages);
  auto pdf_child = sb_ingest::extraction::run_child(options, sb_ingest::extraction::Format::kPdf, pdf, "fallback",
                                                    token);
  ASSERT_TRUE(pdf_child) << pdf_child.error().message();
  EXPECT_EQ(shown(pdf_child), shown(sb_ingest::pdf::extract(pdf, "fallback")));
  EXPECT_EQ(pdf_child->skipped, 1u);

  auto junk = sb_ingest::extraction::run_child(options, sb_ingest::extraction::Format::kPdf, "not a pdf", "x", token);
  EXPECT_EQ(shown(junk), shown(sb_ingest::pdf::extract("not a pdf", "x")));
}

}  // namespace
