// Sources and their passages.

#include <sb_domain/ids.hpp>

#include "internal.hpp"

namespace sb_store::sqlite {

namespace model = sb_domain::model;
using detail::Connection;
using detail::Statement;

namespace {

// The count is a subquery for each source, so a source without chunks still gives a row, with 0,
// where an inner join would drop it. The alias must stay "chunks", the name that sources::source
// reads.
constexpr std::string_view kSourceQuery =
    "SELECT s.*, (SELECT COUNT(*) FROM chunks c WHERE c.source_id = s.id) AS chunks FROM sources s";

// The suffix enters the SQL as it stands, so it must be fixed text; values belong in bound
// parameters, as the callers here do it.
std::string source_query(std::string_view suffix) {
  std::string sql(kSourceQuery);
  sql += suffix;
  return sql;
}

}  // namespace

// Called by source from inside its with_conn callback, which caches the result even when no row
// was found. The query text is static, so it is put together once.
Result<std::optional<model::Source>> SqliteStorage::source_locked(const std::string& id) {
  static const std::string by_id = source_query(" WHERE id = ?1");
  SB_TRY(stmt, kept_locked(by_id, id));
  return detail::read_first<model::Source>(*stmt, sources::source);
}

// Inserts the row as 'queued', then reads it back through source, so the result also carries what
// the INSERT leaves to the schema, such as wiki_status 'pending', and the chunk count. The read is
// a separate step after the insert: if the row is gone by then, the call fails with no_rows.
Result<model::Source> SqliteStorage::add_source(model::Kind kind, const std::string& title, const std::string& origin,
                                                platform::json::Object meta) {
  const std::string id = sb_domain::new_id("src");
  const std::string meta_text = detail::write_json(platform::json::Value(std::move(meta)));
  SB_CHECK((with_conn<void>("add_source", [&](Connection& conn) -> Result<void> {
    SB_CHECK(detail::run(conn,
                         "INSERT INTO sources (id, kind, title, origin, status, created_at, meta) "
                         "VALUES (?1,?2,?3,?4,'queued',?5,?6)",
                         id, std::string(model::kind_text(kind)), title, origin, sb_domain::now(), meta_text));
    return {};
  })));
  SB_TRY(found, source(id));
  if (!found) return tl::unexpected(StoreError::no_rows());
  return std::move(*found);
}

// The schema does not make origin unique and the query sets no order, so with several matches the
// caller must not rely on which one it gets.
Result<std::optional<model::Source>> SqliteStorage::find_source(const std::string& origin) {
  return with_conn<std::optional<model::Source>>("find_source", [&](Connection& conn) -> Result<std::optional<model::Source>> {
    SB_TRY(stmt, detail::prepare(conn, source_query(" WHERE origin = ?1"), origin));
    return detail::read_first<model::Source>(stmt, sources::source);
  });
}

Result<std::vector<model::Source>> SqliteStorage::sources() {
  return with_conn<std::vector<model::Source>>("sources", [&](Connection& conn) -> Result<std::vector<model::Source>> {
    // rowid settles the order of sources with the same created_at, the higher one first.
    SB_TRY(stmt, detail::prepare(conn, source_query(" ORDER BY s.created_at DESC, s.rowid DESC")));
    // Here sources:: means the namespace and not this method, since a name before :: is looked up
    // only among namespaces, types and templates of types.
    return detail::read_all<model::Source>(stmt, sources::source);
  });
}

// A light form of sources, in the same order: it parses no meta and counts no chunks. The columns
// are read by position, so the SELECT list and the indexes 0, 1 and 2 must change together.
Result<std::vector<SourceState>> SqliteStorage::source_states() {
  return with_conn<std::vector<SourceState>>("source_states", [&](Connection& conn) -> Result<std::vector<SourceState>> {
    SB_TRY(stmt, detail::prepare(conn, "SELECT id, status, wiki_status FROM sources ORDER BY created_at DESC, rowid DESC"));
    std::vector<SourceState> out;
    SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
      SB_TRY_DB(id, row.text(0));
      SB_TRY_DB(status, row.text(1));
      SB_TRY_DB(wiki_status, row.text(2));
      out.push_back(SourceState{std::move(id), std::move(status), std::move(wiki_status)});
      return {};
    }));
    return out;
  });
}

