// Wiki pages, claims and the map.

#include <algorithm>
#include <functional>
#include <set>
#include <tuple>

#include <sb_domain/text.hpp>

#include "store_fixture.hpp"

namespace {

using namespace sb_store_test;
using sb_domain::model::NewClaim;
using sb_domain::model::Page;

// The helpers check with EXPECT because ASSERT needs a function returning void. After a failed
// store call they return an empty value and the test runs on.
class WikiTest : public StoreTest {
 protected:
  // On failure the returned Page is empty, so later checks on its id fail too.
  Page ensure(const std::string& kind, const std::string& title, std::optional<std::string> origin = std::nullopt) {
    auto p = store->ensure_page(kind, title, origin);
    EXPECT_TRUE(p) << (p ? "" : p.error().message());
    return p ? *p : Page{};
  }
  // Each text becomes a "fact" claim with the same cite and section, so claims differ only in
  // text, origin and vector. The result holds only the claims actually stored, so it can be
  // shorter than `texts`, and its indexes then no longer line up with the input.
  std::vector<sb_domain::model::Claim> add(const Page& page, std::vector<std::string> texts, const std::string& origin,
                                           std::optional<sb_store::Vectors> vectors = std::nullopt) {
    std::vector<NewClaim> claims;
    for (auto& t : texts) claims.push_back(NewClaim{"fact", std::move(t), {"s:0"}, "Intro"});
    auto r = store->add_claims(page, claims, origin, vectors);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : std::vector<sb_domain::model::Claim>{};
  }
  // Reads through its own connection, so it sees what the store has written to the database and
  // not what it holds in memory. The flag comes back as text, "0" or "1".
  std::string dirty(const std::string& id) {
    auto conn = raw(path());
    return one(conn, "SELECT dirty FROM pages WHERE id = '" + id + "'");
  }
  // Call this right before the step under test: new pages start dirty, so without it a flag could
  // not be credited to that step.
  void clean_all() {
    auto conn = raw(path());
    exec(conn, "UPDATE pages SET dirty = 0");
  }
};

// Covers how ensure_page decides between returning an existing page and making a new one, and how
// the id of a new page is formed.
TEST_F(WikiTest, EnsurePageSharesTopicAndMethodTitlesAndNumbersCollidingSlugs) {
  const Page method = ensure("method", "Email Outreach");
  // Case and the leading "The" do not count in the match, and topics and methods share one title
  // space. The existing page therefore comes back with its own kind, "method", although a topic
  // was asked for.
  const Page topic = ensure("topic", "The email outreach");
  EXPECT_EQ(topic.id, method.id);
  EXPECT_EQ(topic.kind, "method");
  // Same slug (cut at 80 characters), different keys: "-2", then "-3" in
  // place of it.
  const std::string stem(79, 'a');
  // The 79 letters and the separator after them fill all 80 characters, so "one", "two" and
  // "three" fall past the cut. The expected id also shows that the separator left at the end is
  // dropped.
  const Page a = ensure("topic", stem + " one");
  const Page b = ensure("topic", stem + " two");
  const Page c = ensure("topic", stem + " three");
  EXPECT_EQ(a.id, "topic/" + stem);
  EXPECT_EQ(b.id, "topic/" + stem + "-2");
  EXPECT_EQ(c.id, "topic/" + stem + "-3");
  const Page s1 = ensure("source", "A page", "src_1");
  // A source page is found by its origin, not its title: the second call returns the first page
  // and ignores the new title.
  const Page s2 = ensure("source", "Another title", "src_1");
  EXPECT_EQ(s1.id, "source/src_1");
  EXPECT_EQ(s2.title, "A page");
  const Page answer = ensure("answer", "  Why?  ");
  EXPECT_EQ(answer.title, "Why?");
  reopen();
  auto pages = store->pages();
  ASSERT_TRUE(pages);
  // Eight pages were asked for and six exist: the shared method, the three long titles, one source
  // and one answer.
  EXPECT_EQ(pages->size(), 6u);
  auto by_origin = store->page_by_origin("src_1");
  ASSERT_TRUE(by_origin && *by_origin);
  EXPECT_EQ((*by_origin)->id, "source/src_1");
  EXPECT_EQ(dirty(a.id), "1");
}

// Follows claims through two origins to show what counts as a duplicate, how `ord` continues, and
// which vector ends up with which claim.
TEST_F(WikiTest, AddClaimsSkipsBlanksAndDuplicatesWhoseVectorIndexIsStillUsed) {
  const Page page = ensure("topic", "Tea");
  // The second text equals the first once trimmed and the third is blank, so one claim remains.
  auto added = add(page, {"Tea is a drink.", "  Tea is a drink.  ", ""}, "src_1");
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].ord, 0);
  EXPECT_EQ(added[0].id.size(), 15u);  // "cl_" and 12 digits
  const auto before = store->claim_generation();
  // Letter case and the final full stop do not make a claim new. The generation still rises
  // although nothing was added, so a higher number does not prove that the claims differ.
  EXPECT_TRUE(add(page, {"tea is a DRINK"}, "src_1").empty());
  EXPECT_GT(store->claim_generation(), before);

  // Three claims, two vectors, the first a duplicate: the next claim gets the
  // second vector and the last none.
  auto more = add(page, {"Tea is a drink.", "Green tea is unfermented.", "Black tea is oxidised."}, "src_2",
                  sb_store::Vectors{{9, 9}, {0, 1}});
  // The duplicate was stored under src_1 and is now offered by src_2, so the comparison spans the
  // origins of a page. It uses up no `ord`: the new claims get 1 and 2.
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].ord, 1);
  EXPECT_EQ(more[1].ord, 2);
  auto conn = raw(path());
  // The embedding is stored as little-endian 32-bit floats: 0.0 is 00000000 and 1.0 is 0000803F.
  // This is the vector {0, 1}; the duplicate's {9, 9} is thrown away.
  EXPECT_EQ(one(conn, "SELECT hex(embedding) FROM claims WHERE id = '" + more[0].id + "'"), "000000000000803F");
  // Too few vectors is no error: the claim is stored with a NULL embedding.
  EXPECT_EQ(one(conn, "SELECT embedding IS NULL FROM claims WHERE id = '" + more[1].id + "'"), "1");
  reopen();
  auto claims = store->claims(page.id);
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 3u);
  EXPECT_EQ((*claims)[2].text, "Black tea is oxidised.");
  EXPECT_EQ((*claims)[2].cites, std::vector<std::string>{"s:0"});
  EXPECT_EQ((*claims)[2].section, "Intro");
  EXPECT_EQ((*store->page(page.id))->n, 3);
  auto set = store->claim_vectors();
  ASSERT_TRUE(set);
  // Claims without an embedding stay out of the vector set, so one id is left of the three claims.
  EXPECT_EQ((*set)->ids(), std::vector<std::string>{more[0].id});
  EXPECT_TRUE(store->claims_by_id({})->empty());
  EXPECT_EQ(store->claims_by_id({more[1].id, "cl_missing"})->size(), 1u);
  EXPECT_TRUE(store->claim_pages({})->empty());
  using Pair = std::pair<std::string, std::string>;
  // An unknown id is left out and a repeated id gives one pair, so the result can be shorter than
  // the request and must not be matched to it by position.
  EXPECT_EQ(*store->claim_pages({more[1].id, "cl_missing", more[1].id}), (std::vector<Pair>{{more[1].id, page.id}}));
  EXPECT_TRUE(store->dirty_pages({})->empty());
  // An empty list of kinds means no pages, not all pages.
  EXPECT_EQ(*store->dirty_pages({"topic"}), std::vector<std::string>{page.id});
  expect_intact(path());
}

