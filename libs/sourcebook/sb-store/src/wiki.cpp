// Wiki pages, their claims and the two-level map of areas and domains.

#include <platform/json/codec.hpp>
#include <platform/text/utf8.hpp>
#include <sb_domain/ids.hpp>
#include <sb_domain/text.hpp>

#include <algorithm>
#include <set>

#include "internal.hpp"

namespace sb_store::sqlite {

namespace json = platform::json;
namespace model = sb_domain::model;
namespace text = sb_domain::text;
using detail::Connection;
using detail::Statement;

namespace {

// COUNT(c.rowid) skips the NULL row that the left join makes for a page with no claims, so such a
// page counts 0 rather than 1. Its srcs column is then NULL, since there is no origin to join.
constexpr std::string_view kPageList =
    "SELECT p.*, COUNT(c.rowid) AS n, GROUP_CONCAT(DISTINCT c.origin) AS srcs FROM pages p "
    "LEFT JOIN claims c ON c.page_id = p.id GROUP BY p.id ORDER BY p.kind, lower(p.title)";
// The page list without each page's sources: the count is answered from the
// claims_page index alone, where gathering origins reads every claim row.
constexpr std::string_view kPageOutline =
    "SELECT p.*, (SELECT COUNT(*) FROM claims c WHERE c.page_id = p.id) AS n FROM pages p "
    "ORDER BY p.kind, lower(p.title), p.id";
// It stops after the alias p, so callers append their own WHERE and ORDER BY. The claim count is a
// subquery per page, so no GROUP BY is needed and a filter added at the end cannot change the
// number.
constexpr std::string_view kSinglePage =
    "SELECT p.*, (SELECT COUNT(*) FROM claims c WHERE c.page_id = p.id) AS n FROM pages p";

// The suffix needs its own leading space, as the two parts are joined as they stand. Only fixed
// SQL and placeholder marks go through here; ids are bound separately.
std::string with_suffix(std::string_view base, std::string_view suffix) {
  std::string sql(base);
  sql += suffix;
  return sql;
}

// Topics and methods share one pool of titles: ensure_page accepts a page of either kind for a
// title, and tidy_titles may merge a page of one kind into the other.
bool topic_or_method(std::string_view kind) { return kind == "topic" || kind == "method"; }

// Reads the statement to its end and keeps the order of the query. The first row that cannot be
// read ends the walk with its error, and the texts gathered so far are dropped.
Result<std::vector<std::string>> first_column_texts(Statement& stmt) {
  std::vector<std::string> out;
  SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
    SB_TRY_DB(id, row.text(0));
    out.push_back(std::move(id));
    return {};
  }));
  return out;
}

// An empty result means either that the page has no parent or that there is no such page. Callers
// only use it to mark a parent dirty, so both cases lead to doing nothing.
Result<std::optional<std::string>> parent_of(Connection& conn, const std::string& id) {
  SB_TRY(stmt, detail::prepare(conn, "SELECT parent FROM pages WHERE id = ?1", id));
  SB_TRY_DB(more, stmt.step());
  if (!more) return std::optional<std::string>();
  SB_TRY_DB(parent, stmt.optional_text(0));
  return parent;
}

// MAX over no rows is NULL, which COALESCE turns into -1. Callers number from base + 1, so the
// first claim of an empty page gets ord 0, and a page whose highest ord is 4 continues at 5. The
// aggregate gives one row even for an unknown page, which is why a row is expected.
Result<std::int64_t> max_ord(Connection& conn, const std::string& page_id) {
  SB_TRY(stmt, detail::prepare(conn, "SELECT COALESCE(MAX(ord), -1) FROM claims WHERE page_id = ?1", page_id));
  SB_CHECK(detail::expect_row(stmt));
  SB_TRY_DB(base, stmt.integer(0));
  return base;
}

// An id with no page matches no row, which is not an error, so callers need not check that the
// page still exists.
Result<std::int64_t> mark_dirty(Connection& conn, const std::string& id) {
  return detail::run(conn, "UPDATE pages SET dirty = 1 WHERE id = ?1", id);
}

}  // namespace

// --- reading pages ----------------------------------------------------------

Result<std::vector<model::Page>> SqliteStorage::page_rows(std::string_view sql, const std::vector<std::string>& params) {
  // Works on conn_ directly and takes no hold of it, so it has to run inside a with_conn callback.
  // The params fill the placeholders in order, one for each mark in the SQL.
  SB_TRY(stmt, detail::prepare_list(conn_, sql, params));
  return detail::read_all<model::Page>(stmt, wiki::page);
}

// For callers that are already inside with_conn, such as ensure_page and merge_pages_locked; page
// is the entry point for everyone else.
Result<std::optional<model::Page>> SqliteStorage::page_locked(const std::string& id) {
  SB_TRY(rows, page_rows(with_suffix(kSinglePage, " WHERE id = ?"), {id}));
  if (rows.empty()) return std::optional<model::Page>();
  return std::optional<model::Page>(std::move(rows.front()));
}

