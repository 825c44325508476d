/*
 * Checks BM25 ranking of wiki pages on a small fixed wiki, on hand-written term counts and on 200
 * random wikis. A page becomes text through page_document, then counts through term_counts, and
 * bm25_scores_with scores those counts. That path is the reference which the retriever and
 * bm25_scores_of_parts must match. Scores are compared for exact equality, so a change that alters
 * even the last bit of a rounded score fails here.
 */
#include "memory_retrieval/bm25.hpp"

#include <cmath>
#include <random>

#include <gtest/gtest.h>

#include <memory_domain/state.hpp>
#include <memory_domain/wiki/records.hpp>
#include <platform/json/write.hpp>

#include "memory_retrieval/pyfmt.hpp"

namespace memory_retrieval::bm25 {
namespace {

using memory_domain::models::ClaimStatus;
using memory_domain::models::WikiClaim;
using memory_domain::models::WikiPage;
using memory_domain::state::MemoryState;

// The id is derived from the text and so must be set before the text is moved. Claims with equal
// text get equal ids.
WikiClaim claim(std::string text, ClaimStatus status = ClaimStatus::kActive) {
  WikiClaim c;
  c.id = "clm_" + std::to_string(std::hash<std::string>{}(text) % 100000);
  c.text = std::move(text);
  c.status = status;
  return c;
}

// The slug is copied first, because the page it comes from is moved in the same call. A second
// page with the same slug replaces the first.
void add(MemoryState& state, WikiPage page) {
  std::string slug = page.slug;
  state.wiki.pages.insert_or_assign(std::move(slug), std::move(page));
}

// "alice" occurs on two pages, while "oslo" and "kayak" occur only in claims that are no longer
// active, so a hit on either would reveal that such a claim was indexed.
MemoryState fixture() {
  MemoryState state;
  WikiPage alice = WikiPage::make("people/alice-smith", "Alice Smith", "Engineer at Acme.", 1);
  alice.aliases = {"Ally"};
  alice.claims = {claim("Alice loves stories about dragons."), claim("Alice lives in Oslo.", ClaimStatus::kSuperseded),
                  claim("Alice owns a kayak.", ClaimStatus::kDeleted)};
  add(state, alice);
  WikiPage atlas = WikiPage::make("projects/atlas", "Atlas", "A mapping project.", 1);
  atlas.claims = {claim("Atlas ships maps to Alice.")};
  add(state, atlas);
  add(state, WikiPage::make("x", "", "", 1));  // a document without terms
  return state;
}

std::vector<std::string> slugs(const base::RetrievalResult& r) {
  std::vector<std::string> out;
  for (const auto& p : r.pages) out.push_back(p.slug);
  return out;
}

TEST(PageDocument, RepeatsTheHeaderAndKeepsActiveClaimsOnly) {
  const MemoryState state = fixture();
  const WikiPage& alice = *state.wiki.page("people/alice-smith");
  // The header is title, alias and slug, here twice over, with the hyphen of the slug turned into
  // a blank so that its words stand apart.
  EXPECT_EQ(page_document(alice, 2),
            "Alice Smith Ally people/alice smith Alice Smith Ally people/alice smith  Engineer at Acme. "
            "Alice loves stories about dragons.");
  // Repeating weights the header only: at 3 "smith" counts 6 and "dragon" still 1, and at 0 the
  // header is gone while the claim remains.
  for (const std::size_t repeat : {0u, 1u, 2u, 3u}) {
    SCOPED_TRACE(repeat);
    const TermCounts counts = term_counts(page_document(alice, repeat));
    const auto count = [&](const std::string& t) { return counts.count(t) ? counts.at(t) : 0; };
    EXPECT_EQ(count("smith"), 2 * repeat);  // in the title and the slug
    EXPECT_EQ(count("ally"), repeat);
    EXPECT_EQ(count("dragon"), 1u);
    EXPECT_EQ(counts.count("oslo"), 0u);
    EXPECT_EQ(counts.count("kayak"), 0u);
  }
}

// Covers both what matches and in which order, since the slug lists are compared as sequences.
TEST(Bm25Retriever, RanksPagesOfTheWiki) {
  const MemoryState state = fixture();
  const Bm25Retriever retriever;
  const struct {
    std::string name, query;
    std::size_t top_k;
    std::vector<std::string> slugs;
  } cases[] = {
      {"empty query", "", 5, {}},
      {"only one-letter words and stop words", "a I the of", 5, {}},
      {"top_k 0", "alice", 0, {}},
      {"superseded claim", "oslo", 5, {}},
      {"deleted claim", "kayak", 5, {}},
      {"plural stem", "Stories", 5, {"people/alice-smith"}},
      {"alias", "ally", 5, {"people/alice-smith"}},
      {"slug word", "projects", 5, {"projects/atlas"}},
      {"two pages", "alice", 5, {"people/alice-smith", "projects/atlas"}},
      {"top_k cuts", "alice", 1, {"people/alice-smith"}},
  };
  // For "alice" the person's page comes first: the word stands in its repeated title, while
  // projects/atlas has it in a single claim.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::RetrievalResult r = retriever.retrieve(c.query, state, c.top_k);
    EXPECT_EQ(r.query, c.query);
    EXPECT_EQ(slugs(r), c.slugs);
  }
  EXPECT_TRUE(retriever.retrieve("alice", MemoryState{}, 5).pages.empty());