// Both batch reads, pages_by_id and page_heads, must treat repeated and unknown ids alike, however
// the ids fall into batches.
TEST_F(WikiTest, PagesByIdReadEachFoundPageOnceAsPageReadsIt) {
  const Page tea = ensure("topic", "Tea");
  add(tea, {"Tea is a drink.", "Green tea is unfermented."}, "src_1");
  // More ids than one batch binds, so the read spans batches.
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) ids.push_back(ensure("topic", "Page " + std::to_string(i)).id);
  ids.push_back(tea.id);
  ids.push_back(tea.id);
  ids.push_back("topic/missing");
  EXPECT_TRUE(store->pages_by_id({})->empty());
  auto pages = store->pages_by_id(ids);
  ASSERT_TRUE(pages) << pages.error().message();
  // 1200 numbered pages and Tea make 1201; the second Tea and the missing id add nothing.
  ASSERT_EQ(pages->size(), 1201u) << "each page once, the missing one left out";
  std::set<std::string> seen;
  for (const auto& page : *pages) {
    seen.insert(page.id);
    if (page.id != tea.id) continue;
    const auto single = store->page(tea.id);
    ASSERT_TRUE(single && *single);
    EXPECT_EQ(page.n, 2);
    EXPECT_EQ(page.title, (*single)->title);
    EXPECT_EQ(page.n, (*single)->n);
  }
  // A set drops repeats, so 1201 distinct ids among 1201 rows shows that no page came back twice.
  EXPECT_EQ(seen.size(), 1201u);
  EXPECT_TRUE(seen.count(tea.id));

  EXPECT_TRUE(store->page_heads({})->empty());
  auto heads = store->page_heads(ids);
  ASSERT_TRUE(heads) << heads.error().message();
  ASSERT_EQ(heads->size(), 1201u) << "each page once, the missing one left out";
  std::set<std::string> headed;
  for (const auto& head : *heads) {
    headed.insert(head.id);
    if (head.id == tea.id) {
      EXPECT_EQ(head, (sb_store::PageHead{tea.id, "topic", "Tea"}));
    }
  }
  EXPECT_EQ(headed, seen);
}

