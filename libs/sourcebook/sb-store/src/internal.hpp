#pragma once
// Shared pieces of the store's operations: statement helpers that bind every
// value as a parameter, the locked-section runner, the logger.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/log/log.hpp>
#include <platform/sqlite/sqlite.hpp>

#include "sb_store/sqlite/rows.hpp"
#include "sb_store/sqlite/storage.hpp"

// Unwraps a Result of the SQLite layer into `var`, or returns its error as kDb.
#define SB_TRY_DB(var, expr)                                          \
  auto var##_result = (expr);                                         \
  if (!var##_result) return tl::unexpected(::sb_store::sqlite::db_error(var##_result.error())); \
  auto var = std::move(*var##_result)

// Runs a SQLite-layer call that returns nothing, or returns its error as kDb.
#define SB_CHECK_DB(expr)                                                     \
  do {                                                                        \
    if (auto sb_check_result = (expr); !sb_check_result)                      \
      return tl::unexpected(::sb_store::sqlite::db_error(sb_check_result.error())); \
  } while (false)

// Unwraps a store Result into `var`, or returns its error.
#define SB_TRY(var, expr)                                          \
  auto var##_result = (expr);                                      \
  if (!var##_result) return tl::unexpected(std::move(var##_result.error())); \
  auto var = std::move(*var##_result)

#define SB_CHECK(expr)                                                              \
  do {                                                                              \
    if (auto sb_check_result = (expr); !sb_check_result)                            \
      return tl::unexpected(std::move(sb_check_result.error()));                    \
  } while (false)

namespace sb_store::sqlite::detail {

using platform::sqlite::Connection;
using platform::sqlite::Statement;

const platform::log::Logger& logger();

struct Blob {
  std::optional<std::vector<std::byte>> bytes;  // none: NULL
};

inline platform::sqlite::Result<void> bind_one(Statement& s, int i, std::string_view v) { return s.bind(i, v); }
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, const std::string& v) {
  return s.bind(i, std::string_view(v));
}
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, const char* v) {
  return s.bind(i, std::string_view(v));
}
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, std::int64_t v) { return s.bind(i, v); }
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, int v) {
  return s.bind(i, static_cast<std::int64_t>(v));
}
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, const std::optional<std::string>& v) {
  return s.bind(i, v);
}
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, std::nullptr_t) { return s.bind_null(i); }
inline platform::sqlite::Result<void> bind_one(Statement& s, int i, const Blob& v) {
  if (!v.bytes) return s.bind_null(i);
  return s.bind_blob(i, *v.bytes);
}

// Prepares `sql` and binds `args` as ?1, ?2, ...
template <class... Args>
Result<Statement> prepare(Connection& conn, std::string_view sql, const Args&... args) {
  SB_TRY_DB(stmt, conn.prepare(sql));
  int index = 0;
  platform::sqlite::Result<void> ok;
  ((ok = ok ? bind_one(stmt, ++index, args) : ok), ...);
  if (!ok) return tl::unexpected(db_error(ok.error()));
  return stmt;
}

inline Result<Statement> prepare_list(Connection& conn, std::string_view sql, const std::vector<std::string>& args) {
  SB_TRY_DB(stmt, conn.prepare(sql));
  for (std::size_t i = 0; i < args.size(); ++i) SB_CHECK_DB(stmt.bind(static_cast<int>(i + 1), args[i]));
  return stmt;
}

// Runs a statement to its end; returns the rows it changed.
template <class... Args>
Result<std::int64_t> run(Connection& conn, std::string_view sql, const Args&... args) {
  SB_TRY(stmt, prepare(conn, sql, args...));
  SB_CHECK_DB(stmt.run());
  return conn.changes();
}

// Calls `fn(row)` (returning Result<void>) for every row.
template <class Fn>
Result<void> each_row(Statement& stmt, Fn&& fn) {
  for (;;) {
    SB_TRY_DB(more, stmt.step());
    if (!more) return {};
    SB_CHECK(fn(static_cast<const Statement&>(stmt)));
  }
}