Result<std::optional<model::Page>> SqliteStorage::find_page_locked(const std::string& title,
                                                                   const std::vector<std::string>& kinds) {
  // Both sides are compared in normalised form, so titles that differ only in what norm evens out
  // are the same page. A title that normalises to nothing is refused here, or it would match any
  // stored title that does the same.
  const std::string key = text::norm(title);
  if (kinds.empty() || key.empty()) return std::optional<model::Page>();
  // Only titles are compared, in the table's order; the first match is then
  // read whole. Reading every page whole made each look-up cost a full read
  // of the pages of those kinds.
  std::optional<std::string> match;
  {
    // The inner block ends this statement before the matching page is read by a second one. The
    // kinds are bound as values; only the number of marks depends on the caller.
    SB_TRY(stmt, detail::prepare_list(conn_, "SELECT id, title FROM pages WHERE kind IN (" + marks(kinds.size()) + ")",
                                      kinds));
    // Stepped by hand rather than through each_row so that the scan can stop at the first match.
    for (;;) {
      SB_TRY_DB(more, stmt.step());
      if (!more) break;
      SB_TRY_DB(found_title, stmt.text(1));
      if (text::norm(found_title) != key) continue;
      SB_TRY_DB(id, stmt.text(0));
      match = std::move(id);
      break;
    }
  }
  if (!match) return std::optional<model::Page>();
  // Selects the page's own columns only, without the claim count n that the kSinglePage queries
  // add.
  SB_TRY(rows, page_rows("SELECT * FROM pages WHERE id = ?", {*match}));
  if (rows.empty()) return std::optional<model::Page>();
  return std::optional<model::Page>(std::move(rows.front()));
}

Result<std::vector<model::Page>> SqliteStorage::pages() {
  return with_conn<std::vector<model::Page>>("pages", [&](Connection&) { return page_rows(kPageList, {}); });
}

Result<std::vector<model::Page>> SqliteStorage::page_outline() {
  return with_conn<std::vector<model::Page>>("page_outline", [&](Connection&) { return page_rows(kPageOutline, {}); });
}

Result<std::optional<model::Page>> SqliteStorage::page(const std::string& id) {
  return with_conn<std::optional<model::Page>>("page", [&](Connection&) { return page_locked(id); });
}

Result<std::vector<model::Page>> SqliteStorage::pages_by_id(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<model::Page>{};
  // Distinct ids, bound in batches well under SQLite's parameter limit.
  const std::set<std::string> distinct(ids.begin(), ids.end());
  constexpr std::size_t kBatch = 500;
  return with_conn<std::vector<model::Page>>("pages_by_id", [&](Connection& conn) -> Result<std::vector<model::Page>> {
    // One transaction spans the cache check and all batches, so pages from different batches
    // belong to the same state of the database.
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    // Has to come before the first look at the cache, since the entries found below are returned
    // without being read again.
    SB_CHECK(sync_read_cache_locked());
    auto& cache = read_cache_.pages;
    // The cache is emptied before the missing ids are worked out. Clearing it later would drop
    // entries already counted as present, and cache.at below would throw for them. The sum also
    // counts ids that are already cached, so it may clear a little early, and one very large
    // request can still fill the cache past the limit.
    if (cache.size() + distinct.size() > detail::kCachedRows) cache.clear();
    std::vector<std::string> wanted;
    for (const std::string& id : distinct) {
      if (!cache.contains(id)) wanted.push_back(id);
    }
    // With 1,200 missing ids the batches hold 500, 500 and 200; std::min cuts the last one at the
    // end of the list.
    for (std::size_t at = 0; at < wanted.size(); at += kBatch) {
      const std::vector<std::string> batch(wanted.begin() + static_cast<std::ptrdiff_t>(at),
                                           wanted.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, wanted.size())));
      SB_TRY(rows, page_rows(with_suffix(kSinglePage, " WHERE id IN (" + marks(batch.size()) + ")"), batch));
      for (auto& row : rows) {
        // The key is copied first because the row is moved into the cache in the same call, which
        // could leave row.id empty before it is used.
        std::string id = row.id;
        cache.insert_or_assign(std::move(id), std::move(row));
      }
      // Only a whole batch read says which of its ids have no page.
      for (const std::string& id : batch) cache.try_emplace(id);
    }
    std::vector<model::Page> out;
    out.reserve(distinct.size());
    // Each id is in the cache by now, either from before or from a batch, so at cannot fail. Pages
    // come out in id order, not in the order asked for; a repeated id gives one page and an id
    // without a page gives none.
    for (const std::string& id : distinct) {
      if (const auto& page = cache.at(id)) out.push_back(*page);
    }
    SB_CHECK_DB(tx.commit());
    return out;
  });
}

