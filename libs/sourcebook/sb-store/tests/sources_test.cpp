// Sources and passages: writes that survive reopening, cascades into the
// full-text index, ranked search and the vector set of ready sources.

#include <sb_domain/text.hpp>
#include <sb_store/vectors.hpp>

#include "store_fixture.hpp"

namespace {

using namespace sb_store_test;
using sb_domain::model::Kind;
using sb_store::SourcePatch;

class SourcesTest : public StoreTest {
 protected:
  // Returns the new id, or an empty string after recording a failure. ASSERT cannot be used here,
  // as it needs a function returning void. The default title "T" is what later checks expect of an
  // untouched source.
  std::string add(const std::string& origin, const std::string& title = "T") {
    auto s = store->add_source(Kind::kWeb, title, origin, {});
    EXPECT_TRUE(s) << (s ? "" : s.error().message());
    return s ? s->id : "";
  }
};

TEST_F(SourcesTest, AddedSourceHasItsDefaultsAndSurvivesReopening) {
  platform::json::Object meta;
  meta.insert_or_assign("video_id", "abc");
  auto added = store->add_source(Kind::kYoutube, "Talk", "https://youtu.be/abc", meta);
  ASSERT_TRUE(added);
  // rfind with position 0 can match only at the start, so a result of 0 means the id begins with
  // the prefix.
  EXPECT_EQ(added->id.rfind("src_", 0), 0u);
  EXPECT_EQ(added->status, "queued");
  EXPECT_EQ(added->wiki_status, "pending");
  EXPECT_EQ(added->wiki_progress, "");
  EXPECT_EQ(added->chunks, 0);
  reopen();
  auto found = store->find_source("https://youtu.be/abc");
  // The lookup has two layers: the outer one says whether the query worked, the inner one whether
  // a row was found. Both are checked before the row is used, and the miss below strips the outer
  // layer so that only the absence is tested.
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, added->id);
  EXPECT_EQ((*found)->kind, Kind::kYoutube);
  EXPECT_EQ((*found)->meta_str("video_id"), "abc");
  EXPECT_FALSE(*store->find_source("https://elsewhere.example"));
}

TEST_F(SourcesTest, SourcesOfTheSameSecondListTheLaterInsertedFirst) {
  const std::string a = add("https://a.example");
  const std::string b = add("https://b.example");
  auto conn = raw(path());
  // Giving both rows the same time through another connection leaves the insertion order as the
  // only thing that can decide, so b must come before a.
  exec(conn, "UPDATE sources SET created_at = '2026-01-01T00:00:00+00:00'");
  auto list = store->sources();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, b);
  EXPECT_EQ((*list)[1].id, a);
}

TEST_F(SourcesTest, SourceStatesFollowTheListingOrderAndStatuses) {
  EXPECT_TRUE(store->source_states()->empty());
  const std::string a = add("https://a.example");
  const std::string b = add("https://b.example");
  const std::string c = add("https://c.example");
  // b is left alone and so shows the defaults, queued and pending, in the expected list.
  ASSERT_TRUE(store->update_source(a, SourcePatch{.status = "ready", .wiki_status = "building"}));
  ASSERT_TRUE(store->update_source(c, SourcePatch{.status = "failed"}));
  auto conn = raw(path());
  // One second for a and b: the later inserted lists first, as in `sources`.
  exec(conn, "UPDATE sources SET created_at = '2026-01-01T00:00:00+00:00' WHERE id IN ('" + a + "', '" + b + "')");
  // c was inserted last but gets the oldest time, so it must list last: time decides first,
  // insertion order only within one second.
  exec(conn, "UPDATE sources SET created_at = '2025-01-01T00:00:00+00:00' WHERE id = '" + c + "'");
  auto listed = store->sources();
  auto states = store->source_states();
  ASSERT_TRUE(listed && states);
  std::vector<sb_store::SourceState> expected;
  // Building the expectation from `sources` ties the two listings together. The literal list below
  // then fixes the order itself, so both being wrong in the same way would still fail.
  for (const auto& s : *listed) expected.push_back({s.id, s.status, s.wiki_status});
  EXPECT_EQ(*states, expected);
  EXPECT_EQ(*states, (std::vector<sb_store::SourceState>{
                         {b, "queued", "pending"}, {a, "ready", "building"}, {c, "failed", "pending"}}));
}

