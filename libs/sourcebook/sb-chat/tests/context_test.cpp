/*
 * Tests how a context numbers and renders passages, finds shelves by name, renders pages and picks
 * the top pages. Most cases build small books through the `Books` helper, and whole pages are
 * compared with golden files. Numbering is state kept in the Context, given out in the order
 * passages are first asked for, so the order of statements within a test is part of what it
 * checks.
 */
#include "sb_chat/context.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "books.hpp"

namespace sb_chat_test {
namespace {

using sb_chat::context::Context;
using sb_chat::context::index_line;
using sb_chat::context::render_page;
using sb_chat::context::ShelfHit;

// Chunk ":1" is asked for first and so becomes 1, while ":0" becomes 2: numbers follow first use,
// not the position in the source.
TEST(Passages, NumbersEachChunkOnceAndOnlyWhenItsSourceLoads) {
  Books books;
  auto growth = books.add("growth", "Growth");
  auto src = books.source(growth, model::Kind::kWeb, "Pricing guide", {"Plans start at ten euros.", "Annual plans save."});
  Context cx({growth.shelf});

  EXPECT_EQ(cx.passages.number(src.id + ":1"), 1u);
  EXPECT_EQ(cx.passages.number(src.id + ":1"), 1u);
  auto chunk = growth.store->chunk(src.id + ":1").value().value();
  // Adding a chunk that `number` has already met returns its number and does not make a second
  // entry.
  EXPECT_EQ(cx.passages.add(chunk, src, 0), 1u);
  EXPECT_EQ(cx.passages.number(src.id + ":0"), 2u);
  EXPECT_EQ(cx.passages.count(), 2u);

  // An unknown id must not use up a number, which the count further down confirms.
  EXPECT_EQ(cx.passages.number("src_unknown:0"), std::nullopt);
  // A chunk whose source row is gone numbers nothing, and the miss is cached.
  auto orphan = books.source(growth, model::Kind::kWeb, "Gone", {"orphan words"});
  sb_store::sqlite::SqliteStorage& store = *growth.store;
  ASSERT_TRUE(store.delete_source(orphan.id));
  EXPECT_EQ(cx.passages.number(orphan.id + ":0"), std::nullopt);
  EXPECT_EQ(cx.passages.count(), 2u);

  // Number 9 is beyond the two entries and is left out without an error or a gap in the text.
  EXPECT_EQ(cx.passages.render({2, 9}), "[2] Pricing guide (web, Plans)\nPlans start at ten euros.");
  EXPECT_EQ(cx.passages.render({}), "");
  EXPECT_EQ(cx.passages.render({1, 1}),
            "[1] Pricing guide (web, Plans)\nAnnual plans save.\n\n[1] Pricing guide (web, Plans)\nAnnual plans save.");

  // Numbers start at 1, so with two entries both 0 and 3 lie just outside the range.
  EXPECT_EQ(cx.passages.citation(0), std::nullopt);
  EXPECT_EQ(cx.passages.citation(3), std::nullopt);
  auto cited = cx.passages.citation(2);
  ASSERT_TRUE(cited);
  EXPECT_EQ(cited->n, 2);
  EXPECT_EQ(cited->chunk_id, src.id + ":0");
  EXPECT_EQ(cited->book_id, "growth");
  EXPECT_EQ(cited->book_name, "Growth");
  cx.passages.list[0].shelf = 7;  // an index that names no shelf
  EXPECT_EQ(cx.passages.citation(1), std::nullopt);
}

// The first shelf does not have the chunk, so the lookup goes on to the second and the entry
// records index 1. With two shelves the heading also names the book, which the single-shelf
// headings in the test above do not.
TEST(Passages, NameTheBookOnlyWithSeveralShelvesAndTryShelvesInOrder) {
  Books books;
  auto a = books.add("a", "Alpha");
  auto b = books.add("b", "Growth");
  auto src = books.source(b, model::Kind::kWeb, "Pricing guide", {"Plans start at ten euros."});
  Context cx({a.shelf, b.shelf});
  ASSERT_EQ(cx.passages.number(src.id + ":0"), 1u);
  EXPECT_EQ(cx.passages.at(1).shelf, 1u);
  EXPECT_EQ(cx.passages.render({1}),
            "[1] Pricing guide (web, Plans, in \u201cGrowth\u201d)\nPlans start at ten euros.");
}

// A topic is the plain case and gets no label, while other kinds show theirs in brackets. An
// unknown kind falls back to its own name in lower case.
TEST(IndexLine, KindLabelAndSummary) {
  const struct Case {
    std::string_view name;
    std::string kind;
    std::string summary;
    bool first_only;
    std::string want;
  } cases[] = {
      {"topic without summary", "topic", "", false, "- Email"},
      {"area with summary", "area", "Sending mail. More text.", false,
       "- Email (area) \u2014 Sending mail. More text."},
      {"first sentence only", "answer", "Sending mail. More text.", true, "- Email (saved answer) \u2014 Sending mail."},
      {"unknown kind is itself, lower-cased", "Odd", "", false, "- Email (odd)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    model::Page page;
    page.kind = c.kind;
    page.title = "Email";
    page.summary = c.summary;
    // The limit of 140 is longer than the summaries in the table, so these cases test the choice
    // of sentences and not the cutting by length.
    EXPECT_EQ(index_line(page, c.first_only, 140), c.want);
  }
}

// The text "other" fits two shelves: it is the id of the second and the name of the third. The
// expected 1 shows that shelves are tried in order, each by name and id, before the next. A first
// pass over names alone would give 2.
TEST(ShelfNamed, NameBeforeIdInShelfOrder) {
  Books books;
  auto growth = books.add("growth", "Growth");
  auto other = books.add("other", "growth2");
  auto tricky = books.add("sales", "other");  // its name is the id of the second shelf
  Context cx({growth.shelf, other.shelf, tricky.shelf});
  const struct Case {
    std::string_view text;
    // No value means that no shelf matched. Empty and blank text must land here, because
    // `open_page` passes an empty name when the model gives no sourcebook.
    std::optional<std::size_t> want;
  } cases[] = {
      {"  GROWTH \t", 0}, {"", std::nullopt}, {"   ", std::nullopt}, {"other", 1}, {"SALES", 2}, {"nope", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cx.shelf_named(c.text), c.want);
  }
}

// The claims cover the citation cases: one passage, none, a missing chunk, and two passages of
// which one is already cited by the first claim.
TEST(RenderPage, KeepsPreferredClaimsAndTellsWhatIsLeftOut) {
  Books books;
  auto growth = books.add("growth", "Growth");
  auto src = books.source(growth, model::Kind::kWeb, "Pricing guide", {"one", "two", "three"});
  auto page = books.page(growth, "topic", "Pricing", "How prices are set.",
                         {claim("First claim", {src.id + ":0"}), claim("Second claim", {src.id + ":1"}),
                          claim("Third claim", {}), claim("Fourth claim", {"gone:7"}),
                          claim("Fifth claim", {src.id + ":2", src.id + ":0"})},
                         src.id);
  auto claims = growth.store->claims(page.id).value();
  ASSERT_EQ(claims.size(), 5u);
  Context cx({growth.shelf});
  // With a limit of 2 and the fifth claim preferred, the first and fifth are shown. They cite
  // chunks ":0", ":2" and ":0" again, which makes two different passages.
  expect_golden("render_page_limit2.txt", render_page(growth.shelf, page, cx.passages, 2, {claims[4].id}));
  // Only the shown claims' passages were numbered: c1's and c5's.
  EXPECT_EQ(cx.passages.count(), 2u);

  // All claims: the one citing a missing chunk ends with its blank alone.
  const std::string all = render_page(growth.shelf, page, cx.passages, 80, {});
  EXPECT_NE(all.find("\n- Fourth claim \n"), std::string::npos) << all;
}

// The method page is given claims from three origins: two sources and a saved answer. The source
// page then gets claims from its own source and from another, to show that the headings depend on
// the kind of page.
TEST(RenderPage, SourceHeadingsAndSteps) {
  Books books;
  auto growth = books.add("growth", "Growth");
  auto a = books.source(growth, model::Kind::kWeb, "Setup guide", {"step one", "step two"});
  auto b = books.source(growth, model::Kind::kPdf, "Manual", {"manual text"});
  auto method = books.page(growth, "method", "Set up", "", {claim("Open the box", {a.id + ":0"}, "step"),
                                                             claim("Plug it in", {a.id + ":1"}, "step")},
                           a.id);
  books.page(growth, "method", "Set up", "", {claim("Read the manual", {b.id + ":0"}, "step"),
                                              claim("Careful with cables", {}, "note")},
             b.id);
  books.page(growth, "method", "Set up", "", {claim("Saved advice", {}, "section", "Tips")}, "answer/x");
  Context cx({growth.shelf});
  expect_golden("render_page_headings.txt", render_page(growth.shelf, method, cx.passages, 80, {}));

  auto source_page = books.page(growth, "source", "Setup guide", "The guide in short.",
                                {claim("Open the box", {a.id + ":0"}, "step"), claim("Plug it in", {}, "step")}, a.id);
  // Claims of another origin on a source page write no heading either.
  ASSERT_TRUE(growth.store->add_claims(source_page, {claim("Switch it on", {b.id + ":0"}, "step")}, b.id, std::nullopt));
  // A new context starts numbering from 1 again, whatever the rendering above has numbered. Its
  // second book is there to make two shelves.
  Context two({growth.shelf, books.add("other", "Other").shelf});
  expect_golden("render_page_source.txt", render_page(growth.shelf, source_page, two.passages, 80, {}));
}

// Covers both sides of the bar and the bar itself. With a best score of 0.50 it lies at 0.20, so
// 0.19 is out while 0.20 and 0.21 are in. The exact case is reliable in floating point because
// multiplying 0.4 by 0.5 only halves it, without rounding.
TEST(TopRule, TheSecondPageOnlyWhenCloseEnough) {
  const struct Case {
    std::string_view name;
    std::vector<double> scores;
    std::size_t want;
  } cases[] = {
      {"0.19 is below 0.4 of 0.50", {0.50, 0.19}, 1},
      {"0.21 is close enough", {0.50, 0.21}, 2},
      {"exactly 0.4 of the first", {0.50, 0.20}, 2},
      {"never a third", {0.5, 0.5, 0.5}, 2},
      {"no hits", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ShelfHit> hits;
    // The page and the claims stay empty, since the rule reads nothing but the scores. They must
    // be listed best first, as `top_of` does not sort.
    for (double s : c.scores) hits.push_back({0, sb_wiki::search::PageHit{{}, {}, s}});
    EXPECT_EQ(sb_chat::context::top_of(hits).size(), c.want);
  }
}

}  // namespace
}  // namespace sb_chat_test