Result<std::vector<PageHead>> SqliteStorage::page_heads(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<PageHead>{};
  // Sorting and dropping repeats means each id is looked up at most once, and makes the result
  // follow id order rather than the caller's order.
  std::vector<std::string> wanted(ids);
  std::sort(wanted.begin(), wanted.end());
  wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
  return with_conn<std::vector<PageHead>>("page_heads", [&](Connection& conn) -> Result<std::vector<PageHead>> {
    // Heads not cached at this version are read by one look-up statement
    // stepped per id, all in one read transaction: cheaper than preparing an
    // IN list of every id and sorting it.
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    SB_CHECK(sync_read_cache_locked());
    auto& cache = read_cache_.heads;
    // Checked before the loop, so that nothing cached during this call is thrown away while it is
    // still being collected.
    if (cache.size() + wanted.size() > detail::kCachedRows) cache.clear();
    // Prepared at the first id that is not cached, so a call answered wholly from the cache
    // prepares no look-up.
    std::optional<Statement> lookup;
    std::vector<PageHead> out;
    out.reserve(wanted.size());
    for (const std::string& id : wanted) {
      auto cached = cache.find(id);
      if (cached == cache.end()) {
        if (!lookup) {
          SB_TRY_DB(stmt, conn.prepare("SELECT kind, title FROM pages WHERE id = ?1"));
          lookup.emplace(std::move(stmt));
        }
        // SQLite refuses to bind a statement that has been stepped and not reset, so the reset
        // must come before the bind on each round.
        lookup->reset();
        SB_CHECK_DB(lookup->bind(1, id));
        SB_TRY_DB(more, lookup->step());
        // Stays empty when the id has no page, and is cached that way too, so asking again for a
        // missing page costs no look-up.
        std::optional<PageHead> head;
        if (more) {
          SB_TRY_DB(kind, lookup->text(0));
          SB_TRY_DB(title, lookup->text(1));
          head = PageHead{id, std::move(kind), std::move(title)};
        }
        cached = cache.emplace(id, std::move(head)).first;
      }
      if (cached->second) out.push_back(*cached->second);
    }
    // The last look-up may still be standing on its row. Resetting it before the commit ends its
    // read, which would otherwise stay open after the transaction.
    if (lookup) lookup->reset();
    SB_CHECK_DB(tx.commit());
    return out;
  });
}

Result<std::optional<model::Page>> SqliteStorage::find_page(const std::string& title,
                                                            const std::vector<std::string>& kinds) {
  return with_conn<std::optional<model::Page>>("find_page", [&](Connection&) { return find_page_locked(title, kinds); });
}

Result<std::optional<model::Page>> SqliteStorage::page_by_origin(const std::string& origin) {
  return with_conn<std::optional<model::Page>>(
      "page_by_origin", [&](Connection&) -> Result<std::optional<model::Page>> {
        // The origin is matched exactly and pages of any kind qualify. No order is given, so if
        // several pages share an origin, which one is returned is up to SQLite.
        SB_TRY(rows, page_rows("SELECT * FROM pages WHERE origin = ?", {origin}));
        if (rows.empty()) return std::optional<model::Page>();
        return std::optional<model::Page>(std::move(rows.front()));
      });
}

Result<std::vector<std::string>> SqliteStorage::dirty_pages(const std::vector<std::string>& kinds) {
  // No kinds means no pages, answered without touching the connection or building an empty IN
  // list.
  if (kinds.empty()) return std::vector<std::string>{};
  return with_conn<std::vector<std::string>>("dirty_pages", [&](Connection& conn) -> Result<std::vector<std::string>> {
    SB_TRY(stmt, detail::prepare_list(conn, "SELECT id FROM pages WHERE dirty = 1 AND kind IN (" + marks(kinds.size()) + ")",
                                      kinds));
    return first_column_texts(stmt);
  });
}

Result<std::vector<model::Page>> SqliteStorage::unplaced() {
  return with_conn<std::vector<model::Page>>("unplaced", [&](Connection&) {
    return page_rows("SELECT * FROM pages WHERE kind IN ('topic', 'method') AND parent IS NULL ORDER BY lower(title)",
                     {});
  });
}

Result<bool> SqliteStorage::tidy_wanted() {
  return with_conn<bool>("tidy_wanted", [&](Connection& conn) -> Result<bool> {
    // A row or none: cheaper to prepare than an EXISTS around the same test.
    SB_TRY(stmt, detail::prepare(conn, "SELECT 1 FROM pages WHERE (kind IN ('topic', 'method') AND parent IS NULL) "
                                       "OR (dirty = 1 AND kind IN ('topic', 'method', 'area', 'domain')) LIMIT 1"));
    // The step itself is the answer: true when a row was found. LIMIT 1 lets the search end at the
    // first page that is unplaced or dirty.
    SB_TRY_DB(any, stmt.step());
    return any;
  });
}

Result<std::vector<model::Page>> SqliteStorage::children(const std::string& page_id) {
  return with_conn<std::vector<model::Page>>("children", [&](Connection&) {
    // The descending kind puts topics before methods, each sorted by title without regard to ASCII
    // case. The plain name parent is clear here because claims appears only inside the subquery.
    return page_rows(with_suffix(kSinglePage, " WHERE parent = ? ORDER BY p.kind DESC, lower(p.title)"), {page_id});
  });
}

Result<std::vector<std::pair<std::string, std::string>>> SqliteStorage::area_paths() {
  using Out = std::vector<std::pair<std::string, std::string>>;
  return with_conn<Out>("area_paths", [&](Connection& conn) -> Result<Out> {
    // The inner join leaves out an area whose parent is NULL or has no row, so each path has both
    // of its parts.
    SB_TRY(stmt, detail::prepare(conn,
                                 "SELECT a.id, d.title, a.title FROM pages a JOIN pages d ON d.id = a.parent "
                                 "WHERE a.kind = 'area' ORDER BY lower(d.title), lower(a.title)"));
    Out out;
    SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
      SB_TRY_DB(id, row.text(0));
      SB_TRY_DB(domain, row.text(1));
      SB_TRY_DB(area, row.text(2));
      out.emplace_back(std::move(id), domain + " > " + area);
      return {};
    }));
    return out;
  });
}

// --- making and changing pages ---------------------------------------------

