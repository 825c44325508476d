/*
 * Checks how Searcher merges a keyword ranking and a meaning ranking into one list, for passages
 * and for wiki pages. The ranking cases fill a fresh database in a temporary directory, script the
 * question's vector or let the embedder fail, run one search and compare ids or titles with
 * scores. Expected scores are sums of r(position), one share for each list that holds the
 * candidate, plus a title bonus for pages. They are compared exactly, so the expected sums have to
 * mirror the arithmetic of the search, not a rounded result.
 */
#include "sb_wiki/search.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <platform/log/log.hpp>

#include "wiki_fixture.hpp"

namespace sb_wiki_test {
namespace {

using sb_wiki::search::Searcher;

// r(0) is 1/61, about 0.01639, and r(1) is 1/62, about 0.01613, so first place in both lists gives
// 2/61 and beats any single place.
constexpr double r(int i) { return 1.0 / ((i + 60.0) + 1.0); }  // the fused share of 0-based position i

// In the expectations a passage's id is its source's id and its seq, so seq 1 of the ready source
// is R:1.
struct StoredPassage {
  std::string source;  // "ready" or "indexing"
  std::int64_t seq;
  std::string text;
  std::vector<float> vector;  // empty: stored without one
};

struct Expected {
  std::string id;
  double score;
};

TEST(PassageSearch, FusesBothListsAndFiltersTheCandidates) {
  // In the first case zebra crossing leads both lists and gets 2/61, while kiwi fruit is second by
  // meaning only and gets 1/62. Filtering comes after ranking: the indexing passage holds keyword
  // position 0, so the ready one keeps r(1) instead of moving up to r(0), and a skipped passage
  // leaves the same gap. The question of single letters finds nothing by keyword, so vector order
  // alone decides there.
  const struct Case {
    std::string_view name;
    std::vector<StoredPassage> stored;
    std::string question;
    std::vector<float> question_vector;  // empty: the embedder fails
    std::size_t k;
    std::vector<std::string> skip;
    std::vector<Expected> want;
  } cases[] = {
      {"first in both lists beats first in one",
       {{"ready", 0, "zebra crossing", {1, 0}}, {"ready", 1, "kiwi fruit", {0, 1}}},
       "zebra", {1, 0}, 6, {},
       {{"R:0", r(0) + r(0)}, {"R:1", r(1)}}},
      {"equal scores go by id bytes, not by list order",
       {{"ready", 0, "kiwi fruit", {1, 0}}, {"ready", 1, "zebra crossing", {}}},
       "zebra", {1, 0}, 6, {},
       {{"R:0", r(0)}, {"R:1", r(0)}}},
      {"a source that is not ready is left out even when first",
       {{"indexing", 0, "zebra zebra zebra", {}}, {"ready", 0, "zebra crossing", {}}},
       "zebra", {}, 6, {},
       {{"R:0", r(1)}}},
      {"k 0 returns nothing", {{"ready", 0, "zebra", {1, 0}}}, "zebra", {1, 0}, 0, {}, {}},
      {"skipping every candidate returns nothing",
       {{"ready", 0, "zebra", {1, 0}}, {"ready", 1, "kiwi", {0, 1}}},
       "zebra", {1, 0}, 6, {"R:0", "R:1"}, {}},
      {"skip leaves the others in fused order",
       {{"ready", 0, "zebra", {1, 0}}, {"ready", 1, "kiwi", {0, 1}}},
       "zebra", {1, 0}, 6, {"R:0"},
       {{"R:1", r(1)}}},
      {"k cuts the walk",
       {{"ready", 0, "zebra", {1, 0}}, {"ready", 1, "kiwi", {0, 1}}},
       "zebra", {1, 0}, 1, {},
       {{"R:0", r(0) + r(0)}}},
      {"one-letter words leave the meaning side alone",
       {{"ready", 0, "a b c", {0, 1}}, {"ready", 1, "zebra", {1, 0}}},
       "a b c ?", {1, 0}, 6, {},
       {{"R:1", r(0)}, {"R:0", r(1)}}},
      {"a failing embedder leaves the keyword side",
       {{"ready", 0, "kiwi", {1, 0}}, {"ready", 1, "zebra", {0, 1}}},
       "zebra", {}, 6, {},
       {{"R:1", r(0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    auto store = open_book(dir / "sourcebook.db");
    ASSERT_TRUE(store);
    // Two sources with fixed ids, so that the expected ids are known.
    exec_sql(dir / "sourcebook.db",
             "INSERT INTO sources (id, kind, title, origin, status, created_at, wiki_status, wiki_progress) VALUES "
             "('R', 'web', 'Ready', 'https://r.example', 'ready', '2026-01-01T00:00:00+00:00', 'pending', ''),"
             "('I', 'web', 'Indexing', 'https://i.example', 'indexing', '2026-01-01T00:00:00+00:00', 'pending', '')");
    for (const std::string source : {"R", "I"}) {
      std::vector<sb_domain::model::Chunk> chunks;
      sb_store::Vectors vectors;
      bool any_vector = false;
      for (const auto& p : c.stored) {
        // Passes over a passage of the other source: ready goes with R, indexing with I.
        if ((p.source == "ready") != (source == "R")) continue;
        chunks.push_back(passage(source, p.seq, p.text));
        // Kept parallel to chunks: a passage without a vector adds an empty entry, so later
        // vectors stay with their own passages.
        vectors.push_back(p.vector);
        any_vector = any_vector || !p.vector.empty();
      }
      if (chunks.empty()) continue;
      // If no passage of the source has a vector, an empty list is passed instead of a list of
      // empty vectors.
      ASSERT_TRUE(store->replace_chunks(source, chunks, any_vector ? vectors : sb_store::Vectors{}));
    }
    auto embedder = std::make_shared<ScriptedEmbedder>();
    if (!c.question_vector.empty()) embedder->set(c.question, c.question_vector);

    const auto hits = Searcher(store, embedder).passages(c.question, c.k, c.skip);
    // Stops the case on a wrong count, since the loop indexes want by hit position.
    ASSERT_EQ(hits.size(), c.want.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].chunk.id, c.want[i].id) << i;
      EXPECT_EQ(hits[i].score, c.want[i].score) << i;
      EXPECT_EQ(hits[i].source.id, hits[i].chunk.source_id);
      EXPECT_EQ(hits[i].source.status, "ready");
    }
  }
}

// Both searches run on an empty store and must still open their spans; k is the limit asked for,
// not the number of hits.
TEST(PassageSearch, RunsInItsSpanWithK) {
  testing_support::TempDir dir;
  auto store = open_book(dir / "sourcebook.db");
  ASSERT_TRUE(store);
  platform::log::Capture capture;
  (void)Searcher(store, std::make_shared<ScriptedEmbedder>()).passages("anything at all", 7, {});
  const auto span = capture.span("search.passages");
  ASSERT_TRUE(span);
  EXPECT_EQ(span->level, platform::log::Level::kInfo);
  ASSERT_TRUE(span->field("k"));
  EXPECT_EQ(*span->field("k"), "7");
  (void)Searcher(store, std::make_shared<ScriptedEmbedder>()).pages("anything at all", 12, std::nullopt);
  ASSERT_TRUE(capture.span("search.wiki"));
  EXPECT_EQ(*capture.span("search.wiki")->field("k"), "12");
}

TEST(Ordered, SortsByScoreThenIdBytes) {
  // Three ids tie at 0.5. The bytes of the accented letter are above 0x7F and must compare as
  // unsigned, or it would come before a. Z has a smaller byte than a, but its score is the lowest,
  // so it stays last.
  const std::map<std::string, double> scores = {{"b", 0.5}, {"a", 0.5}, {"c", 0.75}, {"\xC3\xA9", 0.5}, {"Z", 0.25}};
  const auto out = sb_wiki::search::ordered(scores);
  std::vector<std::string> ids;
  for (const auto& entry : out) ids.push_back(entry.first);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b", "\xC3\xA9", "Z"}));
}

struct StoredPage {
  std::string kind;
  std::string title;
  // Claim texts with their vectors (all claims of a page have one, or none do).
  std::vector<std::pair<std::string, std::vector<float>>> claims;
};

TEST(PageSearch, ScoresPagesByTheirBestClaims) {
  // The first case adds 1/61 by meaning, 1/61 by keyword and the 1/30 bonus, about 0.0661. The
  // question emails contains email, so it earns the bonus although it gets no keyword share. For
  // Email marketing the keyword share is expected although the claim text lacks the word, which
  // stands in the title.
  const struct Case {
    std::string_view name;
    std::vector<StoredPage> stored;
    std::string question;
    std::vector<float> question_vector;
    std::optional<std::vector<std::string>> kinds;
    std::size_t k;
    std::vector<std::string> deleted;  // page titles whose row goes, claims left behind
    std::vector<std::pair<std::string, double>> want;  // (title, score)
    // Listed claims can outnumber scored ones. The five Tides vectors differ only in length, so
    // their order follows it; the score is 1/61 + 1/62 + 1/63, about 0.0484, and claims four and
    // five are listed without adding to it.
    std::vector<std::size_t> claim_counts;             // claims listed per hit
  } cases[] = {
      {"the title bonus for a question that contains the title",
       {{"topic", "Email", {{"write short subject lines", {1, 0}}}}},
       "How do I write a good email?", {1, 0}, std::nullopt, 12, {},
       {{"Email", r(0) + r(0) + 1.0 / 30}}, {1}},
      {"the bonus is a plain substring test of the keys",
       {{"topic", "Email", {{"write short subject lines", {1, 0}}}}},
       "emails", {1, 0}, std::nullopt, 12, {},
       {{"Email", r(0) + 1.0 / 30}}, {1}},
      {"a title longer than the question earns nothing",
       {{"topic", "Email marketing", {{"send campaigns", {1, 0}}}}},
       "email", {1, 0}, std::nullopt, 12, {},
       {{"Email marketing", r(0) + r(0)}}, {1}},
      {"five claims: the best three count, all five are listed",
       {{"topic", "Tides", {{"one", {5, 0}}, {"two", {4, 0}}, {"three", {3, 0}}, {"four", {2, 0}}, {"five", {1, 0}}}}},
       "zz", {1, 0}, std::nullopt, 12, {},
       {{"Tides", r(0) + r(1) + r(2)}}, {5}},
      {"kinds [] drops every page",
       {{"topic", "Tides", {{"moon pulls water", {1, 0}}}}},
       "moon", {1, 0}, std::vector<std::string>{}, 12, {}, {}, {}},
      {"kinds keeps only the pages of those kinds",
       {{"topic", "Tides", {{"moon pulls water", {1, 0}}}}, {"method", "How to sail", {{"moon sets the tide", {0, 1}}}}},
       "moon", {}, std::vector<std::string>{"method"}, 12, {},
       {{"How to sail", -1}}, {1}},
      {"a deleted page's claims are dropped",
       {{"topic", "Tides", {{"moon pulls water", {1, 0}}}}, {"topic", "Gone", {{"moon was here", {0.5, 0}}}}},
       "qq", {1, 0}, std::nullopt, 12, {"Gone"},
       {{"Tides", r(0)}}, {1}},
      {"k keeps the best pages",
       {{"topic", "Tides", {{"first", {2, 0}}}}, {"topic", "Waves", {{"second", {1, 0}}}}},
       "qq", {1, 0}, std::nullopt, 1, {},
       {{"Tides", r(0)}}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir dir;
    const auto path = dir / "sourcebook.db";
    auto store = open_book(path);
    ASSERT_TRUE(store);
    for (const auto& p : c.stored) {
      auto page = store->ensure_page(p.kind, p.title, std::nullopt);
      ASSERT_TRUE(page);
      std::vector<sb_domain::model::NewClaim> claims;
      sb_store::Vectors vectors;
      for (const auto& [text, vector] : p.claims) {
        // The cite names a passage that this test never stores; pages have to be found and ranked
        // without it.
        claims.push_back({"fact", text, {"R:0"}, ""});
        vectors.push_back(vector);
      }
      ASSERT_TRUE(store->add_claims(*page, claims, "R", vectors));
      // The page has to exist while its claims are added, so its row is removed afterwards by SQL,
      // past the store's own methods. Gone ranks second by meaning, so Tides keeps r(0) either
      // way.
      if (std::find(c.deleted.begin(), c.deleted.end(), p.title) != c.deleted.end()) {
        exec_sql(path, "DELETE FROM pages WHERE id = '" + page->id + "'");
      }
    }
    auto embedder = std::make_shared<ScriptedEmbedder>();
    if (!c.question_vector.empty()) embedder->set(c.question, c.question_vector);

    const auto hits = Searcher(store, embedder).pages(c.question, c.k, c.kinds);
    ASSERT_EQ(hits.size(), c.want.size());
    for (std::size_t i = 0; i < hits.size(); ++i) {
      EXPECT_EQ(hits[i].page.title, c.want[i].first) << i;
      // A negative score means unchecked: in the kinds case both claims contain moon, and which of
      // them ranks first by keyword is left open.
      if (c.want[i].second >= 0) {
        EXPECT_EQ(hits[i].score, c.want[i].second) << i;
      }
      EXPECT_EQ(hits[i].claims.size(), c.claim_counts[i]) << i;
    }
  }
}

TEST(PageSearch, ClaimsOfAGroupKeepFusedOrder) {
  testing_support::TempDir dir;
  auto store = open_book(dir / "sourcebook.db");
  ASSERT_TRUE(store);
  auto page = store->ensure_page("topic", "Tides", std::nullopt);
  ASSERT_TRUE(page);
  // The weaker claim is stored first, so storage order would give the wrong answer: against {1, 0}
  // the vectors score 1 and 3, and high must lead.
  auto added = store->add_claims(*page, {{"fact", "low", {"R:0"}, ""}, {"fact", "high", {"R:0"}, ""}}, "R",
                                 sb_store::Vectors{{1, 0}, {3, 0}});
  ASSERT_TRUE(added);
  ASSERT_EQ(added->size(), 2u);
  auto embedder = std::make_shared<ScriptedEmbedder>();
  embedder->set("qq", {1, 0});
  const auto hits = Searcher(store, embedder).pages("qq", 12, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  // The ids are not known beforehand, so the expected order is built from what add_claims
  // returned.
  EXPECT_EQ(hits[0].claims, (std::vector<std::string>{(*added)[1].id, (*added)[0].id}));
}

TEST(PageSearch, AFailingEmbedderLeavesTheKeywordSide) {
  testing_support::TempDir dir;
  auto store = open_book(dir / "sourcebook.db");
  ASSERT_TRUE(store);
  auto page = store->ensure_page("topic", "Tides", std::nullopt);
  ASSERT_TRUE(page);
  ASSERT_TRUE(store->add_claims(*page, {{"fact", "the moon pulls water", {"R:0"}, ""}}, "R", sb_store::Vectors{{1, 0}}));
  auto embedder = std::make_shared<ScriptedEmbedder>();
  // The stored claim has a vector, so a working meaning side could add a second share. A score of
  // exactly r(0) shows that keyword position 0 counts alone and that the failure does not end the
  // search.
  embedder->set_failing(true);
  const auto hits = Searcher(store, embedder).pages("moon", 12, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].score, r(0));
}

}  // namespace
}  // namespace sb_wiki_test
