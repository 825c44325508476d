/*
 * Checks the text `Context::opening` builds for a question and the wiki map built from search
 * hits. `wiki_book` and `passage_book` fill a `Books` fixture, and the tests hand the resulting
 * shelves to a `Context`; their order there gives the shelf indexes used in the expectations.
 * `opening` also changes the context, recording the passages it lists and the pages it opens, so
 * the counts are read only after the call. Longer texts are compared with golden files, short ones
 * in place.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "books.hpp"

namespace sb_chat_test {
namespace {

using sb_chat::context::Context;
using sb_chat::context::ShelfHit;

// A book with a wiki: passages about email, two pages under Marketing >
// Email, one under Marketing > Social, one unplaced page.
Book wiki_book(Books& books, const std::string& id, const std::string& name) {
  auto book = books.add(id, name);
  // The claims below cite passages as source id, colon and position in this list from 0, so
  // reordering these texts would change what each page cites.
  auto src = books.source(book, model::Kind::kWeb, "Email playbook",
                          {"Send email campaigns on Tuesday mornings.", "Short subject lines lift email opens.",
                           "Post on social channels daily."},
                          "Email");
  auto timing = books.page(book, "topic", "Email timing", "When to send email campaigns. Tuesdays work best.",
                           {claim("Send email campaigns on Tuesday mornings", {src.id + ":0"}),
                            claim("Avoid email on weekends", {src.id + ":0"})},
                           src.id);
  auto subjects = books.page(book, "topic", "Subject lines", "Short subject lines for email.",
                             {claim("Short subject lines lift email opens", {src.id + ":1"})}, src.id);
  auto social = books.page(book, "method", "Social posting", "",
                           {claim("Post on social channels daily", {src.id + ":2"})}, src.id);
  books.page(book, "topic", "Email lists", "", {claim("Clean email lists monthly", {src.id + ":1"})}, src.id);
  // Placement goes by page id, so the pages must exist first. Only this call describes the Email
  // area; the next one adds a second page to it without a description.
  books.place(book, timing.id, "Marketing > Email", "Everything about email. And more.");
  books.place(book, subjects.id, "Marketing > Email");
  books.place(book, social.id, "Marketing > Social");
  return book;
}

// A book whose sources are read but that has no wiki pages yet.
Book passage_book(Books& books, const std::string& id, const std::string& name, const std::string& wiki_status,
                  int passages = 3, const std::string& status = "ready") {
  auto book = books.add(id, name);
  std::vector<std::string> texts;
  // Each text holds the words "Email note", so the queries used in the tests share words with
  // every passage and the counts depend on the limits, not on the wording.
  for (int i = 0; i < passages; ++i) texts.push_back("Email note " + std::to_string(i) + " for " + name + ".");
  books.source(book, model::Kind::kWeb, name + " notes", texts, "Notes", status, wiki_status);
  return book;
}

// Counts the context's numbered passages by shelf index. A shelf without passages gets no key, so
// comparing the whole map also shows that no other shelf contributed.
std::map<std::size_t, std::size_t> passages_per_shelf(const Context& cx) {
  std::map<std::size_t, std::size_t> out;
  for (const auto& entry : cx.passages.list) ++out[entry.shelf];
  return out;
}

TEST(Opening, WithoutSourcesSaysSoAndNothingElse) {
  Books books;
  auto empty = books.add("empty", "Empty book");
  Context cx({empty.shelf});
  EXPECT_EQ(cx.opening("email"),
            "\n\nThe sourcebooks switched on (\u201cEmpty book\u201d) have no sources yet. Say so, and that sources "
            "are added on the Sources page.");
  EXPECT_EQ(cx.passages.count(), 0u);

  // One book with a source is enough to drop the notice, even though the empty book comes first.
  auto other = passage_book(books, "other", "Other", "pending");
  Context two({empty.shelf, other.shelf});
  const std::string text = two.opening("email");
  EXPECT_EQ(text.find("have no sources yet"), std::string::npos) << text;
}

TEST(Opening, GoldenTexts) {
  {
    SCOPED_TRACE("one book with a wiki");
    Books books;
    auto book = wiki_book(books, "growth", "Growth");
    Context cx({book.shelf});
    expect_golden("opening_one_wiki.txt", cx.opening("email campaigns timing"));
    // Repeats the search on the same context: `opening` must have recorded as many opened pages as
    // `top_of` picks from these hits.
    EXPECT_EQ(cx.opened_pages.size(), sb_chat::context::top_of(cx.search_wiki("email campaigns timing", 12, {})).size());
  }
  {
    SCOPED_TRACE("two books, one without a wiki");
    Books books;
    auto wiki = wiki_book(books, "growth", "Growth");
    // Eight passages are more than the six expected below, so the limit decides the count and not
    // the supply.
    auto plain = passage_book(books, "notes", "Notes", "pending", 8);
    Context cx({wiki.shelf, plain.shelf});
    expect_golden("opening_two_books.txt", cx.opening("email campaigns"));
    EXPECT_EQ(passages_per_shelf(cx)[1], 6u);  // max(6 div 1, 2)
  }
  {
    SCOPED_TRACE("three books without wikis");
    Books books;
    // Seven passages each, one above the limit. Without a wiki book the six are not shared out:
    // each book gets its own six, 18 in all.
    Context cx({passage_book(books, "a", "A", "pending", 7).shelf, passage_book(books, "b", "B", "pending", 7).shelf,
                passage_book(books, "c", "C", "pending", 7).shelf});
    expect_golden("opening_three_books.txt", cx.opening("email note"));
    EXPECT_EQ(passages_per_shelf(cx), (std::map<std::size_t, std::size_t>{{0, 6}, {1, 6}, {2, 6}}));
  }
  {
    SCOPED_TRACE("four passage books beside one wiki");
    Books books;
    auto wiki = wiki_book(books, "growth", "Growth");
    std::vector<sb_chat::context::Shelf> shelves{wiki.shelf};
    for (std::string id : {"a", "b", "c", "d"}) shelves.push_back(passage_book(books, id, id, "pending", 4).shelf);
    Context cx(shelves);
    expect_golden("opening_four_books.txt", cx.opening("email note"));
    auto per = passages_per_shelf(cx);
    // Starts at 1 because shelf 0 is the wiki book. Each other book holds four passages, so a
    // count of two comes from the share.
    for (std::size_t s = 1; s <= 4; ++s) EXPECT_EQ(per[s], 2u) << s;  // 6 div 4 = 1, raised to 2
  }
  {
    SCOPED_TRACE("the building note");
    Books books;
    auto building = passage_book(books, "b", "Building", "building");
    Context cx({building.shelf});
    expect_golden("opening_building.txt", cx.opening("email note"));
  }
}

TEST(Opening, SearchSourcesAdviceOnlyWithoutWikiBooks) {
  Books books;
  // Its only source is still being indexed, so no passage can match.
  auto plain = passage_book(books, "notes", "Notes", "queued", 3, "indexing");
  {
    Context cx({plain.shelf});
    const std::string text = cx.opening("email");
    EXPECT_NE(text.find("\n\nNo passages matched the question directly; search_sources before answering."),
              std::string::npos)
        << text;
    // A queued wiki counts as still building, even when nothing matched.
    EXPECT_NE(text.find("(Part of the wiki is still being built"), std::string::npos) << text;
  }
  auto wiki = wiki_book(books, "growth", "Growth");
  Context cx({wiki.shelf, plain.shelf});
  const std::string text = cx.opening("email");
  // Adding a wiki book removes the advice but keeps the building note, which still comes from the
  // queued book.
  EXPECT_EQ(text.find("search_sources before answering"), std::string::npos) << text;
  EXPECT_NE(text.find("still being built"), std::string::npos) << text;
  // Growth's own source texts mention email, yet they must not bring up a passage section: its
  // wiki stands in for them here.
  EXPECT_EQ(text.find("PASSAGES"), std::string::npos) << text;
}

TEST(WikiMap, DomainsGroupsAndTheLineStop) {
  Books books;
  auto book = books.add("growth", "Growth");
  auto src = books.source(book, model::Kind::kWeb, "Guide", {"words"});
  std::vector<model::Page> pages;
  // 3 pages in Marketing > Email (area of 4), 7 in Sales > Leads, 4 unplaced.
  for (int i = 0; i < 4; ++i) {
    auto p = books.page(book, "topic", "Email page " + std::to_string(i), "About email " + std::to_string(i) + ". More.",
                        {claim("email fact", {src.id + ":0"})}, src.id);
    books.place(book, p.id, "Marketing > Email", "Email work. Second sentence.");
    pages.push_back(p);
  }
  for (int i = 0; i < 7; ++i) {
    auto p = books.page(book, "method", "Lead page " + std::to_string(i), "", {claim("lead fact", {})}, src.id);
    books.place(book, p.id, "Sales > Leads");
    pages.push_back(p);
  }
  for (int i = 0; i < 5; ++i) {
    auto p = books.page(book, "topic", "Help page " + std::to_string(i), "", {claim("help", {})}, src.id);
    books.place(book, p.id, "Support > Help");
    pages.push_back(p);
  }
  // Gives Marketing a second area. The page is not added to `pages`, so it never becomes a hit and
  // the indexes below stay as listed.
  books.place(book, books.page(book, "topic", "Social", "", {claim("s", {})}, src.id).id, "Marketing > Social");
  for (int i = 0; i < 4; ++i) {
    pages.push_back(books.page(book, "topic", "Loose page " + std::to_string(i), "", {claim("loose", {})}, src.id));
  }
  // The copies in `pages` were returned before `place` ran, so each hit is built from the page as
  // the store holds it now.
  auto stored = [&](const model::Page& p) { return *book.store->page(p.id).value(); };
  Context cx({book.shelf});

  std::vector<ShelfHit> hits;
  // Appends a hit on shelf 0 with no matching claims. The calls below run from the highest score
  // to the lowest, so `hits` is already in rank order.
  auto hit = [&](std::size_t i, double score) { hits.push_back({0, {stored(pages[i]), {}, score}}); };
  // pages: 0-3 Email, 4-10 Leads, 11-15 Help, 16-19 loose. A loose page
  // first: groups with an area still come before it, and the stop after
  // 2 + 5 + 5 lines leaves the other pages out.
  hit(16, 1.0);
  // Stops before index 3, so the Email area has one page that is not a hit.
  for (std::size_t i = 0; i < 3; ++i) hit(i, 0.9);
  // Covers seven Leads pages and five Help pages: Leads has two more than its five lines, Help
  // exactly fills them.
  for (std::size_t i = 4; i < 16; ++i) hit(i, 0.8);
  for (std::size_t i = 17; i < 20; ++i) hit(i, 0.7);
  // The first email page is shown in full, so the map leaves it out.
  expect_golden("wiki_map_groups.txt", cx.wiki_map(hits, {{0, pages[0].id}}, {0}));

  // Only shown hits and no domains: the empty map.
  Books plain_books;
  auto plain = plain_books.add("plain", "Plain");
  auto loose = plain_books.page(plain, "topic", "Loose", "", {claim("x", {})}, "answer/1");
  Context other({plain.shelf});
  // The only hit is also in the set of shown pages, given as shelf index and page id, so nothing
  // is left to list.
  EXPECT_EQ(other.wiki_map({{0, {loose, {}, 1.0}}}, {{0, loose.id}}, {0}), "WIKI MAP\n(no other related pages)");
}

TEST(WikiMap, SeveralShelvesNameTheirBooks) {
  Books books;
  // Both books get the same pages and areas, so only the book names can tell their entries apart
  // in the map.
  auto a = wiki_book(books, "growth", "Growth");
  auto b = wiki_book(books, "sales", "Sales");
  Context cx({a.shelf, b.shelf});
  auto hits = cx.search_wiki("email social", 12, std::nullopt);
  expect_golden("wiki_map_two_books.txt", cx.wiki_map(hits, {}, {0, 1}));
}

}  // namespace
}  // namespace sb_chat_test