  // Four query words reduce to two terms. "Stories", "stories" and "story" share a stem, and
  // matched_terms lists each term once, in the order of first appearance in the query.
  const base::RetrievalResult r = retriever.retrieve("Stories stories dragons story", state, 5);
  ASSERT_EQ(r.pages.size(), 1u);
  EXPECT_EQ(r.pages[0].matched_terms, (std::vector<std::string>{"story", "dragon"}));
  EXPECT_EQ(r.pages[0].title, "Alice Smith");

  // The score by the formula, from the documents' own counts.
  std::vector<TermCounts> docs;
  // Follows the order of the pages, so docs[0] is people/alice-smith and docs[2] is the page
  // without terms.
  for (const auto& e : state.wiki.pages) docs.push_back(term_counts(page_document(e.second, 2)));
  ASSERT_TRUE(docs[2].empty());
  double total_length = 0;
  for (const auto& d : docs)
    for (const auto& [t, n] : d) total_length += static_cast<double>(n);
  // The empty document adds no length but still counts among the 3, which lowers the average.
  const double avgdl = total_length / 3.0;
  double dl = 0;
  for (const auto& [t, n] : docs[0]) dl += static_cast<double>(n);
  // Length normalisation with k1 = 1.4 and b = 0.75; a document of average length gets exactly k1.
  const double norm = 1.4 * ((1 - 0.75) + (0.75 * dl) / avgdl);
  // 3 documents, 1 of which holds the term: ln(2.5 / 1.5 + 1), about 0.981. It serves both "story"
  // and "dragon", as each occurs on this page only.
  const double idf = std::log((3 - 1 + 0.5) / (1 + 0.5) + 1.0);
  // One summand per query term, each with a term count of 1; 2.4 is k1 + 1.
  const double expected = 2.4 * (idf * 1) / (norm + 1) + 2.4 * (idf * 1) / (norm + 1);
  EXPECT_EQ(r.pages[0].score, pyfmt::round_to(expected, 3));

  // The score is printed by the same writer, so only the shape and the order of the keys are fixed
  // here.
  EXPECT_EQ(platform::json::to_text(base::to_json(r)),
            R"({"query":"Stories stories dragons story","pages":[{"slug":"people/alice-smith","title":"Alice Smith","score":)" +
                platform::json::to_text(platform::json::Value(r.pages[0].score)) + R"(,"matched_terms":["story","dragon"]}]})");
}

TEST(Bm25ScoresWith, TiesKeepDocumentOrderAndTinyTotalsEnterAsZero) {
  // With 4 documents, "cat" in 2 of them gives ln(2.5 / 2.5 + 1), about 0.69, and "dog" in 1 gives
  // ln(3.5 / 1.5 + 1), about 1.20. The matching documents have equal length, so idf alone decides.
  // The empty one matches nothing and is left out.
  std::vector<TermCounts> docs{{{"cat", 1}}, {{"dog", 1}}, {{"cat", 1}}, {}};
  std::vector<ScoredDoc> s = bm25_scores_with("cat dog", docs, 1.4, 0.75);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].index, 1u);  // dog is rarer
  EXPECT_EQ(s[1].index, 0u);
  EXPECT_EQ(s[2].index, 2u);
  EXPECT_EQ(s[1].score, s[2].score);

  // Every document holds the term: idf ≈ 0.5 / N, totals below 0.0005.
  std::vector<TermCounts> many(10000, TermCounts{{"cat", 1}});
  // Each total is about 0.00005 and rounds to 0.0, yet all 10000 documents are returned: matching
  // a term admits a document, not a positive score.
  s = bm25_scores_with("cat", many, 1.4, 0.75);
  ASSERT_EQ(s.size(), many.size());
  EXPECT_EQ(s[0].score, 0.0);
  EXPECT_EQ(s[9999].index, 9999u);

  // No documents, or a query with nothing but a stop word, gives an empty list.
  EXPECT_TRUE(bm25_scores_with("cat", {}, 1.4, 0.75).empty());
  EXPECT_TRUE(bm25_scores_with("the", docs, 1.4, 0.75).empty());
  // Documents all empty: avgdl is taken as 1.0 and nothing matches.
  EXPECT_TRUE(bm25_scores_with("cat", std::vector<TermCounts>(3), 1.4, 0.75).empty());
}