// Every row through a row reader.
template <class T, class Reader>
Result<std::vector<T>> read_all(Statement& stmt, Reader&& reader) {
  std::vector<T> out;
  SB_CHECK(each_row(stmt, [&](const Statement& row) -> Result<void> {
    SB_TRY(value, reader(row));
    out.push_back(std::move(value));
    return {};
  }));
  return out;
}

// The first row through a reader, or none.
template <class T, class Reader>
Result<std::optional<T>> read_first(Statement& stmt, Reader&& reader) {
  SB_TRY_DB(more, stmt.step());
  if (!more) return std::optional<T>();
  SB_TRY(value, reader(static_cast<const Statement&>(stmt)));
  return std::optional<T>(std::move(value));
}

// The one row a single-row read expects; none is "Query returned no rows".
inline Result<void> expect_row(Statement& stmt) {
  SB_TRY_DB(more, stmt.step());
  if (!more) return tl::unexpected(StoreError::no_rows());
  return {};
}

std::string write_json(const platform::json::Value& value);

// Each map of the read cache is emptied before it would grow past this.
constexpr std::size_t kCachedRows = 4096;

// One row of a full-text ranking: the indexed row's rowid and its bm25 score
// (lower is better, as SQLite gives it).
struct RankedRow {
  std::int64_t rowid = 0;
  double score = 0;
};

// The rows of a full-text index ranked by `ranking` (a statement yielding
// rowid and score for ?1 = expression, ?2 = limit), each with the text that
// `lookup` (one row's id for ?1 = rowid) reads for it, both in one read
// transaction. Ranking the index alone and reading the kept rows' ids after
// gives the rows, scores and order of the index joined to its table and
// ordered by the score (equal scores in rowid order), without a table look-up
// for every match. None when a ranked row has no table row: the join would
// have skipped it and taken a later one, so the caller runs the join instead.
Result<std::optional<std::vector<std::pair<std::string, double>>>> ranked_ids(Connection& conn,
                                                                              std::string_view ranking,
                                                                              std::string_view lookup,
                                                                              const std::string& expression,
                                                                              std::int64_t limit);

}  // namespace sb_store::sqlite::detail

namespace sb_store::sqlite {

template <class... Args>
Result<SqliteStorage::KeptStatement> SqliteStorage::kept_locked(std::string_view sql, const Args&... args) {
  auto found = kept_.find(sql);
  if (found == kept_.end()) {
    SB_TRY_DB(stmt, conn_.prepare(sql));
    found = kept_.emplace(std::string(sql), std::move(stmt)).first;
  }
  KeptStatement lent(kept_, kept_.extract(found));
  int index = 0;
  platform::sqlite::Result<void> ok;
  ((ok = ok ? detail::bind_one(*lent, ++index, args) : ok), ...);
  if (!ok) return tl::unexpected(db_error(ok.error()));
  return lent;
}

template <class T, class Fn>
Result<T> SqliteStorage::with_conn(std::string_view operation, Fn&& fn) {
  std::unique_lock lock(conn_mutex_.mutex);
  if (conn_mutex_.poisoned) return tl::unexpected(StoreError::poisoned());
  try {
    if (locked_hook_) {
      auto hook = std::move(locked_hook_);
      locked_hook_ = nullptr;
      hook();
    }
    return fn(conn_);
  } catch (const std::exception& e) {
    conn_mutex_.poisoned = true;
    detail::logger().error("Store operation failed abnormally; the connection lock is poisoned",
                           {{"operation", std::string(operation)}, {"reason", e.what()}});
  } catch (...) {
    conn_mutex_.poisoned = true;
    detail::logger().error("Store operation failed abnormally; the connection lock is poisoned",
                           {{"operation", std::string(operation)}});
  }
  return tl::unexpected(StoreError::poisoned());
}

}  // namespace sb_store::sqlite
