/*
 * Wraps SQLite's C handles in move-only objects and reports failures as Error values.
 * Connection::prepare makes a Statement that keeps the raw statement and database pointers;
 * callers bind, step, then read columns of the current row. Reads by name resolve through a name
 * cache tied to one run, then use the reads by index, which check range and storage class first. A
 * Transaction borrows its Connection by pointer, so that object must stay in place until the guard
 * ends. SQLite keeps only the latest error text per connection, so it is copied out before another
 * call can replace it.
 */
#include "platform/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <cstring>
#include <limits>
#include <utility>

namespace platform::sqlite {

std::string_view type_name(Type type) {
  switch (type) {
    case Type::kInteger: return "INTEGER";
    case Type::kFloat: return "REAL";
    case Type::kText: return "TEXT";
    case Type::kBlob: return "BLOB";
    case Type::kNull: return "NULL";
  }
  return "NULL";
}

// Extended result codes keep the primary code in the low byte, so the mask lets variants compare
// equal: 266 (SQLITE_IOERR_READ) becomes 10 (SQLITE_IOERR).
bool Error::disk_full() const { return (code & 0xff) == SQLITE_FULL; }

namespace {

// With a handle the message is that of the latest call on it, so call this straight after the
// failure. Without one, only the generic text for `rc` is available.
Error error_of(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
}

}  // namespace

// --- Connection ------------------------------------------------------------

Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::kReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::kReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::kReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can hand back a handle even when opening fails. The message lives in that handle, so
    // it is copied before the close; closing a null handle does nothing.
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

// SQLite gives each ":memory:" open a database of its own, which disappears when the connection
// closes.
Result<Connection> Connection::open_memory() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    Error e = error_of(db, rc);
    sqlite3_close_v2(db);
    return tl::unexpected(std::move(e));
  }
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // The exchange makes a second close do nothing. sqlite3_close_v2 puts off the release while
  // prepared statements remain, so a Statement can still be finalized after its Connection has
  // gone.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

Error Connection::last_error() const { return error_of(db_, sqlite3_errcode(db_)); }

Result<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec reads up to a terminating NUL, which a string_view need not have, hence the copy.
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    Error e{rc, msg != nullptr ? msg : sqlite3_errstr(rc)};
    sqlite3_free(msg);
    return tl::unexpected(std::move(e));
  }
  return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
  // SQLite takes the length as an int, so a longer text must be refused before the cast below.
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    return tl::unexpected(Error{SQLITE_TOOBIG, "statement too long"});
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return tl::unexpected(last_error());
  }
  // Blank or comment-only SQL prepares without an error but yields no statement.
  if (stmt == nullptr) return tl::unexpected(Error{SQLITE_MISUSE, "empty statement"});
  // Wrapped before the tail is checked, so that the early return below finalizes the statement.
  Statement out(stmt, db_);
  // `tail` points into `sql`, just past the first statement. For "SELECT 1; SELECT 2" it is "
  // SELECT 2": the space passes and the 'S' is refused. A trailing comment is refused as well.
  for (const char* p = tail; p != nullptr && p < sql.data() + sql.size(); ++p) {
    if (*p != ' ' && *p != '\n' && *p != '\t' && *p != '\r' && *p != ';')
      return tl::unexpected(Error{SQLITE_MISUSE, "more than one statement"});
  }
  return out;
}

Result<void> Connection::set_busy_timeout(int milliseconds) {
  if (sqlite3_busy_timeout(db_, milliseconds) != SQLITE_OK) return tl::unexpected(last_error());
  return {};
}

// Asks SQLite instead of keeping a flag, because some errors make SQLite roll back by itself. The
// null check lets a closed or moved-from connection answer false.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }
std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }
std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