// Page reads by id answer repeated reads from memory; every kind of write in
// between, by the store or by another connection, shows in the next read.
TEST_F(WikiTest, PageReadsByIdFollowEveryWriteBetweenThem) {
  struct Case {
    const char* name;
    // Runs between two reads of the page. A failed ASSERT in it leaves only the lambda, so the
    // loop still goes on to the reads after it.
    std::function<void(const Page&)> change;
  };
  // The order is harmless although removing src_1 also hits pages of earlier cases: each case
  // reads only its own page. That page has a single claim, from src_1, so the removal empties the
  // topic and deletes it.
  const Case cases[] = {
      {"summary set", [this](const Page& p) { ASSERT_TRUE(store->set_summary(p.id, "Now summed up.")); }},
      {"claim added", [this](const Page& p) { add(p, {"One more fact."}, "src_9"); }},
      {"placed on the map", [this](const Page& p) { ASSERT_TRUE(store->place(p.id, "Sea > Coast")); }},
      {"deleted", [this](const Page& p) { ASSERT_TRUE(store->delete_page(p.id)); }},
      {"origin's claims removed", [this](const Page&) { ASSERT_TRUE(store->remove_origin("src_1")); }},
      {"renamed by another connection",
       [this](const Page& p) {
         // This write bypasses the store, so whatever the store remembers has to notice a change
         // made in the database itself.
         auto conn = raw(path());
         exec(conn, "UPDATE pages SET title = 'Renamed', kind = 'method' WHERE id = '" + p.id + "'");
       }},
  };
  // Takes page() as the yardstick and holds both batch reads to it. For a page that is gone, both
  // must return an empty list and not an old copy.
  const auto expect_current = [&](const std::string& id) {
    const auto single = store->page(id);
    ASSERT_TRUE(single);
    const auto pages = store->pages_by_id({id});
    const auto heads = store->page_heads({id});
    ASSERT_TRUE(pages && heads);
    if (!*single) {
      EXPECT_TRUE(pages->empty());
      EXPECT_TRUE(heads->empty());
      return;
    }
    const Page& want = **single;
    ASSERT_EQ(pages->size(), 1u);
    const Page& got = pages->front();
    // Compared field by field to include the ones a write changes indirectly, such as `n` and
    // `updated_at`. The sources in `srcs` are not among them.
    EXPECT_EQ(std::tie(got.id, got.kind, got.title, got.summary, got.n, got.parent, got.updated_at),
              std::tie(want.id, want.kind, want.title, want.summary, want.n, want.parent, want.updated_at));
    EXPECT_EQ(*heads, (std::vector<sb_store::PageHead>{{want.id, want.kind, want.title}}));
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case a title of its own, "Subject 0" to "Subject 5", so no case
    // starts from a page another one has changed.
    const Page page = ensure("topic", "Subject " + std::to_string(n++));
    add(page, {"A first fact."}, "src_1");
    // Reading twice before the change lets the second read come from memory; the read after the
    // change must then not repeat that answer.
    expect_current(page.id);
    expect_current(page.id);
    c.change(page);
    expect_current(page.id);
  }

  // A page missing when first asked for is found once it is made.
  EXPECT_TRUE(store->pages_by_id({"topic/later"})->empty());
  EXPECT_TRUE(store->page_heads({"topic/later"})->empty());
  // The empty answers above must not be remembered as lasting, or the new page would stay
  // invisible.
  ASSERT_EQ(ensure("topic", "Later").id, "topic/later");
  expect_current("topic/later");
}