Result<std::string> SqliteStorage::free_page_id(const std::string& id) {
  // The plain id is tried first, then numbers starting at 2, added to the original id and not to
  // the last candidate: topic/x, topic/x-2, topic/x-3. Nothing is reserved here, so the caller
  // must insert the page before the connection is given up.
  std::string candidate = id;
  for (std::int64_t n = 2;; ++n) {
    SB_TRY(stmt, detail::prepare(conn_, "SELECT 1 FROM pages WHERE id = ?1", candidate));
    SB_TRY_DB(taken, stmt.step());
    if (!taken) return candidate;
    candidate = id + "-" + std::to_string(n);
  }
}

Result<model::Page> SqliteStorage::ensure_page(const std::string& kind, const std::string& title,
                                               const std::optional<std::string>& origin) {
  return with_conn<model::Page>("ensure_page", [&](Connection& conn) -> Result<model::Page> {
    // Answer titles are only trimmed; other kinds go through clean_title. The search and the
    // stored title both use this form, so asking again with the same raw title finds the page made
    // the first time.
    const std::string tidy = kind == "answer" ? std::string(platform::text::trim(title)) : text::clean_title(title);
    std::string id;
    // A source is known by its origin, not its title: two sources with equal titles stay apart,
    // and a known origin returns its page unchanged even if the title given now differs. A source
    // without an origin is matched by title like other kinds.
    if (kind == "source" && origin) {
      id = "source/" + *origin;
      SB_TRY(existing, page_locked(id));
      if (existing) return std::move(*existing);
    } else {
      // A request for a topic can return an existing method page, or the reverse, so callers
      // should read the kind from the page they get back.
      const std::vector<std::string> kinds =
          topic_or_method(kind) ? std::vector<std::string>{"topic", "method"} : std::vector<std::string>{kind};
      SB_TRY(found, find_page_locked(tidy, kinds));
      if (found) return std::move(*found);
      id = kind + "/" + text::slugify(tidy);
    }
    // Titles that differ after norm can still share a slug, in which case the new page takes a
    // numbered id instead of failing on the insert.
    SB_TRY(free_id, free_page_id(id));
    model::Page p;
    p.id = std::move(free_id);
    p.kind = kind;
    p.title = tidy;
    p.origin = origin;
    p.created_at = sb_domain::now();
    p.updated_at = p.created_at;
    // New pages start dirty, so dirty_pages and tidy_wanted pick them up until set_summary clears
    // the flag.
    SB_CHECK(detail::run(conn,
                         "INSERT INTO pages (id, kind, title, origin, created_at, updated_at, dirty) "
                         "VALUES (?1,?2,?3,?4,?5,?6,1)",
                         p.id, p.kind, p.title, p.origin, p.created_at, p.updated_at));
    return p;
  });
}

Result<void> SqliteStorage::set_summary(const std::string& id, const std::string& summary) {
  const std::string trimmed(platform::text::trim(summary));
  return with_conn<void>("set_summary", [&](Connection& conn) -> Result<void> {
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    // The old summary and the parent are read before the update, because the comparison below
    // needs the text that is about to be overwritten.
    SB_TRY(stmt, detail::prepare(conn, "SELECT summary, parent FROM pages WHERE id = ?1", id));
    SB_TRY_DB(found, stmt.step());
    std::string old_summary;
    std::optional<std::string> parent;
    if (found) {
      SB_TRY_DB(s, stmt.text(0));
      SB_TRY_DB(p, stmt.optional_text(1));
      old_summary = std::move(s);
      parent = std::move(p);
    }
    // Only one step was taken, so the statement may still be on its row; the reset ends that read
    // before the page is written and the transaction commits.
    stmt.reset();
    SB_CHECK(detail::run(conn, "UPDATE pages SET summary = ?1, dirty = 0, updated_at = ?2 WHERE id = ?3", trimmed,
                         sb_domain::now(), id));
    // The parent becomes dirty only when the text really changed. Storing the same summary again
    // clears this page's flag and stops there, so rewriting summaries does not ripple up from area
    // to domain without cause.
    if (found && parent && old_summary != trimmed) SB_CHECK(mark_dirty(conn, *parent));
    SB_CHECK_DB(tx.commit());
    return {};
  });
}

Result<void> SqliteStorage::delete_page(const std::string& id) {
  SB_CHECK((with_conn<void>("delete_page", [&](Connection& conn) -> Result<void> {
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    // The index rows are found through the claims' rowids, so they must go while the claims still
    // exist. With the order reversed the subquery would be empty and the index would keep entries
    // for deleted claims.
    SB_CHECK(detail::run(conn, "DELETE FROM claims_fts WHERE rowid IN (SELECT rowid FROM claims WHERE page_id = ?1)", id));
    SB_CHECK(detail::run(conn, "DELETE FROM claims WHERE page_id = ?1", id));
    SB_CHECK(detail::run(conn, "DELETE FROM pages WHERE id = ?1", id));
    SB_CHECK_DB(tx.commit());
    // Reached only after a successful commit. The new number tells claim_pages that the page list
    // it holds from an earlier read is out of date.
    claim_generation_.fetch_add(1);
    return {};
  })));
  return {};
}

// --- claims -----------------------------------------------------------------