TEST_F(SourcesTest, UpdateSourceWritesOnlyThePatchAndMovesTheGenerationOnStatus) {
  const std::string id = add("https://a.example");
  // Sets an error first, so that the cases can tell a patch that leaves the column alone from one
  // that clears it.
  ASSERT_TRUE(store->update_source(id, SourcePatch{.error = std::optional<std::string>("boom")}));
  struct Case {
    std::string_view name;
    std::string id;
    SourcePatch patch;
    std::string error;  // expected afterwards
    std::string title;
    bool moves_generation;
  };
  // The cases run in order on one row and build on each other: the title "New" and the cleared
  // error carry over into the rows after them. Leaving `error` out keeps the column, while giving
  // it an empty optional writes NULL.
  const Case cases[] = {
      {"no fields, unknown id", "src_missing", {}, "boom", "T", false},
      {"no fields", id, {}, "boom", "T", false},
      {"fields, unknown id", "src_missing", {.title = "X"}, "boom", "T", false},
      {"title only keeps error", id, {.title = "New"}, "boom", "New", false},
      {"error cleared", id, {.error = std::optional<std::string>()}, "NULL", "New", false},
      {"status moves generation", id, {.status = "ready"}, "NULL", "New", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Taken anew in each round, because the generation is compared only across this one update.
    const auto before = store->chunk_generation();
    // An update of an unknown id counts as success and changes nothing.
    ASSERT_TRUE(store->update_source(c.id, c.patch));
    EXPECT_EQ(store->chunk_generation() != before, c.moves_generation);
    auto conn = raw(path());
    // Reads the existing source, not `c.id`, so the unknown-id cases prove that the patch did not
    // land on another row.
    EXPECT_EQ(one(conn, "SELECT COALESCE(error, 'NULL') FROM sources WHERE id = '" + id + "'"), c.error);
    EXPECT_EQ(one(conn, "SELECT title FROM sources WHERE id = '" + id + "'"), c.title);
  }
  platform::json::Object meta;
  meta.insert_or_assign("duration", 12);
  // Writes the remaining fields together and reads them after reopening, so the values must come
  // from the file and not from memory.
  ASSERT_TRUE(store->update_source(id, {.kind = Kind::kPdf, .meta = meta, .wiki_status = "done",
                                        .wiki_error = std::optional<std::string>("w"), .wiki_progress = "3/4"}));
  reopen();
  auto s = store->source(id);
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->kind, Kind::kPdf);
  EXPECT_EQ(platform::json::Value((*s)->meta), platform::json::Value(meta));
  EXPECT_EQ((*s)->wiki_status, "done");
  EXPECT_EQ((*s)->wiki_error, "w");
  EXPECT_EQ((*s)->wiki_progress, "3/4");
}