// The outline is the page list without sources: same pages, order and counts,
// for pages with claims from several sources, none, and the map's levels.
TEST_F(WikiTest, PageOutlineListsThePagesAsPagesDoesWithoutTheirSources) {
  const Page tea = ensure("topic", "Tea");
  // Three claims from two sources: a count that went wrong when sources are joined in would not
  // give the 3 expected at the end.
  add(tea, {"Tea is a drink.", "Green tea is unfermented."}, "src_1");
  add(tea, {"Black tea is oxidised."}, "src_2");
  const Page brew = ensure("method", "brewing");
  add(brew, {"Boil the water."}, "src_2");
  ensure("topic", "Coffee");
  ensure("answer", "Why tea?");
  // Placing also creates the area and domain pages, so the listings hold six rows: four made here
  // and two levels of the map.
  ASSERT_TRUE(store->place(tea.id, "Drinks > Hot"));
  ASSERT_TRUE(store->place(brew.id, "Drinks > Hot"));

  auto pages = store->pages();
  auto outline = store->page_outline();
  ASSERT_TRUE(pages && outline);
  ASSERT_EQ(outline->size(), pages->size());
  // Comparing by index checks the order as well as the contents.
  for (std::size_t i = 0; i < pages->size(); ++i) {
    const Page& full = (*pages)[i];
    const Page& row = (*outline)[i];
    EXPECT_EQ(row.id, full.id) << i;
    EXPECT_EQ(row.kind, full.kind);
    EXPECT_EQ(row.title, full.title);
    EXPECT_EQ(row.summary, full.summary);
    EXPECT_EQ(row.parent, full.parent);
    EXPECT_EQ(row.n, full.n) << row.id;
    EXPECT_TRUE(row.srcs.empty()) << row.id;
  }
  const auto tea_row = std::find_if(outline->begin(), outline->end(), [&](const Page& p) { return p.id == tea.id; });
  ASSERT_NE(tea_row, outline->end());
  EXPECT_EQ(tea_row->n, 3);
}