Result<std::vector<model::Claim>> SqliteStorage::add_claims(const model::Page& page,
                                                            const std::vector<model::NewClaim>& claims,
                                                            const std::string& origin,
                                                            const std::optional<Vectors>& vectors) {
  auto added = with_conn<std::vector<model::Claim>>("add_claims", [&](Connection& conn) -> Result<std::vector<model::Claim>> {
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    // Holds the normalised text of each claim on the page and grows as new ones are accepted, so a
    // claim is skipped both when the page already has it and when it comes twice in the same call.
    std::set<std::string> seen;
    {
      SB_TRY(stmt, detail::prepare(conn, "SELECT text FROM claims WHERE page_id = ?1", page.id));
      SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
        SB_TRY_DB(t, row.text(0));
        seen.insert(text::norm(t));
        return {};
      }));
    }
    SB_TRY(base, max_ord(conn, page.id));
    std::vector<model::Claim> out;
    for (std::size_t i = 0; i < claims.size(); ++i) {
      const model::NewClaim& nc = claims[i];
      const std::string trimmed(platform::text::trim(nc.text));
      if (trimmed.empty()) continue;
      if (!seen.insert(text::norm(trimmed)).second) continue;
      model::Claim c;
      c.id = "cl_" + sb_domain::random_hex(12);
      c.page_id = page.id;
      // Counted from the claims accepted so far, not from i, so skipped ones leave no gap. With
      // base 4 and three claims of which the second is blank, the first gets ord 5 and the third
      // gets ord 6.
      c.ord = base + 1 + static_cast<std::int64_t>(out.size());
      c.kind = nc.kind;
      c.text = trimmed;
      c.cites = nc.cites;
      c.origin = origin;
      c.section = nc.section;
      c.created_at = sb_domain::now();
      // The vector at the claim's own index: skipped claims use theirs up.
      detail::Blob vector;
      // The list of vectors may be shorter than the claims, in which case the rest get an empty
      // blob. encode writes four bytes per float, lowest byte first: 1.0, with the bits
      // 0x3f800000, is stored as 00 00 80 3f.
      if (vectors && i < vectors->size()) vector.bytes = vectors::encode((*vectors)[i]);
      auto cites = json::try_write_text(c.cites);
      if (!cites) return tl::unexpected(StoreError::data(cites.error().message()));
      SB_CHECK(detail::run(conn,
                           "INSERT INTO claims (id, page_id, ord, kind, text, cites, origin, section, created_at, "
                           "embedding) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)",
                           c.id, c.page_id, c.ord, c.kind, c.text, *cites, c.origin, c.section, c.created_at, vector));
      // Must directly follow the claims insert, because last_insert_rowid reports the latest
      // insert on the connection. The shared rowid is what ties an index row to its claim in
      // searches and deletes. The page title is copied in, so merge_pages_locked has to rewrite it
      // when claims move.
      SB_CHECK(detail::run(conn, "INSERT INTO claims_fts (rowid, text, title) VALUES (?1,?2,?3)", conn.last_insert_rowid(),
                           c.text, page.title));
      out.push_back(std::move(c));
    }
    // A call that adds nothing leaves the page's dirty flag and update time alone, so no new
    // summary is called for.
    if (!out.empty()) {
      SB_CHECK(detail::run(conn, "UPDATE pages SET dirty = 1, updated_at = ?1 WHERE id = ?2", sb_domain::now(), page.id));
    }
    SB_CHECK_DB(tx.commit());
    claim_generation_.fetch_add(1);
    return out;
  });
  return added;
}

Result<std::vector<model::Claim>> SqliteStorage::claims(const std::string& page_id) {
  return with_conn<std::vector<model::Claim>>("claims", [&](Connection& conn) -> Result<std::vector<model::Claim>> {
    SB_TRY(stmt, detail::prepare(conn, "SELECT * FROM claims WHERE page_id = ?1 ORDER BY ord", page_id));
    return detail::read_all<model::Claim>(stmt, wiki::claim);
  });
}

Result<std::vector<model::Claim>> SqliteStorage::claims_by_id(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::vector<model::Claim>{};
  return with_conn<std::vector<model::Claim>>("claims_by_id", [&](Connection& conn) -> Result<std::vector<model::Claim>> {
    // The rows follow no set order and carry none of the caller's ranking. An id listed twice
    // gives one claim, and an unknown id gives none.
    SB_TRY(stmt, detail::prepare_list(conn, "SELECT * FROM claims WHERE id IN (" + marks(ids.size()) + ")", ids));
    return detail::read_all<model::Claim>(stmt, wiki::claim);
  });
}