// --- Statement -------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)),
      db_(std::exchange(other.db_, nullptr)),
      names_(std::move(other.names_)),
      in_run_(std::exchange(other.in_run_, false)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held until now has to be finalized before its pointer is overwritten. In the
    // destructor too, finalizing null does nothing, so a moved-from Statement is harmless there.
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
    names_ = std::move(other.names_);
    in_run_ = std::exchange(other.in_run_, false);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Takes the message from the connection, so it must run directly on the result of a bind.
Result<void> Statement::check_bind(int rc) {
  if (rc != SQLITE_OK) return tl::unexpected(error_of(db_, rc));
  return {};
}

Result<void> Statement::bind(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}
Result<void> Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }
// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// before step().
Result<void> Statement::bind(int index, std::string_view text) {
  // An empty view may have no data pointer; SQLite reads a NULL pointer as NULL.
  return check_bind(sqlite3_bind_text64(stmt_, index, text.empty() ? "" : text.data(), text.size(),
                                        SQLITE_TRANSIENT, SQLITE_UTF8));
}
Result<void> Statement::bind(int index, const std::optional<std::string>& text) {
  // No value binds NULL, while an empty string binds as zero-length TEXT; the two stay distinct in
  // the database.
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}
Result<void> Statement::bind_blob(int index, std::span<const std::byte> bytes) {
  // A null pointer would bind NULL instead of a zero-length BLOB, so an empty span gets a real
  // address.
  static const char kEmpty = 0;
  return check_bind(sqlite3_bind_blob64(stmt_, index, bytes.empty() ? &kEmpty : static_cast<const void*>(bytes.data()),
                                        bytes.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

Result<bool> Statement::step() {
  // Only the first step of a run drops the names; later rows reuse them.
  if (!in_run_) {
    names_.clear();
    in_run_ = true;
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  // Reached on the end and on an error alike, so the next step() counts as a new run. After
  // SQLITE_DONE, sqlite3_step rewinds the statement itself, and a caller may loop again without
  // reset().
  in_run_ = false;
  if (rc == SQLITE_DONE) return false;
  return tl::unexpected(error_of(db_, rc));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) {
      // The error is already held in `r`, so the reset cannot lose it. Resetting on both exits
      // releases the statement's locks and allows new bindings.
      sqlite3_reset(stmt_);
      return tl::unexpected(std::move(r.error()));
    }
    if (!*r) break;
  }
  sqlite3_reset(stmt_);
  return {};
}

void Statement::reset() {
  // The return value is dropped because it only repeats a failure that the last step already
  // reported.
  sqlite3_reset(stmt_);
  in_run_ = false;
  names_.clear();
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::optional<int> Statement::column_index(std::string_view name) const {
  // Filled on the first lookup by name in a run. The search below is case-sensitive, and among
  // duplicate names the lowest index wins.
  if (names_.empty()) {
    const int n = column_count();
    names_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) names_.emplace_back(column_name(i));
  }
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

Type Statement::type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return Type::kInteger;
    case SQLITE_FLOAT: return Type::kFloat;
    case SQLITE_TEXT: return Type::kText;
    case SQLITE_BLOB: return Type::kBlob;
    default: return Type::kNull;
  }
}

Error Statement::class_error(int index, std::string_view expected) const {
  std::string text = "column `";
  text += column_name(index);
  text += "` (index ";
  text += std::to_string(index);
  text += ") holds ";
  text += type_name(type(index));
  text += ", expected ";
  text += expected;
  return Error{0, std::move(text)};
}

Result<std::string> Statement::text(int index) const {
  if (index < 0 || index >= column_count()) return tl::unexpected(Error{0, "column index out of range"});
  // The class is checked before sqlite3_column_text because that call converts: the integer 7
  // would come back as "7" instead of an error.
  if (type(index) != Type::kText) return tl::unexpected(class_error(index, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  // The length is asked for after the text, so it counts the UTF-8 bytes just returned. Using it
  // keeps NUL characters inside the value.
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Statement::optional_text(int index) const {
  // An index out of range falls through to text(), which reports it, so it is not mistaken for
  // NULL.
  if (index >= 0 && index < column_count() && type(index) == Type::kNull) return std::optional<std::string>();
  auto t = text(index);
  if (!t) return tl::unexpected(std::move(t.error()));
  return std::optional<std::string>(std::move(*t));
}

Result<std::int64_t> Statement::integer(int index) const {
  if (index < 0 || index >= column_count()) return tl::unexpected(Error{0, "column index out of range"});
  if (type(index) != Type::kInteger) return tl::unexpected(class_error(index, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::real(int index) const {
  if (index < 0 || index >= column_count()) return tl::unexpected(Error{0, "column index out of range"});
  const Type t = type(index);
  // Integers are widened to double, which is exact up to 2^53; 9007199254740993 reads as
  // 9007199254740992.
  if (t != Type::kFloat && t != Type::kInteger) return tl::unexpected(class_error(index, "REAL"));
  return sqlite3_column_double(stmt_, index);
}

Result<std::span<const std::byte>> Statement::blob(int index) const {
  if (index < 0 || index >= column_count()) return tl::unexpected(Error{0, "column index out of range"});
  if (type(index) != Type::kBlob) return tl::unexpected(class_error(index, "BLOB"));
  // For a zero-length BLOB SQLite returns a null pointer with size 0, which still makes a valid
  // empty span. Other spans point into SQLite's memory and are not copies.
  const void* p = sqlite3_column_blob(stmt_, index);
  const int n = sqlite3_column_bytes(stmt_, index);
  return std::span<const std::byte>(static_cast<const std::byte*>(p), static_cast<std::size_t>(n));
}

Result<std::optional<std::span<const std::byte>>> Statement::optional_blob(int index) const {
  if (index >= 0 && index < column_count() && type(index) == Type::kNull)
    return std::optional<std::span<const std::byte>>();
  auto b = blob(index);
  if (!b) return tl::unexpected(std::move(b.error()));
  return std::optional<std::span<const std::byte>>(*b);
}

Result<int> Statement::index_of(std::string_view name) const {
  if (auto i = column_index(name)) return *i;
  return tl::unexpected(Error{0, "no column named `" + std::string(name) + "`"});
}

Result<std::string> Statement::text(std::string_view name) const {
  return index_of(name).and_then([&](int i) { return text(i); });
}
Result<std::optional<std::string>> Statement::optional_text(std::string_view name) const {
  return index_of(name).and_then([&](int i) { return optional_text(i); });
}
Result<std::int64_t> Statement::integer(std::string_view name) const {
  return index_of(name).and_then([&](int i) { return integer(i); });
}

// --- Transaction -----------------------------------------------------------

Result<Transaction> Transaction::begin(Connection& conn) {
  // The guard exists only once BEGIN has succeeded. A nested begin fails here without a guard, so
  // it cannot roll back the outer transaction.
  if (auto r = conn.exec("BEGIN DEFERRED"); !r) return tl::unexpected(std::move(r.error()));
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}

Transaction::~Transaction() { rollback_if_open(); }

void Transaction::rollback_if_open() {
  // The query avoids a ROLLBACK when SQLite has already ended the transaction. Clearing `conn_`
  // afterwards makes the destructor do nothing after a failed commit.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
  conn_ = nullptr;
}

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return tl::unexpected(Error{SQLITE_MISUSE, "transaction already ended"});
  auto r = conn_->exec("COMMIT");
  if (!r) {
    // A failed COMMIT can leave the transaction open, for example on a deferred foreign key. `r`
    // already owns the COMMIT error, so the ROLLBACK does not replace it.
    rollback_if_open();
    return r;
  }
  conn_ = nullptr;
  return {};
}

// --- explain_plan ----------------------------------------------------------

Result<std::vector<std::string>> explain_plan(Connection& conn, std::string_view sql) {
  auto stmt = conn.prepare("EXPLAIN QUERY PLAN " + std::string(sql));
  if (!stmt) return tl::unexpected(std::move(stmt.error()));
  std::vector<std::string> lines;
  for (;;) {
    auto row = stmt->step();
    if (!row) return tl::unexpected(std::move(row.error()));
    if (!*row) break;
    // Plan rows have four columns, id, parent, an unused one and the detail text, so the detail is
    // at index 3.
    auto detail = stmt->text(3);
    if (!detail) return tl::unexpected(std::move(detail.error()));
    lines.push_back(std::move(*detail));
  }
  return lines;
}

}  // namespace platform::sqlite