// Pages of claims with vectors come from the vector set's read while no claim
// has changed since; every change is seen at once.
TEST_F(WikiTest, ClaimPagesFollowEveryClaimChangeAfterTheVectorRead) {
  const Page tea = ensure("topic", "Tea");
  const Page drinks = ensure("topic", "Drinks");
  auto teas = add(tea, {"Tea is a drink.", "Green tea is unfermented."}, "src_1", sb_store::Vectors{{1, 0}, {0, 1}});
  auto others = add(drinks, {"Water is a drink.", "Milk is a drink."}, "src_2", sb_store::Vectors{{1, 1}});
  ASSERT_EQ(teas.size(), 2u);
  ASSERT_EQ(others.size(), 2u);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Sorted here and in `sorted` below because claim ids are generated, so the order of the pairs
  // cannot be written down in advance.
  auto pages_of = [&](std::vector<std::string> ids) {
    auto pairs = store->claim_pages(ids);
    EXPECT_TRUE(pairs) << (pairs ? "" : pairs.error().message());
    Pairs out = pairs ? *pairs : Pairs{};
    std::sort(out.begin(), out.end());
    return out;
  };
  auto sorted = [](Pairs pairs) {
    std::sort(pairs.begin(), pairs.end());
    return pairs;
  };
  // This read is what later claim_pages calls may answer from, so it has to come before the
  // changes below.
  ASSERT_EQ((*store->claim_vectors())->size(), 3u) << "the last claim has no vector";
  // The list mixes claims with a vector, one without and an unknown id, so the vector set alone
  // cannot answer it.
  const std::vector<std::string> all = {teas[0].id, teas[1].id, others[0].id, others[1].id, "cl_missing"};
  EXPECT_EQ(pages_of(all), sorted({{teas[0].id, tea.id}, {teas[1].id, tea.id}, {others[0].id, drinks.id},
                                   {others[1].id, drinks.id}}));

  ASSERT_TRUE(store->merge(tea.id, drinks.id));
  EXPECT_EQ(pages_of(all), sorted({{teas[0].id, drinks.id}, {teas[1].id, drinks.id}, {others[0].id, drinks.id},
                                   {others[1].id, drinks.id}}))
      << "a merge moves the claims before the vectors are read again";
  // Reads the vectors again so that the next changes also meet a fresh set and not one already
  // outdated by the merge.
  ASSERT_EQ((*store->claim_vectors())->size(), 3u);
  const Page kept = ensure("topic", "Kept");
  auto added = add(kept, {"Kept is kept."}, "src_3", sb_store::Vectors{{1, 0}});
  // Tea's two claims now sit on Drinks but keep their origin src_1, so they go while Drinks keeps
  // its src_2 claims.
  ASSERT_TRUE(store->remove_origin("src_1"));
  EXPECT_EQ(pages_of({teas[0].id, others[0].id, added[0].id}),
            sorted({{others[0].id, drinks.id}, {added[0].id, kept.id}}));
  ASSERT_TRUE(store->delete_page(drinks.id));
  EXPECT_EQ(pages_of(all), Pairs{});
}

// The page title counts in claim search, and link lookup compares literal text without regard to
// case.
TEST_F(WikiTest, ClaimFtsWeighsThePageTitleAndBacklinksEscapeLikePatterns) {
  const Page kettles = ensure("topic", "Kettles");
  const Page other = ensure("topic", "Stoves");
  auto k = add(kettles, {"Boils water quickly."}, "src_1");
  auto s = add(other, {"Kettles sit on top.", "See [[A_B]] and [[Kettles]]."}, "src_1");
  auto hits = store->claim_fts("kettles", 10);
  ASSERT_TRUE(hits);
  // One claim matches through its page title and two through their own text, one of these inside a
  // [[link]].
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0], k[0].id);  // matched by its page title, weighted twice
  EXPECT_TRUE(store->claim_fts("", 10)->empty());

  EXPECT_EQ(*store->backlinks("kettles"), std::vector<std::string>{other.id});
  EXPECT_EQ(*store->backlinks("a_b"), std::vector<std::string>{other.id});
  auto conn = raw(path());
  // In LIKE an underscore stands for any one character, so an unescaped "a_b" would still match
  // AxB. An unescaped "%" would likewise match every link.
  exec(conn, "UPDATE claims SET text = 'See [[AxB]].' WHERE id = '" + s[1].id + "'");
  EXPECT_TRUE(store->backlinks("a_b")->empty());
  EXPECT_TRUE(store->backlinks("%")->empty());
}