TEST_F(SourcesTest, ReplaceChunksStoresVectorsInOrderAndAFailedReplaceKeepsTheOldPassages) {
  // There are three passages but only two vectors. Vectors pair with passages by position, so the
  // third passage is stored with a NULL embedding.
  const std::string id = add("https://a.example");
  ASSERT_TRUE(store->replace_chunks(id, {passage(id, 0, "one"), passage(id, 1, "two"), passage(id, 2, "three")},
                                    {{1.0f, -2.0f}, {0.5f, 0.25f}}));
  {
    auto conn = raw(path());
    // 1.0f and -2.0f as little-endian floats, eight hex digits each.
    EXPECT_EQ(one(conn, "SELECT hex(embedding) FROM chunks WHERE seq = 0"), "0000803F000000C0");
    EXPECT_EQ(one(conn, "SELECT embedding IS NULL FROM chunks WHERE seq = 2"), "1");
    // `passage` sets "para" to seq + 1, so seq 1 carries 2.
    EXPECT_EQ(one(conn, "SELECT locator FROM chunks WHERE seq = 1"), "{\"para\":2}");
  }
  // The second passage repeats the first id: the insert fails and nothing of
  // the replacement stays.
  auto failed = store->replace_chunks(id, {passage(id, 0, "new"), passage(id, 0, "dup")}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "database error: UNIQUE constraint failed: chunks.id");
  reopen();
  auto chunks = store->chunks(id);
  ASSERT_TRUE(chunks);
  // All three old passages must be back, although the replacement had only two and its first one
  // was valid by itself. Removing the old rows and inserting the new ones has to succeed or fail
  // as one step.
  ASSERT_EQ(chunks->size(), 3u);
  EXPECT_EQ((*chunks)[0].text, "one");
  EXPECT_EQ((*chunks)[2].text, "three");
  EXPECT_EQ(platform::json::Value((*chunks)[1].locator).find("para")->number_text(), "2");
  auto at = store->chunk_at(id, 1);
  ASSERT_TRUE(at && *at);
  EXPECT_EQ((*at)->id, id + ":1");
  // A position that holds no passage is an empty answer, not an error.
  EXPECT_FALSE(*store->chunk_at(id, -1));
  EXPECT_TRUE(*store->chunk(id + ":2"));
  EXPECT_EQ((*store->source(id))->chunks, 3);

  // The vector set takes in ready sources only, so without this status the set read next would
  // lack these vectors.
  ASSERT_TRUE(store->update_source(id, {.status = "ready"}));
  auto set = store->chunk_vectors();
  ASSERT_TRUE(set);
  // The passage without an embedding is left out, giving two rows of width 2. Their floats lie one
  // row after the other in a single flat array.
  EXPECT_EQ((*set)->size(), 2u);
  EXPECT_EQ((*set)->dim(), 2u);
  EXPECT_EQ((*set)->data(), (std::vector<float>{1.0f, -2.0f, 0.5f, 0.25f}));
  // Unchanged generation: the same shared set.
  EXPECT_EQ(set->get(), store->chunk_vectors()->get());
  expect_intact(path());
}

