/*
 * Opens and prepares the SQLite file and supplies shared parts that the storage methods build on.
 * open checks the file header, connects and hands the connection to init, which sets it up,
 * creates the schema and adds missing columns before a storage object exists. Two kinds of cache
 * follow changes in different ways: a vector set is kept under a generation number that is bumped
 * after a write, and cached rows are dropped when a pair of change counters moves. An exception
 * during a vector build poisons that cache, and later calls on it fail.
 */
#include "sb_store/sqlite/storage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>

#include <platform/json/write.hpp>

#include "internal.hpp"

namespace sb_store::sqlite {

namespace detail {

// A static inside the function is built on first use, so the logger is ready even for code that
// runs during static initialisation elsewhere.
const platform::log::Logger& logger() {
  static const platform::log::Logger log{"sb_store"};
  return log;
}

std::string write_json(const platform::json::Value& value) { return platform::json::to_text(value); }

// Ranks first and fetches the ids afterwards, inside one transaction so that both statements read
// the same state of the database. ranking takes the expression and the limit and gives rowid and
// score; lookup takes a rowid and gives an id. An empty optional means that a ranked rowid had no
// row, which is not the same as an empty list, where nothing matched.
Result<std::optional<std::vector<std::pair<std::string, double>>>> ranked_ids(Connection& conn,
                                                                              std::string_view ranking,
                                                                              std::string_view lookup,
                                                                              const std::string& expression,
                                                                              std::int64_t limit) {
  using Out = std::vector<std::pair<std::string, double>>;
  SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
  std::vector<RankedRow> ranked;
  {
    // The enclosing block ends the ranking statement before the lookups start.
    SB_TRY(stmt, prepare(conn, ranking, expression, limit));
    SB_CHECK(each_row(stmt, [&](const Statement& row) -> Result<void> {
      SB_TRY_DB(rowid, row.integer(0));
      SB_TRY_DB(score, row.real(1));
      ranked.push_back(RankedRow{rowid, score});
      return {};
    }));
  }
  Out out;
  out.reserve(ranked.size());
  if (!ranked.empty()) {
    SB_TRY_DB(stmt, conn.prepare(lookup));
    for (const RankedRow& r : ranked) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
      // comes before the bind in each round.
      stmt.reset();
      SB_CHECK_DB(stmt.bind(1, r.rowid));
      SB_TRY_DB(found, stmt.step());
      // Gives up the whole list and not just this hit: skipping it could return fewer than limit
      // results while further matches exist. chunk_fts answers this with its join.
      if (!found) return std::optional<Out>();
      SB_TRY_DB(id, stmt.text(0));
      out.emplace_back(std::move(id), r.score);
    }
  }
  SB_CHECK_DB(tx.commit());
  return std::optional<Out>(std::move(out));
}

}  // namespace detail

using detail::Connection;
using detail::Statement;