Result<std::vector<std::pair<std::string, std::string>>> SqliteStorage::claim_pages(const std::vector<std::string>& ids) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  if (ids.empty()) return Pairs{};
  const std::set<std::string> distinct(ids.begin(), ids.end());
  // The pages read with the claim vector set answer for its claims while the
  // claim generation has not moved since that read; other ids are looked up.
  std::shared_ptr<const ClaimPages> known;
  std::uint64_t known_at = 0;
  {
    // The list and its generation are copied under one lock so that they belong together. The
    // shared pointer keeps the list alive after the lock is released, even if the cache is
    // replaced meanwhile.
    std::lock_guard lock(claim_cache_.guard.mutex);
    if (!claim_cache_.guard.poisoned && claim_cache_.entry) {
      known = claim_cache_.claim_pages;
      known_at = claim_cache_.entry->first;
    }
  }
  constexpr std::size_t kBatch = 500;
  return with_conn<Pairs>("claim_pages", [&](Connection& conn) -> Result<Pairs> {
    Pairs out;
    out.reserve(distinct.size());
    std::vector<std::string> wanted;
    // Compared once the connection is held, not when the list was copied, so a change to the
    // claims made in between sends all ids to the database.
    const bool current = known && claim_generation_.load() == known_at;
    for (const std::string& id : distinct) {
      if (current) {
        // The list comes from a query for claims with an embedding, so a claim stored without one
        // is absent here even when the list is current, and goes on to the look-up.
        if (auto found = known->index.find(id); found != known->index.end()) {
          out.emplace_back(id, known->pages[found->second]);
          continue;
        }
      }
      wanted.push_back(id);
    }
    for (std::size_t at = 0; at < wanted.size(); at += kBatch) {
      const std::vector<std::string> batch(wanted.begin() + static_cast<std::ptrdiff_t>(at),
                                           wanted.begin() + static_cast<std::ptrdiff_t>(std::min(at + kBatch, wanted.size())));
      SB_TRY(stmt, detail::prepare_list(conn, "SELECT id, page_id FROM claims WHERE id IN (" + marks(batch.size()) + ")",
                                        batch));
      SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
        SB_TRY_DB(id, row.text(0));
        SB_TRY_DB(page, row.text(1));
        out.emplace_back(std::move(id), std::move(page));
        return {};
      }));
    }
    // Pairs answered from the list come first and the looked-up ones after them, so callers should
    // match on the id and not on the position. Ids without a claim are left out.
    return out;
  });
}

Result<std::vector<model::Claim>> SqliteStorage::all_claims() {
  return with_conn<std::vector<model::Claim>>("all_claims", [&](Connection& conn) -> Result<std::vector<model::Claim>> {
    SB_TRY(stmt, detail::prepare(conn, "SELECT * FROM claims ORDER BY page_id, ord"));
    return detail::read_all<model::Claim>(stmt, wiki::claim);
  });
}

Result<std::vector<std::string>> SqliteStorage::remove_origin(const std::string& origin) {
  auto affected = with_conn<std::vector<std::string>>("remove_origin", [&](Connection& conn) -> Result<std::vector<std::string>> {
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    // The touched pages are collected before the deletes, since afterwards nothing would show
    // which pages had held claims of this origin.
    SB_TRY(stmt, detail::prepare(conn, "SELECT DISTINCT page_id FROM claims WHERE origin = ?1", origin));
    SB_TRY(ids, first_column_texts(stmt));
    // Index rows go first, as in delete_page, because they are found through the claims that the
    // next statement removes.
    SB_CHECK(detail::run(conn, "DELETE FROM claims_fts WHERE rowid IN (SELECT rowid FROM claims WHERE origin = ?1)",
                         origin));
    SB_CHECK(detail::run(conn, "DELETE FROM claims WHERE origin = ?1", origin));
    SB_CHECK(detail::run(conn, "DELETE FROM pages WHERE origin = ?1 AND kind = 'source'", origin));
    for (const std::string& id : ids) {
      SB_TRY(count_stmt, detail::prepare(conn, "SELECT COUNT(*) FROM claims WHERE page_id = ?1", id));
      SB_CHECK(detail::expect_row(count_stmt));
      SB_TRY_DB(remaining, count_stmt.integer(0));
      // Read before the page may be deleted below; after that its parent could no longer be looked
      // up.
      SB_TRY(parent, parent_of(conn, id));
      // A topic with three claims, two of them from this origin, keeps one and is marked dirty. If
      // all three came from it, the page is deleted. Emptied pages of other kinds, such as
      // answers, stay because the delete names only topics, methods and sources.
      if (remaining > 0) {
        SB_CHECK(mark_dirty(conn, id));
      } else {
        SB_CHECK(detail::run(conn, "DELETE FROM pages WHERE id = ?1 AND kind IN ('topic', 'method', 'source')", id));
      }
      // The parent is marked in both cases, as it has either a changed child or one child fewer.
      if (parent) SB_CHECK(mark_dirty(conn, *parent));
    }
    SB_CHECK_DB(tx.commit());
    // Claims went with the commit, whatever the map pruning does after it.
    claim_generation_.fetch_add(1);
    SB_CHECK(prune_map_locked());
    // These are the pages that had claims of this origin, including those deleted just now, so a
    // caller may find no page for some of them.
    return ids;
  });
  return affected;
}

Result<std::vector<std::string>> SqliteStorage::backlinks(const std::string& title) {
  return with_conn<std::vector<std::string>>("backlinks", [&](Connection& conn) -> Result<std::vector<std::string>> {
    // In SQL the escape character is a single backslash; it lets the pattern hold a literal
    // percent sign or underscore. A page that mentions the title in several claims is listed once.
    SB_TRY(stmt, detail::prepare(conn, "SELECT DISTINCT page_id FROM claims WHERE text LIKE ?1 ESCAPE '\\' COLLATE NOCASE",
                                 map::backlink_pattern(title)));
    return first_column_texts(stmt);
  });
}