// Equal scores, limits and an index row without its claim: always the ids and
// order of the join ordered by bm25().
TEST_F(WikiTest, ClaimFtsEqualsTheJoinOnTiesLimitsAndStrayIndexRows) {
  const Page kettles = ensure("topic", "Kettles");
  const Page stoves = ensure("topic", "Stoves");
  add(kettles, {"Boils water.", "Boils tea.", "Whistles."}, "src_1");
  add(stoves, {"Kettles sit on top.", "Kettles wait.", "Heat rises."}, "src_1");
  auto conn = raw(path());
  // The reference answer, written as plain SQL. bm25() gives better matches lower values, so
  // ascending order puts the best first; the weights are 1 for text and 2 for title. A negative
  // LIMIT means no limit.
  auto join = [&](std::int64_t limit) {
    std::vector<std::string> out;
    auto stmt = conn.prepare(
        "SELECT c.id FROM claims_fts f JOIN claims c ON c.rowid = f.rowid "
        "WHERE claims_fts MATCH ?1 ORDER BY bm25(claims_fts, 1.0, 2.0) LIMIT ?2");
    EXPECT_TRUE(stmt);
    if (!stmt) return out;
    EXPECT_TRUE(stmt->bind(1, std::string_view("kettles")));
    EXPECT_TRUE(stmt->bind(2, limit));
    while (*stmt->step()) out.push_back(*stmt->text(0));
    return out;
  };
  struct Case {
    std::string_view name;
    std::int64_t limit;
    std::string damage;  // raw SQL run before the query
    std::size_t size;
  };
  // The cases run in order on one database: the stray index row added by the third is still there
  // for the fourth. In the third, the stray row ranks best yet two real claims must still come
  // back, so the limit has to count claims and not index rows.
  const Case cases[] = {
      {"a limit inside a run of equal scores", 2, "", 2},
      {"no limit", -1, "", 5},
      {"the best index row has no claim", 2,
       "INSERT INTO claims_fts (rowid, text, title) VALUES (9999, 'Kettles kettles.', 'Kettles')", 2},
      {"all that remain past the stray one", 10, "", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.damage.empty()) exec(conn, c.damage);
    auto hits = store->claim_fts("kettles", c.limit);
    ASSERT_TRUE(hits) << hits.error().message();
    const auto expected = join(c.limit);
    // Checks the reference itself, so that two equally short or empty lists cannot pass as
    // agreement.
    EXPECT_EQ(expected.size(), c.size);
    EXPECT_EQ(*hits, expected);
  }
}

// tidy_wanted answers what unplaced() and dirty_pages of the four map kinds
// would tell together.
TEST_F(WikiTest, TidyWantedMatchesTheUnplacedAndDirtyListings) {
  EXPECT_FALSE(*store->tidy_wanted()) << "an empty book";
  const Page topic = ensure("topic", "Newsletters");
  EXPECT_TRUE(*store->tidy_wanted()) << "an unplaced topic";
  ASSERT_TRUE(store->place(topic.id, "Marketing > Email"));
  // Placing made an area and a domain page and left flags behind; with these cleared, neither
  // reason for tidy work remains.
  clean_all();
  EXPECT_FALSE(*store->tidy_wanted()) << "everything placed and clean";
  const std::string now = "2026-01-01T00:00:00+00:00";
  auto conn = raw(path());
  exec(conn, "INSERT INTO pages (id, kind, title, created_at, updated_at, dirty) VALUES "
             "('answer/a', 'answer', 'An answer', '" + now + "', '" + now + "', 1), "
             "('source/s', 'source', 'A source', '" + now + "', '" + now + "', 1)");
  EXPECT_FALSE(*store->tidy_wanted()) << "dirty answers and sources, unplaced or not, are no tidy work";
  for (const std::string kind : {"topic", "area", "domain"}) {
    SCOPED_TRACE(kind);
    // Clearing first leaves just one kind dirty per round, so each must be enough by itself. The
    // area and domain pages come from the placing above.
    clean_all();
    exec(conn, "UPDATE pages SET dirty = 1 WHERE kind = '" + kind + "'");
    EXPECT_TRUE(*store->tidy_wanted());
    EXPECT_FALSE(store->dirty_pages({"topic", "method", "area", "domain"})->empty());
  }
  clean_all();
  exec(conn, "UPDATE pages SET kind = 'method' WHERE id = '" + topic.id + "'");
  // Flags are clear at this point, so the missing parent is the only thing that can make the
  // answer true.
  exec(conn, "UPDATE pages SET parent = NULL WHERE id = '" + topic.id + "'");
  EXPECT_TRUE(*store->tidy_wanted()) << "an unplaced method";
  EXPECT_FALSE(store->unplaced()->empty());
}