// Single-row reads reuse their prepared statements and answer repeats from
// memory: each read sees the writes before it, by the store or another
// connection, misses leave nothing behind, and no read stays open after a
// call (a full checkpoint by another connection would find it busy).
TEST_F(SourcesTest, RepeatedSingleReadsSeeEachWriteAndHoldNoReadOpen) {
  const std::string id = add("https://a.example", "First");
  ASSERT_TRUE(store->replace_chunks(id, {passage(id, 0, "one")}, {}));
  // The second round repeats each question, hits and misses alike, so an answer kept from the
  // first round must be equally right.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ((*store->chunk(id + ":0"))->text, "one");
    EXPECT_EQ((*store->source(id))->title, "First");
    EXPECT_FALSE(*store->chunk("nope:0"));
    EXPECT_FALSE(*store->source("src_nope"));
  }
  // The new passage 0 reuses the id just read twice, so an answer remembered from before the
  // replacement would show up as "one".
  ASSERT_TRUE(store->replace_chunks(id, {passage(id, 0, "new"), passage(id, 1, "two")}, {}));
  {
    // This write goes past the store, which therefore cannot learn of it from its own calls and
    // has to notice the change in the database. The block closes the connection before the reads
    // that follow.
    auto conn = raw(path());
    exec(conn, "UPDATE sources SET title = 'Renamed' WHERE id = '" + id + "'");
  }
  EXPECT_EQ((*store->chunk(id + ":0"))->text, "new");
  EXPECT_EQ((*store->source(id))->title, "Renamed");
  EXPECT_EQ((*store->source(id))->chunks, 2);
  ASSERT_TRUE(store->update_source(id, {.status = "ready"}));
  EXPECT_EQ((*store->source(id))->status, "ready");
  const std::string other = add("https://b.example");
  EXPECT_EQ((*store->source(other))->title, "T");
  // The source was read just before, so its remembered row must not outlive the delete.
  ASSERT_TRUE(store->delete_source(other));
  EXPECT_FALSE(*store->source(other));
  auto conn = raw(path());
  EXPECT_EQ(one(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0") << "not busy";
}

TEST_F(SourcesTest, ChunkVectorsHoldOnlyReadySources) {
  const std::string ready = add("https://a.example");
  const std::string queued = add("https://b.example");
  // Both sources get a vector, so their status is the only reason for one to be missing from the
  // set.
  ASSERT_TRUE(store->replace_chunks(ready, {passage(ready, 0, "a")}, {{1, 0}}));
  ASSERT_TRUE(store->replace_chunks(queued, {passage(queued, 0, "b")}, {{0, 1}}));
  ASSERT_TRUE(store->update_source(ready, {.status = "ready"}));
  auto set = store->chunk_vectors();
  ASSERT_TRUE(set);
  EXPECT_EQ((*set)->ids(), std::vector<std::string>{ready + ":0"});
  // The change of status moves the generation, so the next call builds a new set with both sources
  // in it.
  ASSERT_TRUE(store->update_source(queued, {.status = "ready"}));
  EXPECT_EQ((*store->chunk_vectors())->size(), 2u);
}

// A book embedded again: only vectors of another width than the new ones are
// replaced, so one written meanwhile by the embedder in use stays; the shared
// sets are built anew.
TEST_F(SourcesTest, VectorsOfAnotherWidthAreReplacedAndTheSetsRebuilt) {
  const std::string id = add("https://a.example");
  // Starts with everything at width 3, passages and claims alike, because the width check further
  // down covers both tables.
  ASSERT_TRUE(store->replace_chunks(id, {passage(id, 0, "a"), passage(id, 1, "b"), passage(id, 2, "c")},
                                    {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}));
  ASSERT_TRUE(store->update_source(id, {.status = "ready"}));
  auto page = store->ensure_page("topic", "Letters", std::nullopt);
  ASSERT_TRUE(page);
  auto claims = store->add_claims(*page, {{"fact", "A is first", {}, ""}, {"fact", "B is second", {}, ""}}, id,
                                  sb_store::Vectors{{1, 0, 0}, {0, 1, 0}});
  ASSERT_TRUE(claims);
  ASSERT_EQ(claims->size(), 2u);
  EXPECT_TRUE(*store->has_vectors_of_width(3));
  EXPECT_FALSE(*store->has_vectors_of_width(2));
  // Holding the old set keeps its memory in use, so the pointer comparison after the replacement
  // cannot be fooled by a new set at the same address.
  const auto before = *store->chunk_vectors();
  EXPECT_EQ(before->dim(), 3u);

  // Passage 1 was meanwhile written by the new embedder.
  {
    auto conn = raw(path());
    // The bytes are the floats 1.0 and 0.0, a vector that already has the new width of 2.
    exec(conn, "UPDATE chunks SET embedding = X'0000803F00000000' WHERE id = '" + id + ":1'");
  }
  // Two of the four entries are written. Passages 0 and 2 go from width 3 to 2, passage 1 already
  // has width 2 and keeps its vector, and the last id matches no row, which is skipped without an
  // error.
  auto replaced = store->replace_chunk_vectors({{id + ":0", {0.5f, 0.5f}}, {id + ":1", {9, 9}}, {id + ":2", {0, 1}},
                                                {"src_gone:0", {1, 1}}});
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(*replaced, 2u);
  auto set = store->chunk_vectors();
  ASSERT_TRUE(set);
  EXPECT_NE(set->get(), before.get());
  EXPECT_EQ((*set)->dim(), 2u);
  // The middle pair is still {1, 0}, not the {9, 9} that was offered.
  EXPECT_EQ((*set)->data(), (std::vector<float>{0.5f, 0.5f, 1, 0, 0, 1}));
  EXPECT_TRUE(*store->has_vectors_of_width(3)) << "the claims still have the old width";

  // Claims follow the same rule as passages. Once both are at width 2, nothing of width 3 remains,
  // and offering another vector of width 2 replaces nothing.
  EXPECT_EQ(*store->replace_claim_vectors({{(*claims)[0].id, {1, 0}}, {(*claims)[1].id, {0, 1}}}), 2u);
  EXPECT_EQ((*store->claim_vectors())->dim(), 2u);
  EXPECT_FALSE(*store->has_vectors_of_width(3));
  EXPECT_EQ(*store->replace_claim_vectors({{(*claims)[0].id, {7, 7}}}), 0u) << "already this width";
  EXPECT_EQ((*store->chunk(id + ":0"))->text, "a");
  expect_intact(path());
}

TEST_F(SourcesTest, DeleteCascadesToPassagesAndTheFullTextIndex) {
  const std::string id = add("https://a.example");
  const std::string other = add("https://b.example");
  ASSERT_TRUE(store->replace_chunks(id, {passage(id, 0, "zebra crossing"), passage(id, 1, "zebra stripes")}, {}));
  ASSERT_TRUE(store->replace_chunks(other, {passage(other, 0, "zebra herd")}, {}));
  // Three hits across two sources are the starting point: deleting the first must take away
  // exactly its two.
  EXPECT_EQ(store->chunk_fts("zebra", 10)->size(), 3u);
  // The returned flag tells whether a row was deleted; an unknown id gives false and not an error.
  EXPECT_EQ(*store->delete_source("src_missing"), false);
  EXPECT_EQ(*store->delete_source(id), true);
  reopen();
  auto hits = store->chunk_fts("zebra", 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].first, other + ":0");
  EXPECT_TRUE(store->chunks(id)->empty());
  // A bare delete of the source row cascades through the foreign key too.
  auto conn = raw(path());
  exec(conn, "PRAGMA foreign_keys=ON; DELETE FROM sources WHERE id = '" + other + "'");
  EXPECT_TRUE(store->chunk_fts("zebra", 10)->empty());
  expect_intact(path());
}