namespace {

// True for a missing or empty file (a new database) and for one that begins
// with SQLite's header.
bool holds_database_header(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // An error from file_size, as for a missing file, also counts as fit to open, so that a real
  // access problem is reported by the open itself.
  if (ec || size == 0) return true;
  // The length 16 is spelled out because the header ends in a NUL byte, which a view made from the
  // literal alone would leave off.
  constexpr std::string_view kHeader{"SQLite format 3\0", 16};
  std::ifstream in(path, std::ios::binary);
  std::string head(kHeader.size(), '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file of 10 bytes delivers only 10 of the 16 and is refused, even if those 10 match.
  return in.gcount() == static_cast<std::streamsize>(head.size()) && head == kHeader;
}

// The whole schema; every statement is IF NOT EXISTS, so running it on a
// prepared file changes nothing. FORMAT.md describes each column.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sources (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  origin TEXT NOT NULL,
  status TEXT NOT NULL,
  error TEXT,
  created_at TEXT NOT NULL,
  meta TEXT NOT NULL DEFAULT '{}',
  wiki_status TEXT NOT NULL DEFAULT 'pending',
  wiki_error TEXT,
  wiki_progress TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS chunks (
  rowid INTEGER PRIMARY KEY,
  id TEXT UNIQUE NOT NULL,
  source_id TEXT NOT NULL REFERENCES sources(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  text TEXT NOT NULL,
  heading TEXT NOT NULL DEFAULT '',
  locator TEXT NOT NULL,
  embedding BLOB
);
CREATE INDEX IF NOT EXISTS chunks_source ON chunks(source_id, seq);
CREATE VIRTUAL TABLE IF NOT EXISTS chunks_fts USING fts5(
  text, heading, content='chunks', content_rowid='rowid', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS chunks_ai AFTER INSERT ON chunks BEGIN
  INSERT INTO chunks_fts(rowid, text, heading) VALUES (new.rowid, new.text, new.heading);
END;
CREATE TRIGGER IF NOT EXISTS chunks_ad AFTER DELETE ON chunks BEGIN
  INSERT INTO chunks_fts(chunks_fts, rowid, text, heading) VALUES ('delete', old.rowid, old.text, old.heading);
END;
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  created_at TEXT NOT NULL,
  books TEXT
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  content TEXT NOT NULL,
  citations TEXT NOT NULL DEFAULT '[]',
  steps TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  pages TEXT NOT NULL DEFAULT '[]',
  usage TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX IF NOT EXISTS messages_conversation ON messages(conversation_id, created_at);
CREATE TABLE IF NOT EXISTS pages (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  origin TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  dirty INTEGER NOT NULL DEFAULT 0,
  parent TEXT
);
CREATE TABLE IF NOT EXISTS claims (
  rowid INTEGER PRIMARY KEY,
  id TEXT UNIQUE NOT NULL,
  page_id TEXT NOT NULL,
  ord INTEGER NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  cites TEXT NOT NULL DEFAULT '[]',
  origin TEXT NOT NULL,
  section TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  embedding BLOB
);
CREATE INDEX IF NOT EXISTS claims_page ON claims(page_id, ord);
CREATE INDEX IF NOT EXISTS claims_origin ON claims(origin);
CREATE VIRTUAL TABLE IF NOT EXISTS claims_fts USING fts5(
  text, title, tokenize='unicode61 remove_diacritics 2');
)sql";

// Columns files of earlier versions lack. Table and declaration come only
// from this list; the column name is bound when looked up.
struct Migration {
  std::string_view table;
  std::string_view column;
  // Placed after the column name in ALTER TABLE. SQLite adds a NOT NULL column only with a
  // non-null default, so such entries carry one, and existing rows then read as that default.
  std::string_view declaration;
};
// Each entry repeats a column that kSchema declares too. A new column has to go in both places,
// because CREATE TABLE IF NOT EXISTS leaves a table that is already there as it is.
constexpr Migration kMigrations[] = {
    {"sources", "wiki_status", "TEXT NOT NULL DEFAULT 'pending'"},
    {"sources", "wiki_error", "TEXT"},
    {"sources", "wiki_progress", "TEXT NOT NULL DEFAULT ''"},
    {"conversations", "books", "TEXT"},
    {"messages", "pages", "TEXT NOT NULL DEFAULT '[]'"},
    {"messages", "usage", "TEXT NOT NULL DEFAULT '{}'"},
    {"pages", "parent", "TEXT"},
};

// Foreign keys are a setting of the connection and not of the file, so they are turned on at each
// open, whereas WAL mode is recorded in the file. The schema runs before the migrations so that
// the tables they alter exist. In a new file all the columns are found and nothing is altered.
Result<void> prepare_file(Connection& conn) {
  SB_CHECK_DB(conn.exec("PRAGMA journal_mode=WAL"));
  SB_CHECK_DB(conn.exec("PRAGMA foreign_keys=ON"));
  SB_CHECK_DB(conn.set_busy_timeout(5000));
  SB_CHECK_DB(conn.exec(kSchema));
  for (const Migration& m : kMigrations) {
    // ADD COLUMN fails on a column that exists and has no IF NOT EXISTS form in SQLite, so each
    // column is looked up first. If messages lacks usage, the text becomes "ALTER TABLE messages
    // ADD COLUMN usage TEXT NOT NULL DEFAULT '{}'".
    SB_TRY(stmt, detail::prepare(conn, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2", m.table, m.column));
    SB_TRY_DB(present, stmt.step());
    if (present) continue;
    std::string alter = "ALTER TABLE ";
    alter += m.table;
    alter += " ADD COLUMN ";
    alter += m.column;
    alter += " ";
    alter += m.declaration;
    SB_CHECK_DB(conn.exec(alter));
  }
  return {};
}

// Makes the missing folders of `dir`, each 0700; failures are left for the
// open to report.
void make_private_dirs(const std::filesystem::path& dir) {
  std::filesystem::path built;
  for (const auto& part : dir) {
    built /= part;
    // For /a/b this tries /, /a and /a/b in turn. A folder that is already there gives EEXIST and
    // keeps the mode it has.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return;
  }
}

}  // namespace

// Expects a connection that prepare_file has already set up; init sees to that.
SqliteStorage::SqliteStorage(Connection conn) : conn_(std::move(conn)) {}

Result<std::shared_ptr<SqliteStorage>> SqliteStorage::open(const std::filesystem::path& path) {
  // SQLite creates a missing database file but not the folders above it, so these come first.
  if (path.has_parent_path()) make_private_dirs(path.parent_path());
  // SQLite takes a file too short to hold its header for an empty database
  // and writes a new one over it; a damaged file is refused and left alone.
  if (!holds_database_header(path)) {
    detail::logger().error("Cannot open the SourceBook database",
                           {{"path", path.string()}, {"reason", "not a database file"}});
    return tl::unexpected(StoreError::db("file is not a database"));
  }
  auto conn = Connection::open(path, platform::sqlite::OpenMode::kReadWriteCreate);
  if (!conn) {
    detail::logger().error("Cannot open the SourceBook database",
                           {{"path", path.string()}, {"reason", conn.error().text}});
    return tl::unexpected(db_error(conn.error()));
  }
  auto storage = init(std::move(*conn));
  if (!storage) {
    detail::logger().error("Cannot prepare the SourceBook database",
                           {{"path", path.string()}, {"reason", storage.error().message()}});
  }
  return storage;
}

// Takes over the connection. If the preparation fails, the connection is closed here and no
// storage object is made, so callers do not meet a half-prepared one.
Result<std::shared_ptr<SqliteStorage>> SqliteStorage::init(Connection conn) {
  if (auto r = prepare_file(conn); !r) {
    conn.close();
    return tl::unexpected(std::move(r.error()));
  }
  return std::shared_ptr<SqliteStorage>(new SqliteStorage(std::move(conn)));
}

// Takes the connection's mutex, so the hook is not swapped while another thread holds that mutex.
void SqliteStorage::set_locked_hook_for_testing(std::function<void()> hook) {
  std::lock_guard lock(conn_mutex_.mutex);
  locked_hook_ = std::move(hook);
}

// Returns the set kept for the current generation or builds a new one. The cache's lock is held
// during the build, so callers that arrive meanwhile wait and can then use the result. The set is
// const and shared: a rebuild puts another one in the cache and leaves holders of the old one
// undisturbed. An error returned by the query keeps the earlier entry; only an exception poisons
// the cache.
Result<std::shared_ptr<const vectors::VectorSet>> SqliteStorage::cached_vectors(Cache& cache,
                                                                                std::atomic<std::uint64_t>& generation,
                                                                                std::string_view query,
                                                                                std::string_view what) {
  // Read first: a change committed during the build makes the next call build again.
  const std::uint64_t at = generation.load();
  std::unique_lock lock(cache.guard.mutex);
  if (cache.guard.poisoned) return tl::unexpected(StoreError::poisoned());
  try {
    // An entry built at number 4 serves calls as long as the counter reads 4; after a bump to 5
    // the next call builds again.
    if (cache.entry && cache.entry->first == at) return cache.entry->second;
    using Rows = std::vector<std::pair<std::string, std::vector<float>>>;
    // A third column is the row's page, kept beside the set.
    std::shared_ptr<ClaimPages> pages;
    SB_TRY(rows, with_conn<Rows>(what, [&](Connection& conn) -> Result<Rows> {
      SB_TRY_DB(stmt, conn.prepare(query));
      if (stmt.column_count() > 2) pages = std::make_shared<ClaimPages>();
      std::unordered_map<std::string, std::uint32_t> page_places;
      Rows out;
      SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
        SB_TRY_DB(id, row.text(0));
        SB_TRY_DB(bytes, row.blob(1));
        if (pages) {
          SB_TRY_DB(page, row.text(2));
          // Numbers the distinct pages in order of first appearance: rows on pages A, B, A give
          // the list A, B and the numbers 0, 1, 0. The size is taken before the push, so it is the
          // place the new page is about to get. The map copies the text, which leaves page free to
          // be moved into the list.
          auto [place, added] = page_places.try_emplace(page, static_cast<std::uint32_t>(pages->pages.size()));
          if (added) pages->pages.push_back(std::move(page));
          // Has to come before id is moved into out.
          pages->index.emplace(id, place->second);
        }
        out.emplace_back(std::move(id), vectors::decode(bytes));
        return {};
      }));
      return out;
    }));
    const std::size_t read = rows.size();
    std::size_t dropped = 0;
    auto set = std::make_shared<const vectors::VectorSet>(vectors::VectorSet::from_rows(std::move(rows), &dropped));
    if (dropped != 0) {
      detail::logger().warn("Vectors of another dimension left out of the set",
                            {{"set", std::string(what)}, {"read", read}, {"dropped", dropped}, {"dim", set->dim()}});
    }
    cache.entry.emplace(at, set);
    // Replaced together with the set, so both come from the same build; a query with two columns
    // leaves it null.
    cache.claim_pages = std::move(pages);
    return set;
  } catch (const std::exception& e) {
    // Nothing in this function clears the flag, so later calls on this cache stop at the check
    // near the top.
    cache.guard.poisoned = true;
    detail::logger().error("Vector cache build failed abnormally; the cache lock is poisoned",
                           {{"set", std::string(what)}, {"reason", e.what()}});
  } catch (...) {
    cache.guard.poisoned = true;
    detail::logger().error("Vector cache build failed abnormally; the cache lock is poisoned",
                           {{"set", std::string(what)}});
  }
  return tl::unexpected(StoreError::poisoned());
}

namespace {

// Replaces the `embedding` of each row of `table` named, while its stored
// length differs from the replacement's; the rows replaced.
Result<std::size_t> replace_vectors(Connection& conn, std::string_view table, const IdVectors& vectors) {
  // One transaction covers the whole list, so other connections do not see it half replaced.
  SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
  // Against a stored 1536 bytes, a vector that encodes to 3072 bytes replaces it and adds 1 to the
  // count; a second run finds equal lengths and adds 0. A NULL embedding is not filled in. The
  // table name enters the SQL as text, and the two callers pass fixed names.
  SB_TRY_DB(update, conn.prepare("UPDATE " + std::string(table) +
                                 " SET embedding = ?1 WHERE id = ?2 AND embedding IS NOT NULL AND "
                                 "length(embedding) <> ?3"));
  std::size_t replaced = 0;
  for (const auto& [id, vector] : vectors) {
    update.reset();
    const auto bytes = vectors::encode(vector);
    SB_CHECK_DB(update.bind_blob(1, bytes));
    SB_CHECK_DB(update.bind(2, std::string_view(id)));
    SB_CHECK_DB(update.bind(3, static_cast<std::int64_t>(bytes.size())));
    SB_CHECK_DB(update.run());
    replaced += static_cast<std::size_t>(conn.changes());
  }
  SB_CHECK_DB(tx.commit());
  return replaced;
}

}  // namespace

// The count can be smaller than the list, since ids without a row and vectors of the same length
// change nothing. The counter is bumped after the commit, so a build under the new number reads
// the new vectors.
Result<std::size_t> SqliteStorage::replace_chunk_vectors(const IdVectors& vectors) {
  SB_TRY(replaced, with_conn<std::size_t>("replace_chunk_vectors",
                                          [&](Connection& conn) { return replace_vectors(conn, "chunks", vectors); }));
  chunk_generation_.fetch_add(1);
  return replaced;
}

// Claims have a counter of their own, so this does not force the chunk set to be rebuilt.
Result<std::size_t> SqliteStorage::replace_claim_vectors(const IdVectors& vectors) {
  return with_conn<std::size_t>("replace_claim_vectors", [&](Connection& conn) -> Result<std::size_t> {
    SB_TRY(replaced, replace_vectors(conn, "claims", vectors));
    claim_generation_.fetch_add(1);
    return replaced;
  });
}

// Judges by stored length: with 4-byte floats, a width of 384 looks for 1536 bytes. The length of
// a NULL embedding is NULL and matches nothing. One matching row in either table is enough, so
// true does not mean that the other vectors have this width.
Result<bool> SqliteStorage::has_vectors_of_width(std::size_t width) {
  return with_conn<bool>("has_vectors_of_width", [&](Connection& conn) -> Result<bool> {
    const auto bytes = static_cast<std::int64_t>(width * sizeof(float));
    SB_TRY(stmt, detail::prepare(conn,
                                 "SELECT EXISTS (SELECT 1 FROM chunks WHERE length(embedding) = ?1) OR "
                                 "EXISTS (SELECT 1 FROM claims WHERE length(embedding) = ?1)",
                                 bytes));
    // The SELECT gives one row holding 0 or 1 even when both tables are empty, so a missing row is
    // treated as an error and not as false.
    SB_CHECK(detail::expect_row(stmt));
    SB_TRY_DB(found, stmt.integer(0));
    return found != 0;
  });
}

// Compares two counters with those stored when the cached rows were read. SQLite's data_version
// moves when another connection commits a change, and total_changes counts the rows changed
// through this connection, so neither is enough alone. If either differs, all three maps are
// emptied and the new pair is kept.
Result<void> SqliteStorage::sync_read_cache_locked() {
  if (!data_version_) {
    SB_TRY_DB(stmt, conn_.prepare("PRAGMA data_version"));
    data_version_.emplace(std::move(stmt));
  }
  Statement& stmt = *data_version_;
  // The statement is prepared once and kept, so it must be rewound before it can run again.
  stmt.reset();
  SB_CHECK(detail::expect_row(stmt));
  auto others = stmt.integer(0);
  // Rewound as soon as the value is read, so that the kept statement does not stay active between
  // calls. The error check comes after it, so this happens on a failed read too.
  stmt.reset();
  if (!others) return tl::unexpected(db_error(others.error()));
  const FileVersion now{*others, conn_.total_changes()};
  if (read_cache_.at != now) {
    read_cache_.heads.clear();
    read_cache_.pages.clear();
    read_cache_.sources.clear();
    read_cache_.at = now;
  }
  return {};
}

// Gives the placeholders for a list of n bound values: 3 gives "?,?,?" and 0 gives an empty
// string.
std::string marks(std::size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

}  // namespace sb_store::sqlite