Result<std::vector<std::string>> SqliteStorage::claim_fts(const std::string& expression, std::int64_t limit) {
  if (expression.empty()) return std::vector<std::string>{};
  return with_conn<std::vector<std::string>>("claim_fts", [&](Connection& conn) -> Result<std::vector<std::string>> {
    // Ranks on the index alone and then turns each rowid into a claim id with the second
    // statement. bm25 gives lower scores to better matches, so the ascending order puts the best
    // first and LIMIT cuts off the weakest.
    SB_TRY(ranked, detail::ranked_ids(conn,
                                      "SELECT rowid, bm25(claims_fts, 1.0, 2.0) AS score FROM claims_fts "
                                      "WHERE claims_fts MATCH ?1 ORDER BY score LIMIT ?2",
                                      "SELECT id FROM claims WHERE rowid = ?1", expression, limit));
    if (ranked) {
      std::vector<std::string> out;
      out.reserve(ranked->size());
      for (auto& hit : *ranked) out.push_back(std::move(hit.first));
      return out;
    }
    // Used when ranked_ids gives no list. One joined query does the same search with the same
    // weights and limit.
    SB_TRY(stmt, detail::prepare(conn,
                                 "SELECT c.id FROM claims_fts f JOIN claims c ON c.rowid = f.rowid "
                                 "WHERE claims_fts MATCH ?1 ORDER BY bm25(claims_fts, 1.0, 2.0) LIMIT ?2",
                                 expression, limit));
    return first_column_texts(stmt);
  });
}

Result<std::shared_ptr<const vectors::VectorSet>> SqliteStorage::claim_vectors() {
  // The page_id column is not part of the vectors; it is read along with them so that claim_pages
  // can answer without a query of its own. Claims with a NULL embedding are left out.
  return cached_vectors(claim_cache_, claim_generation_,
                        "SELECT id, embedding, page_id FROM claims WHERE embedding IS NOT NULL",
                        "claim_vectors");
}

// --- the map ------------------------------------------------------------------

Result<void> SqliteStorage::prune_map_locked() {
  // Areas go before domains, because removing the last area of a domain is what leaves that domain
  // without children; the other order would keep it until the next pruning. The NULL parents are
  // filtered out since NOT IN against a list holding a NULL is never true, and nothing would be
  // deleted.
  SB_CHECK(detail::run(conn_, "DELETE FROM pages WHERE kind = ?1 AND id NOT IN "
                              "(SELECT parent FROM pages WHERE parent IS NOT NULL)",
                       "area"));
  SB_CHECK(detail::run(conn_, "DELETE FROM pages WHERE kind = ?1 AND id NOT IN "
                              "(SELECT parent FROM pages WHERE parent IS NOT NULL)",
                       "domain"));
  return {};
}

Result<void> SqliteStorage::prune_map() {
  return with_conn<void>("prune_map", [&](Connection&) { return prune_map_locked(); });
}

Result<std::string> SqliteStorage::ensure_level_locked(const std::string& kind, const std::string& title,
                                                       const std::optional<std::string>& parent) {
  const std::string key = text::norm(title);
  {
    // IS rather than = because a domain has no parent: comparing NULL with = matches no row, and
    // each call would make the domain anew. The parent also limits the search, so two domains may
    // each have an area of the same title.
    SB_TRY(stmt, detail::prepare(conn_, "SELECT id, title FROM pages WHERE kind = ?1 AND parent IS ?2", kind, parent));
    std::optional<std::string> found;
    SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
      SB_TRY_DB(id, row.text(0));
      SB_TRY_DB(t, row.text(1));
      // The walk goes on to the last row, but the first match is kept and later ones are ignored.
      if (!found && text::norm(t) == key) found = std::move(id);
      return {};
    }));
    if (found) return std::move(*found);
  }
  std::string prefix;
  if (parent) {
    // The part of the parent's id after its first slash goes into the new id, so equal area titles
    // under different domains get different ids. Under domain/x, an area with the slug y becomes
    // area/x/y.
    if (const auto slash = parent->find('/'); slash != std::string::npos) prefix = parent->substr(slash + 1) + "/";
  }
  SB_TRY(id, free_page_id(kind + "/" + prefix + text::slugify(title)));
  const std::string now = sb_domain::now();
  SB_CHECK(detail::run(conn_,
                       "INSERT INTO pages (id, kind, title, parent, created_at, updated_at, dirty) "
                       "VALUES (?1,?2,?3,?4,?5,?6,1)",
                       id, kind, title, parent, now, now));
  return id;
}

Result<std::string> SqliteStorage::ensure_level(const std::string& kind, const std::string& title,
                                                const std::optional<std::string>& parent) {
  return with_conn<std::string>("ensure_level", [&](Connection&) { return ensure_level_locked(kind, title, parent); });
}

Result<std::optional<std::string>> SqliteStorage::place(const std::string& page_id, const std::string& path) {
  const std::vector<std::string> pieces = map::path_pieces(path);
  // A path without any pieces leaves the page where it is, and the empty result tells the caller
  // so.
  if (pieces.empty()) return std::optional<std::string>();
  const std::string& domain = pieces[0];
  // A path that names only a domain goes to its General area, so a page hangs under an area and
  // not directly under a domain. Pieces after the second are ignored.
  const std::string area = pieces.size() > 1 ? pieces[1] : std::string("General");
  return with_conn<std::optional<std::string>>("place", [&](Connection& conn) -> Result<std::optional<std::string>> {
    // The domain comes first because its id is the parent under which the area is searched for or
    // made.
    SB_TRY(domain_id, ensure_level_locked("domain", domain, std::nullopt));
    SB_TRY(area_id, ensure_level_locked("area", area, domain_id));
    SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn));
    // Read before the update overwrites it; it is needed to mark the area that the page is
    // leaving.
    SB_TRY(old_parent, parent_of(conn, page_id));
    SB_CHECK(detail::run(conn, "UPDATE pages SET parent = ?1 WHERE id = ?2", area_id, page_id));
    SB_CHECK(detail::run(conn, "UPDATE pages SET dirty = 1 WHERE id IN (?1, ?2)", area_id, domain_id));
    if (old_parent && *old_parent != area_id) SB_CHECK(mark_dirty(conn, *old_parent));
    SB_CHECK_DB(tx.commit());
    // Pruning waits until the page points to its new area. Run earlier, it would delete an area
    // just made for this page, as that still has no children. Here it removes the old area, and
    // then its domain, if the move emptied them.
    SB_CHECK(prune_map_locked());
    return std::optional<std::string>(area_id);
  });
}