TEST(Bm25Retriever, CountingQueryTermsOnlyMatchesTheFullCounts) {
  const std::vector<std::string> words{"alice", "bob",   "stories", "story", "maps", "über",  "kayak", "the",
                                       "and",   "oslo",  "acme",    "x",     "dragons", "Über", "café", "atlas",
                                       "map",   "party", "parties", "ships"};
  // The fixed seed makes a failing round repeatable within one build.
  std::mt19937_64 rng(20261216);
  auto pick = [&](std::size_t n) {
    std::string out;
    // With n = 0 the text is empty, which is how empty titles, summaries, claims and queries
    // arise. About one gap in five is a hyphen instead of a blank.
    for (std::size_t i = 0; i < n; ++i) {
      if (i) out += (rng() % 5 == 0) ? "-" : " ";
      out += words[rng() % words.size()];
    }
    return out;
  };
  const Bm25Retriever retriever;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    MemoryState state;
    const std::size_t pages = rng() % 12;
    for (std::size_t p = 0; p < pages; ++p) {
      // The running number keeps slugs distinct; without it, two pages with the same random words
      // would overwrite each other.
      WikiPage page = WikiPage::make("p" + std::to_string(p) + "-" + pick(rng() % 3), pick(rng() % 4), pick(rng() % 8), 1);
      for (std::size_t a = rng() % 3; a > 0; --a) page.aliases.push_back(pick(1 + rng() % 2));
      for (std::size_t c = rng() % 5; c > 0; --c)
        page.claims.push_back(claim(pick(rng() % 10), static_cast<ClaimStatus>(rng() % 3)));
      add(state, std::move(page));
    }
    const std::string query = pick(rng() % 6);
    std::vector<TermCounts> docs;
    for (const auto& e : state.wiki.pages) docs.push_back(term_counts(page_document(e.second, 2)));
    const std::vector<ScoredDoc> want = bm25_scores_with(query, docs, 1.4, 0.75);
    // There are at most 11 pages, so a top_k of 100 cuts nothing and the full lists can be
    // compared.
    const base::RetrievalResult got = retriever.retrieve(query, state, 100);
    // The documents cut into parts at blanks score the same unjoined.
    std::vector<std::vector<std::string>> part_texts;
    for (const auto& e : state.wiki.pages) {
      const std::string doc = page_document(e.second, 2);
      auto& parts = part_texts.emplace_back();
      // The search for a blank starts up to 6 characters ahead, so a part may hold several words:
      // "a b c" with an offset of 2 gives "a b" and then "c". The blank at a cut is dropped. If
      // none is found, the part runs to the end and the next start lies past it, which ends the
      // loop.
      for (std::size_t at = 0, blank; at <= doc.size(); at = blank + 1) {
        blank = std::min(doc.find(' ', at + rng() % 7), doc.size());
        parts.push_back(doc.substr(at, blank - at));
      }
    }
    std::vector<std::vector<std::string_view>> part_views;
    // The views borrow from part_texts, which must stay unchanged until they have been scored.
    for (const auto& parts : part_texts) part_views.emplace_back(parts.begin(), parts.end());
    EXPECT_EQ(bm25_scores_of_parts(query, part_views, 1.4, 0.75), want);
    // Stops the test on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(got.pages.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got.pages[i].slug, state.wiki.pages.at(want[i].index).first);
      EXPECT_EQ(got.pages[i].score, want[i].score);
      EXPECT_EQ(got.pages[i].matched_terms, want[i].matched_terms);
    }
  }
}

}  // namespace
}  // namespace memory_retrieval::bm25