// One page is moved through several paths, which shows how a path is read and what happens to the
// levels left behind.
TEST_F(WikiTest, PlaceBuildsTheMapAndPrunesEmptyAreasAndDomains) {
  const Page page = ensure("topic", "Newsletters");
  struct Case {
    std::string_view name;
    std::string path;
    std::optional<std::string> area;
    std::string area_path;
  };
  // The cases build on each other. Pieces past the second are dropped, a single piece gets the
  // area "General", and a path without any piece returns no area and leaves the page where the
  // case before put it.
  const Case cases[] = {
      {"three pieces", "Marketing > Email > Extra", "area/marketing/email", "Marketing > Email"},
      {"one piece", "Sales", "area/sales/general", "Sales > General"},
      {"separators only", " > / \xe2\x80\xba ", std::nullopt, "Sales > General"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clean_all();
    auto area = store->place(page.id, c.path);
    ASSERT_TRUE(area) << area.error().message();
    EXPECT_EQ(*area, c.area);
    auto paths = store->area_paths();
    ASSERT_TRUE(paths);
    ASSERT_EQ(paths->size(), 1u);  // the area left behind went, with its domain
    EXPECT_EQ((*paths)[0].second, c.area_path);
  }
  EXPECT_EQ((*store->page(page.id))->parent, "area/sales/general");
  EXPECT_TRUE(store->unplaced()->empty());
  auto kids = store->children("area/sales/general");
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 1u);
  EXPECT_EQ((*kids)[0].id, page.id);
  reopen();
  auto pages = store->pages();
  std::vector<std::string> ids;
  for (const auto& p : *pages) ids.push_back(p.id);
  // Only the last area and its domain remain beside the page; the Marketing levels are gone from
  // the database too, not just from the map listing.
  EXPECT_EQ(ids, (std::vector<std::string>{"area/sales/general", "domain/sales", page.id}));
}

// Merging and title tidying share a test because tidying a title can end in a merge.
TEST_F(WikiTest, MergeMovesClaimsAfterTheTargetsAndTidyTitlesMergesOrRenames) {
  const Page into = ensure("topic", "Email");
  const Page from = ensure("topic", "Mail");
  add(into, {"One.", "Two."}, "src_1");
  add(from, {"Three."}, "src_2");
  // A missing target is no error, but nothing is moved or deleted; a caller cannot tell from the
  // result that the merge took place.
  ASSERT_TRUE(store->merge(from.id, "topic/missing"));
  EXPECT_TRUE(*store->page(from.id));
  ASSERT_TRUE(store->merge(from.id, into.id));
  EXPECT_FALSE(*store->page(from.id));
  auto claims = store->claims(into.id);
  ASSERT_EQ(claims->size(), 3u);
  EXPECT_EQ((*claims)[2].text, "Three.");
  // The target's claims hold 0 and 1, so the moved one is renumbered to 2.
  EXPECT_EQ((*claims)[2].ord, 2);
  auto conn = raw(path());
  // The search index keeps its own copy of the page title, which must follow the claim, or
  // searches would still match it under "Mail".
  EXPECT_EQ(one(conn, "SELECT title FROM claims_fts WHERE text = 'Three.'"), "Email");

  const std::string now = "2026-01-01T00:00:00+00:00";
  // Three outcomes: without its prefix the first title equals "Email", so that page is merged; the
  // second is renamed with its spaces collapsed; the answer is left alone. The merge and the
  // rename give the count of 2.
  exec(conn, "INSERT INTO pages (id, kind, title, created_at, updated_at) VALUES "
             "('topic/x', 'topic', 'Topic: email', '" + now + "', '" + now + "'), "
             "('topic/y', 'method', 'Method:   Cold   calls', '" + now + "', '" + now + "'), "
             "('answer/z', 'answer', 'Topic: kept', '" + now + "', '" + now + "')");
  auto count = store->tidy_titles();
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 2u);
  EXPECT_FALSE(*store->page("topic/x"));
  EXPECT_EQ((*store->page("topic/y"))->title, "Cold calls");
  EXPECT_EQ((*store->page("answer/z"))->title, "Topic: kept");
  EXPECT_EQ(*store->tidy_titles(), 0u) << "tidy titles are left alone";
  EXPECT_EQ((*store->page("topic/y"))->title, "Cold calls");
  expect_intact(path());
}