Result<bool> SqliteStorage::merge_pages_locked(const std::string& from, const std::string& into) {
  // Checked before anything is written, so a missing target leaves the source page and its claims
  // untouched. The title read here is also needed for the index rows below.
  SB_TRY(target, page_locked(into));
  if (!target) return false;
  SB_TRY_DB(tx, platform::sqlite::Transaction::begin(conn_));
  SB_TRY(base, max_ord(conn_, into));
  // The rowids are gathered before the updates, because those change page_id and ord, the columns
  // this query filters and sorts by.
  std::vector<std::int64_t> rowids;
  {
    SB_TRY(stmt, detail::prepare(conn_, "SELECT rowid FROM claims WHERE page_id = ?1 ORDER BY ord", from));
    SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
      SB_TRY_DB(rowid, row.integer(0));
      rowids.push_back(rowid);
      return {};
    }));
  }
  // Moved claims keep their order and follow the target's own: if its highest ord is 6, three
  // claims become 7, 8 and 9. The index title is changed with them so that searches match the page
  // they now belong to.
  for (std::size_t k = 0; k < rowids.size(); ++k) {
    SB_CHECK(detail::run(conn_, "UPDATE claims SET page_id = ?1, ord = ?2 WHERE rowid = ?3", into,
                         base + 1 + static_cast<std::int64_t>(k), rowids[k]));
    SB_CHECK(detail::run(conn_, "UPDATE claims_fts SET title = ?1 WHERE rowid = ?2", target->title, rowids[k]));
  }
  // Safe for the claims only at this point, when they have all been moved to the target.
  SB_CHECK(detail::run(conn_, "DELETE FROM pages WHERE id = ?1", from));
  SB_CHECK(mark_dirty(conn_, into));
  SB_CHECK_DB(tx.commit());
  claim_generation_.fetch_add(1);
  return true;
}

Result<void> SqliteStorage::merge_pages(const std::string& from, const std::string& into) {
  return with_conn<void>("merge_pages", [&](Connection&) -> Result<void> {
    SB_TRY(merged, merge_pages_locked(from, into));
    // Without a merge no page has gone, so there is nothing to prune.
    if (!merged) return {};
    return prune_map_locked();
  });
}

Result<void> SqliteStorage::merge(const std::string& from, const std::string& into) { return merge_pages(from, into); }

Result<std::size_t> SqliteStorage::tidy_titles() {
  return with_conn<std::size_t>("tidy_titles", [&](Connection& conn) -> Result<std::size_t> {
    // Most books have nothing to tidy: the titles alone tell, before the page list is read.
    {
      SB_TRY(stmt, detail::prepare(conn, "SELECT title FROM pages WHERE kind IN ('topic', 'method')"));
      bool untidy = false;
      SB_CHECK(detail::each_row(stmt, [&](const Statement& row) -> Result<void> {
        SB_TRY_DB(title, row.text(0));
        // Once one untidy title is found the rest are not cleaned, though the walk still reads the
        // remaining rows.
        if (!untidy && text::clean_title(title) != title) untidy = true;
        return {};
      }));
      if (!untidy) return std::size_t{0};
    }
    // A list taken once to loop over. A merge below deletes the page in hand and not one still to
    // come, so later entries stay valid.
    SB_TRY(all, page_rows(kPageList, {}));
    std::size_t count = 0;
    for (const model::Page& p : all) {
      if (!topic_or_method(p.kind)) continue;
      const std::string cleaned = text::clean_title(p.title);
      if (cleaned == p.title) continue;
      const std::string key = text::norm(cleaned);
      // Read again for each untidy page, because earlier rounds may have renamed or merged pages,
      // and the search for a page with the same title must see those changes.
      SB_TRY(now_pages, page_rows(kPageList, {}));
      std::optional<std::string> other;
      for (const model::Page& q : now_pages) {
        // Its own id is left out, or a page whose title normalises the same before and after
        // cleaning would be found as its own duplicate.
        if (q.id != p.id && topic_or_method(q.kind) && text::norm(q.title) == key) {
          other = q.id;
          break;
        }
      }
      if (other) {
        // The page in hand goes into the other one, which keeps its id, kind and title. Its area
        // may be left empty by this, hence the pruning.
        SB_TRY(merged, merge_pages_locked(p.id, *other));
        if (merged) SB_CHECK(prune_map_locked());
      } else {
        // Only the title changes. The id keeps the slug of the old title, so references to the
        // page by id still hold.
        SB_CHECK(detail::run(conn, "UPDATE pages SET title = ?1, dirty = 1 WHERE id = ?2", cleaned, p.id));
      }
      // Counts renamed and merged pages alike; a page whose title was already clean does not get
      // this far.
      ++count;
    }
    return count;
  });
}

}  // namespace sb_store::sqlite