TEST_F(SourcesTest, ChunkFtsRanksLikeBm25WithNegatedScoresAndFoldsDiacritics) {
  const std::string id = add("https://a.example");
  // Passage 0 has "cafe" without its accent, passage 1 matches through its text and its heading,
  // passage 2 has no word of the question, and passage 3 repeats the word. So three hits are due,
  // and the first depends on accents being folded.
  ASSERT_TRUE(store->replace_chunks(id,
                                    {passage(id, 0, "a quiet cafe by the river", "Travel"),
                                     passage(id, 1, "tea and more tea", "Café menu"),
                                     passage(id, 2, "nothing relevant"),
                                     passage(id, 3, "café café café society", "Café")},
                                    {}));
  const std::string q = sb_domain::text::fts_query("Where is the café or tea?");
  auto hits = store->chunk_fts(q, 10);
  ASSERT_TRUE(hits);
  // The same ids and scores as ordering by bm25() itself.
  auto conn = raw(path());
  // bm25() gives lower numbers to better matches, so ascending order puts the best first, and the
  // scores are negated below to make higher better. The weights 1.0 and 0.5 apply to text and
  // heading.
  auto bare = conn.prepare(
      "SELECT c.id, bm25(chunks_fts, 1.0, 0.5) AS score FROM chunks_fts JOIN chunks c ON c.rowid = chunks_fts.rowid "
      "WHERE chunks_fts MATCH ?1 ORDER BY score LIMIT ?2");
  ASSERT_TRUE(bare);
  ASSERT_TRUE(bare->bind(1, q));
  ASSERT_TRUE(bare->bind(2, std::int64_t{10}));
  std::vector<std::pair<std::string, double>> expected;
  while (*bare->step()) expected.emplace_back(*bare->text(0), -*bare->real(1));
  ASSERT_EQ(hits->size(), 3u);
  // The scores are compared exactly, with no tolerance, so the store must use the same weights as
  // the query above.
  ASSERT_EQ(*hits, expected);
  EXPECT_GT((*hits)[0].second, (*hits)[1].second);
  EXPECT_GT((*hits)[2].second, 0.0);
  EXPECT_EQ(store->chunk_fts(q, 2)->size(), 2u);
  // An empty query gives an empty list, while the malformed one below reaches FTS5 and comes back
  // as an error.
  EXPECT_TRUE(store->chunk_fts("", 5)->empty());
  auto bad = store->chunk_fts("\"unbalanced", 5);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("database error: ", 0), 0u);
}

