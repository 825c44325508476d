// Web page extraction: HTML in, blocks out, one case per rule; and deep nests
// through the extraction program under a short CPU limit.

#include "sb_ingest/web.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <platform/async/cancellation.hpp>

namespace {

using sb_ingest::web::extract;

struct Out {
  std::string text;
  std::string heading;
  std::string section;
  std::int64_t para;
  friend bool operator==(const Out&, const Out&) = default;
};
std::ostream& operator<<(std::ostream& os, const Out& o) {
  return os << "{" << o.text << " | " << o.heading << " | " << o.section << " | " << o.para << "}";
}

// Both finds are dereferenced at once: a block has to carry a section that is a string and a para
// that is an integer.
std::vector<Out> outs(const sb_ingest::web::Page& page) {
  std::vector<Out> out;
  for (const auto& b : page.blocks) {
    out.push_back({b.text, b.heading, *b.locator.find("section")->if_string(), *b.locator.find("para")->as_i64()});
  }
  return out;
}

// Wraps the article in a nav and a footer, which extraction has to drop; they are also the two
// parts that the skipped count below relies on.
std::string page(const std::string& head, const std::string& article) {
  return "<html><head>" + head + "</head><body><nav><a href='/'>Home</a> <a href='/x'>Menu</a></nav><article>" +
         article + "</article><footer>Copyright, all rights</footer></body></html>";
}

const std::string kLong = "This sentence is long enough to count as readable text, with commas, too.";

TEST(WebExtract, Goldens) {
  struct Case {
    std::string name;
    std::string html;
    std::string title;
    std::vector<Out> blocks;
  };
  // A heading replaces those of its own level and deeper: after A > B, the h2 C leaves A > C, and
  // the h1 D leaves only D. The title stands in as heading for blocks before the first one, but
  // their section stays empty. In the bracket case the link target ends at the first ")", so the
  // second one is left behind the label, as in "Ab)".
  const std::vector<Case> cases = {
      {"headings pop every level at or below their own",
       page("<title>Page</title>", "<h1>A</h1><p>" + kLong + "</p><h2>B</h2><p>b " + kLong + "</p><h2>C</h2><p>c " +
                                       kLong + "</p><h1>D</h1><p>d " + kLong + "</p>"),
       "Page",
       {{kLong, "A", "A", 1}, {"b " + kLong, "A > B", "A > B", 2}, {"c " + kLong, "A > C", "A > C", 3},
        {"d " + kLong, "D", "D", 4}}},
      {"before a heading the title labels blocks; bold heading marks trimmed",
       page("<meta property='og:title' content=' OG title '><title>Other</title>",
            "<p>" + kLong + "</p><h2><b>Bold</b></h2><p>x " + kLong + "</p>"),
       "OG title",
       {{kLong, "OG title", "", 1}, {"x " + kLong, "Bold", "Bold", 2}}},
      {"citations go, other links keep their label, inline tags their text",
       page("<title>T</title>", "<p>" + kLong + "<sup>[12]</sup> and <a href='#cite_note-3'>3</a>" +
                                    "<sup>[note 4]</sup> and <a href='/wiki/Other'>[5]</a> and " +
                                    "<span class='x'>spanned</span> <abbr title='t'>ABBR</abbr>.</p>"),
       "T",
       {{kLong + " and  and [5] and spanned ABBR.", "T", "", 1}}},
      {"a link target with a bracket loses only its first part",
       page("<title>T</title>", "<p>" + kLong + " <a href='/wiki/A_(b)'>Ab</a> end.</p>"),
       "T",
       {{kLong + " Ab) end.", "T", "", 1}}},
      {"an empty title falls back to the URL for the page only",
       page("", "<p>" + kLong + "</p>"),
       "https://example.org/a",
       {{kLong, "", "", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The URL serves as title only when the page has none; the last row shows that it does not
    // reach the block's heading.
    auto result = extract(c.html, "https://example.org/a");
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->title, c.title);
    EXPECT_EQ(outs(*result), c.blocks);
    EXPECT_GE(result->skipped, 2U);  // the nav and the footer
  }
}

TEST(WebExtract, MarkdownFunctions) {
  // Only a complete link with its label on one line is undone: the label with a line break, the
  // bare [e] and the unclosed (g stay as they are.
  EXPECT_EQ(sb_ingest::web::strip_links("[a\nb](x) [c](d) [e] [f](g"), "[a\nb](x) c [e] [f](g");
  EXPECT_EQ(sb_ingest::web::strip_links("[[x]](y)"), "[x]");
  // The marks [7] and [ 2 ] go together with their sup tag or link, while small loses only its
  // tags: a, then b and a space, then c and d give "ab cd".
  EXPECT_EQ(sb_ingest::web::clean_markdown("a<SUP> [7] </SUP>b [ 2 ](#n)c<small x>d</small>"), "ab cd");
  // Seven hashes, or a hash without a space, make plain text. Heading lines give no block, so
  // "only" shows up just as the heading of the text after it, and the closing "# *" adds nothing.
  auto blocks = sb_ingest::web::blocks_from_markdown("####### seven\n\n#nospace\n\n## only\n\ntext\r\n\n# *", "T");
  ASSERT_EQ(blocks.size(), 3U);
  EXPECT_EQ(blocks[0].text, "####### seven");
  EXPECT_EQ(blocks[1].text, "#nospace");
  EXPECT_EQ(blocks[2].text, "text");
  EXPECT_EQ(blocks[2].heading, "only");
}

TEST(WebExtract, MetaAndPagesWithoutText) {
  // The author tag holds only spaces, so the byline in the article has to fill in.
  auto full = extract(page("<title>T</title><meta name='author' content='  '><meta property='og:site_name' "
                           "content='Site'><meta property='article:published_time' content='2024-01-02'>",
                           "<p class='byline'>By Someone</p><p>" + kLong + "</p>"),
                      "https://e.org/");
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->meta.size(), 3U);
  EXPECT_EQ(full->meta[0].key(), "author");
  EXPECT_EQ(full->meta[0].value(), platform::json::Value("By Someone"));
  EXPECT_EQ(full->meta[1].value(), platform::json::Value("Site"));
  EXPECT_EQ(full->meta[2].value(), platform::json::Value("2024-01-02"));

  for (const std::string& html : {std::string("<html><body><script>var a = 'x, y, z, long enough text';</script>"
                                             "<nav>Only a navigation bar, long enough, really.</nav></body></html>"),
                                 std::string("<p>short</p>"), std::string()}) {
    auto none = extract(html, "https://e.org/");
    ASSERT_FALSE(none) << html;
    EXPECT_EQ(none.error().text, sb_ingest::web::kNoText);
  }
}

TEST(WebExtractChild, DeepNestsFailThroughTheProgram) {
  sb_ingest::extraction::ChildOptions options;
  options.program = OV_EXTRACT_PROGRAM;
  // Deep nests can take very long or very much memory, so the child gets 2 seconds of CPU time
  // and, in an AddressSanitizer build, a cap of 2048 MB; other builds ignore that variable.
  options.cpu_limit = std::chrono::seconds(2);
  options.env = {{"ASAN_OPTIONS", "hard_rss_limit_mb=2048"}};
  sb_ingest::extraction::Extractor extractor(options);
  for (const std::string_view tag : {"div", "b"}) {
    SCOPED_TRACE(tag);
    std::string html;
    // No tag is closed, so the nesting is 100,000 deep; one block tag and one inline tag are
    // tried.
    for (int i = 0; i < 100'000; ++i) html.append("<").append(tag).append(">");
    html += "text";
    auto result = extractor.run(sb_ingest::extraction::Format::kWeb, html, "https://e.org/",
                                platform::async::CancellationToken::none());
    ASSERT_FALSE(result);
    // Which limit is hit first can depend on the machine and the build, so any of the three is
    // accepted; a result or another error is not.
    EXPECT_TRUE(result.error().text == sb_ingest::extraction::failure::kTooLongWeb ||
                result.error().text == sb_ingest::extraction::failure::kNoMemoryWeb ||
                result.error().text == sb_ingest::extraction::failure::kStopped)
        << result.error().text;
  }
  // A good page reads the same through the program as in process.
  const std::string good = page("<title>T</title>", "<p>" + kLong + "</p>");
  auto child = extractor.run(sb_ingest::extraction::Format::kWeb, good, "https://e.org/",
                             platform::async::CancellationToken::none());
  ASSERT_TRUE(child) << child.error().message();
  auto local = extract(good, "https://e.org/");
  ASSERT_TRUE(local);
  EXPECT_EQ(outs(*child), outs(*local));
  EXPECT_EQ(child->title, local->title);
}

}  // namespace