Result<std::optional<model::Source>> SqliteStorage::source(const std::string& id) {
  return with_conn<std::optional<model::Source>>(
      "source", [&](Connection& conn) -> Result<std::optional<model::Source>> {
        // Its own read transaction: the row read is of the version checked.
        SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
        // Must come before the lookup: it empties the cache if the database has changed since the
        // entries were read, and only then can a hit be used.
        SB_CHECK(sync_read_cache_locked());
        auto& cache = read_cache_.sources;
        auto cached = cache.find(id);
        if (cached == cache.end()) {
          SB_TRY(row, source_locked(id));
          // A full cache is emptied as a whole instead of dropping single rows. That invalidates
          // the iterator in cached, which the emplace then sets anew. An id with no row is stored
          // as an empty optional, so asking for it again skips the query until the next change.
          if (cache.size() >= detail::kCachedRows) cache.clear();
          cached = cache.emplace(id, std::move(row)).first;
        }
        std::optional<model::Source> out = cached->second;
        SB_CHECK_DB(tx.commit());
        return out;
      });
}

// Writes just the fields present in the patch. One with title and status gives "UPDATE sources SET
// title = ?, status = ? WHERE id = ?". An empty patch succeeds without touching the database, and
// an id that matches no row is not reported as an error.
Result<void> SqliteStorage::update_source(const std::string& id, const SourcePatch& patch) {
  using Value = std::optional<std::string>;
  std::vector<std::pair<std::string_view, Value>> sets;
  if (patch.kind) sets.emplace_back("kind", std::string(model::kind_text(*patch.kind)));
  if (patch.title) sets.emplace_back("title", *patch.title);
  if (patch.status) sets.emplace_back("status", *patch.status);
  if (patch.error) sets.emplace_back("error", *patch.error);
  if (patch.meta) sets.emplace_back("meta", detail::write_json(platform::json::Value(*patch.meta)));
  if (patch.wiki_status) sets.emplace_back("wiki_status", *patch.wiki_status);
  if (patch.wiki_error) sets.emplace_back("wiki_error", *patch.wiki_error);
  if (patch.wiki_progress) sets.emplace_back("wiki_progress", *patch.wiki_progress);
  if (sets.empty()) return {};

  // Only the fixed column names above enter the text; every value is bound.
  std::string sql = "UPDATE sources SET ";
  for (std::size_t i = 0; i < sets.size(); ++i) {
    if (i != 0) sql += ", ";
    sql += sets[i].first;
    sql += " = ?";
  }
  sql += " WHERE id = ?";
  SB_CHECK((with_conn<void>("update_source", [&](Connection& conn) -> Result<void> {
    SB_TRY_DB(stmt, conn.prepare(sql));
    // SQLite numbers plain ? marks from 1 in the order they appear, so the values are bound in the
    // order of sets and the id comes last. For two fields the id is parameter 3.
    int index = 0;
    for (const auto& [column, value] : sets) SB_CHECK_DB(stmt.bind(++index, value));
    SB_CHECK_DB(stmt.bind(++index, id));
    SB_CHECK_DB(stmt.run());
    return {};
  })));
  // chunk_vectors takes only chunks of sources whose status is 'ready', so a status change can
  // alter that set, while the other fields of the patch cannot. The bump follows the write: if it
  // came first, a build in between could store the old rows under the new number and keep serving
  // them.
  if (patch.status) chunk_generation_.fetch_add(1);
  return {};
}

// Both deletes are committed together. The result tells whether the source existed. Deleting the
// chunks fires the chunks_ad trigger, which takes their text out of the search index as well.
Result<bool> SqliteStorage::delete_source(const std::string& id) {
  SB_TRY(deleted, with_conn<bool>("delete_source", [&](Connection& conn) -> Result<bool> {
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    SB_CHECK(detail::run(conn, "DELETE FROM chunks WHERE source_id = ?1", id));
    SB_TRY(rows, detail::run(conn, "DELETE FROM sources WHERE id = ?1", id));
    SB_CHECK_DB(tx.commit());
    return rows > 0;
  }));
  chunk_generation_.fetch_add(1);
  return deleted;
}

// Swaps the whole set of chunks in one transaction, so other connections see either the old set or
// the new one. Rows are deleted by source_id but inserted with each chunk's own source_id, so the
// two must agree. An empty list of chunks just clears the source.
Result<void> SqliteStorage::replace_chunks(const std::string& source_id, const std::vector<model::Chunk>& chunks,
                                           const Vectors& vectors) {
  SB_CHECK((with_conn<void>("replace_chunks", [&](Connection& conn) -> Result<void> {
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    SB_CHECK(detail::run(conn, "DELETE FROM chunks WHERE source_id = ?1", source_id));
    SB_TRY_DB(insert, conn.prepare("INSERT INTO chunks (id, source_id, seq, text, heading, locator, embedding) "
                                   "VALUES (?1,?2,?3,?4,?5,?6,?7)"));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      const model::Chunk& c = chunks[i];
      const std::string locator = detail::write_json(platform::json::Value(c.locator));
      SB_CHECK_DB(insert.bind(1, c.id));
      SB_CHECK_DB(insert.bind(2, c.source_id));
      SB_CHECK_DB(insert.bind(3, c.seq));
      SB_CHECK_DB(insert.bind(4, c.text));
      SB_CHECK_DB(insert.bind(5, c.heading));
      SB_CHECK_DB(insert.bind(6, locator));
      // Vectors pair with chunks by position. With 3 chunks and 2 vectors the third row gets a
      // NULL embedding: chunk_vectors leaves it out, but text search still finds it. Vectors
      // beyond the last chunk are ignored.
      if (i < vectors.size()) {
        SB_CHECK_DB(insert.bind_blob(7, vectors::encode(vectors[i])));
      } else {
        SB_CHECK_DB(insert.bind_null(7));
      }
      SB_CHECK_DB(insert.run());
    }
    SB_CHECK_DB(tx.commit());
    return {};
  })));
  chunk_generation_.fetch_add(1);
  return {};
}