// Removing an origin treats pages by kind and by what they have left: an emptied topic goes, an
// emptied answer stays, and a page with other claims is only marked dirty.
TEST_F(WikiTest, RemoveOriginDeletesEmptiedTopicsKeepsAnswersAndMarksParents) {
  const Page topic = ensure("topic", "Alpha");
  const Page answer = ensure("answer", "Beta?");
  const Page shared = ensure("topic", "Gamma");
  ensure("source", "Source one", "src_1");
  ASSERT_TRUE(store->place(topic.id, "Dom > Area1"));
  ASSERT_TRUE(store->place(shared.id, "Dom > Area2"));
  ASSERT_TRUE(store->place(answer.id, "Dom > Area2"));
  add(topic, {"From one."}, "src_1");
  add(answer, {"Also from one."}, "src_1");
  add(shared, {"From one too.", "From two."}, "src_2");
  // Gamma now has two claims from src_2 and one from src_1, so it survives the removal with two.
  add(shared, {"Only one."}, "src_1");
  clean_all();
  auto affected = store->remove_origin("src_1");
  ASSERT_TRUE(affected) << affected.error().message();
  // As many as the pages that lost a claim: Alpha, Beta? and Gamma.
  EXPECT_EQ(affected->size(), 3u);
  EXPECT_FALSE(*store->page(topic.id));
  EXPECT_TRUE(*store->page(answer.id));
  EXPECT_FALSE(*store->page("source/src_1"));
  EXPECT_EQ(dirty(shared.id), "1");
  // The area's own row has not lost a claim; it is marked because pages beneath it changed.
  EXPECT_EQ(dirty("area/dom/area2"), "1");
  // Area1 lost its only page and went with the prune.
  EXPECT_FALSE(*store->page("area/dom/area1"));
  EXPECT_EQ(store->claims(shared.id)->size(), 2u);
  // Both words occur only in removed claims, so a hit would mean that their index rows were left
  // behind.
  EXPECT_TRUE(store->claim_fts("only OR also", 10)->empty());
  expect_intact(path());
}

// An error from remove_origin does not mean that nothing changed: the claims are already gone when
// pruning fails.
TEST_F(WikiTest, ClaimGenerationMovesEvenWhenPruningFailsAfterTheCommit) {
  const Page page = ensure("topic", "Alpha");
  add(page, {"Kept out of search once removed."}, "src_1", sb_store::Vectors{{1, 0}});
  ASSERT_EQ((*store->claim_vectors())->size(), 1u);
  ASSERT_TRUE(store->ensure_level("area", "Lonely", std::nullopt));  // an area with no pages
  auto conn = raw(path());
  // The trigger refuses only the deletion of area pages. Removing the claims and the emptied topic
  // goes through, and the failure comes at the Lonely area, which pruning tries to delete.
  exec(conn, "CREATE TRIGGER no_prune BEFORE DELETE ON pages WHEN old.kind = 'area' "
             "BEGIN SELECT RAISE(ABORT, 'pruning refused'); END");
  auto removed = store->remove_origin("src_1");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().message(), "database error: pruning refused");
  EXPECT_TRUE(store->claims(page.id)->empty());  // the commit stood
  // Had the generation stayed the same, the set read earlier with its one vector would still be
  // served for a claim that no longer exists.
  EXPECT_TRUE((*store->claim_vectors())->empty());
}

}  // namespace