// Equal scores, a limit that cuts through them and an index row whose passage
// is gone: always the rows, scores and order of the join ordered by bm25().
TEST_F(SourcesTest, ChunkFtsEqualsTheJoinOnTiesLimitsAndStrayIndexRows) {
  const std::string a = add("https://a.example");
  const std::string b = add("https://b.example");
  std::vector<sb_domain::model::Chunk> first, second;
  // Source a gives three "zebra herd" and three "zebra and lion", and the next line adds two
  // "zebra herd" and four "a lion". Eight passages hold a searched word. The five "zebra herd"
  // ones share text and heading, so their scores are equal and a limit of 3 cuts among them.
  for (int i = 0; i < 6; ++i) first.push_back(passage(a, i, i % 2 == 0 ? "zebra herd" : "zebra and lion", "Plains"));
  for (int i = 0; i < 6; ++i) second.push_back(passage(b, i, i % 3 == 0 ? "zebra herd" : "a lion", "Plains"));
  ASSERT_TRUE(store->replace_chunks(a, first, {}));
  ASSERT_TRUE(store->replace_chunks(b, second, {}));
  const std::string q = sb_domain::text::fts_query("zebra herd");

  auto conn = raw(path());
  // The reference answer, run on the damaged index as well. The join drops index rows without a
  // passage before the limit counts, and a limit of -1 means no limit in SQLite.
  auto join = [&](std::int64_t limit) {
    std::vector<std::pair<std::string, double>> out;
    auto stmt = conn.prepare(
        "SELECT c.id, bm25(chunks_fts, 1.0, 0.5) AS score FROM chunks_fts JOIN chunks c ON c.rowid = chunks_fts.rowid "
        "WHERE chunks_fts MATCH ?1 ORDER BY score LIMIT ?2");
    EXPECT_TRUE(stmt);
    if (!stmt) return out;
    EXPECT_TRUE(stmt->bind(1, q));
    EXPECT_TRUE(stmt->bind(2, limit));
    while (*stmt->step()) out.emplace_back(*stmt->text(0), -*stmt->real(1));
    return out;
  };
  struct Case {
    std::string_view name;
    std::int64_t limit;
    std::string damage;  // raw SQL run before the query
    std::size_t size;
  };
  // The stray row has no matching rowid in `chunks` and ranks first. A limit of 3 taken before the
  // join would spend one place on it and return two passages. The damage stays for the case after
  // it, where 20 asks for more than the eight real matches.
  const Case cases[] = {
      {"a limit inside a run of equal scores", 3, "", 3},
      {"no limit", -1, "", 8},
      {"the best index row has no passage", 3,
       "INSERT INTO chunks_fts(rowid, text, heading) VALUES (9999, 'zebra herd zebra herd', 'zebra')", 3},
      {"more rows than remain past the stray one", 20, "", 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.damage.empty()) exec(conn, c.damage);
    auto hits = store->chunk_fts(q, c.limit);
    ASSERT_TRUE(hits) << hits.error().message();
    const auto expected = join(c.limit);
    // Checks the reference itself, so that two equally short or empty lists cannot pass as a
    // match.
    EXPECT_EQ(expected.size(), c.size);
    EXPECT_EQ(*hits, expected);
  }
}

TEST_F(SourcesTest, QueryPlansUseIndexesWithoutTemporarySorts) {
  auto conn = raw(path());
  struct Case {
    std::string_view name;
    std::string sql;
    std::string_view must;
  };
  // Plans are made for exactly the SQL written here, with the parameters unbound. When one of
  // these queries changes elsewhere, its text has to be changed here as well for the check to mean
  // anything.
  const Case cases[] = {
      {"chunk_fts",
       "SELECT c.id, chunks_fts.rank FROM chunks_fts JOIN chunks c ON c.rowid = chunks_fts.rowid "
       "WHERE chunks_fts MATCH ?1 AND chunks_fts.rank MATCH 'bm25(1.0, 0.5)' ORDER BY chunks_fts.rank LIMIT ?2",
       "VIRTUAL TABLE INDEX"},
      {"claim_fts",
       "SELECT c.id FROM claims_fts f JOIN claims c ON c.rowid = f.rowid "
       "WHERE claims_fts MATCH ?1 AND f.rank MATCH 'bm25(1.0, 2.0)' ORDER BY f.rank LIMIT ?2",
       "VIRTUAL TABLE INDEX"},
      {"messages_of", "SELECT * FROM messages WHERE conversation_id = ?1 ORDER BY created_at, rowid",
       "USING INDEX messages_conversation"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = platform::sqlite::explain_plan(conn, c.sql);
    ASSERT_TRUE(plan) << plan.error().text;
    std::string all;
    // The steps are joined into one text so that the wanted phrase may stand in any of them, and a
    // failure prints the whole plan.
    for (const auto& line : *plan) all += line + "\n";
    EXPECT_NE(all.find(c.must), std::string::npos) << all;
    // TEMP B-TREE in a plan means SQLite sorts the rows itself. The two ranked queries must take
    // their order from the full-text index; messages_of is held only to the use of its index.
    if (c.name != "messages_of") {
      EXPECT_EQ(all.find("TEMP B-TREE"), std::string::npos) << all;
    }
  }
}

}  // namespace