Result<std::vector<model::Chunk>> SqliteStorage::chunks(const std::string& source_id) {
  return with_conn<std::vector<model::Chunk>>("chunks", [&](Connection& conn) -> Result<std::vector<model::Chunk>> {
    // The chunks_source index holds source_id and then seq, so SQLite can read the rows in this
    // order without sorting them.
    SB_TRY(stmt, detail::prepare(conn, "SELECT * FROM chunks WHERE source_id = ?1 ORDER BY seq", source_id));
    return detail::read_all<model::Chunk>(stmt, sources::chunk);
  });
}

Result<std::optional<model::Chunk>> SqliteStorage::chunk(const std::string& id) {
  return with_conn<std::optional<model::Chunk>>("chunk", [&](Connection&) -> Result<std::optional<model::Chunk>> {
    SB_TRY(stmt, kept_locked("SELECT * FROM chunks WHERE id = ?1", id));
    return detail::read_first<model::Chunk>(*stmt, sources::chunk);
  });
}

Result<std::optional<model::Chunk>> SqliteStorage::chunk_at(const std::string& source_id, std::int64_t seq) {
  return with_conn<std::optional<model::Chunk>>("chunk_at", [&](Connection& conn) -> Result<std::optional<model::Chunk>> {
    SB_TRY(stmt, detail::prepare(conn, "SELECT * FROM chunks WHERE source_id = ?1 AND seq = ?2", source_id, seq));
    return detail::read_first<model::Chunk>(stmt, sources::chunk);
  });
}

// Ranks matches with bm25, the text column weighing 1.0 and the heading 0.5. The first attempt
// ranks on the index alone and then looks up the ids. If a ranked rowid has no chunk, ranked_ids
// gives no value and the join answers instead, where only rows that have a chunk count towards the
// limit.
Result<std::vector<std::pair<std::string, double>>> SqliteStorage::chunk_fts(const std::string& expression,
                                                                             std::int64_t limit) {
  using Hits = std::vector<std::pair<std::string, double>>;
  if (expression.empty()) return Hits{};
  return with_conn<Hits>("chunk_fts", [&](Connection& conn) -> Result<Hits> {
    SB_TRY(ranked, detail::ranked_ids(conn,
                                      "SELECT rowid, bm25(chunks_fts, 1.0, 0.5) AS score FROM chunks_fts "
                                      "WHERE chunks_fts MATCH ?1 ORDER BY score LIMIT ?2",
                                      "SELECT id FROM chunks WHERE rowid = ?1", expression, limit));
    Hits out;
    if (ranked) {
      out = std::move(*ranked);
      // SQLite's bm25 gives better matches smaller, more negative numbers. Negating turns -2.5
      // into 2.5, so a higher score is better for callers, and the list stays in best-first order.
      for (auto& hit : out) hit.second = -hit.second;
      return out;
    }
    SB_TRY(stmt, detail::prepare(conn,
                                 "SELECT c.id, bm25(chunks_fts, 1.0, 0.5) AS score FROM chunks_fts "
                                 "JOIN chunks c ON c.rowid = chunks_fts.rowid "
                                 "WHERE chunks_fts MATCH ?1 ORDER BY score LIMIT ?2",
                                 expression, limit));
    SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
      SB_TRY_DB(id, row.text(0));
      SB_TRY_DB(score, row.real(1));
      out.emplace_back(std::move(id), -score);
      return {};
    }));
    return out;
  });
}

// The query has two columns, so cached_vectors makes no page table for it. Its filter shows what
// must bump chunk_generation_ after a change: the stored embeddings, the set of chunks and the
// status of their source.
Result<std::shared_ptr<const vectors::VectorSet>> SqliteStorage::chunk_vectors() {
  return cached_vectors(chunk_cache_, chunk_generation_,
                        "SELECT c.id, c.embedding FROM chunks c JOIN sources s ON s.id = c.source_id "
                        "WHERE c.embedding IS NOT NULL AND s.status = 'ready'",
                        "chunk_vectors");
}

}  // namespace sb_store::sqlite
