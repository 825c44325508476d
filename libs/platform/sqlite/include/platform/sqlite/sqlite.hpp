#pragma once
// A thin RAII layer over the SQLite C library: one `Connection` per open file,
// `Statement`s with bound parameters only (no text of the caller's data ever
// becomes SQL), typed column reads that check the storage class, and a
// transaction guard. The C header stays in the .cpp.
//
// A Connection and its statements are used by one thread at a time (opened
// without SQLite's own mutex); callers serialise access.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

// A failure reported by SQLite (its result code and message) or by a column
// read of this layer (code 0).
struct Error {
  int code = 0;
  std::string text;

  const std::string& message() const { return text; }
  // SQLite could not write because the file system (or the database's page
  // limit) had no room left.
  bool disk_full() const;
};

template <class T>
using Result = tl::expected<T, Error>;

// The storage class of a value.
enum class Type { kInteger, kFloat, kText, kBlob, kNull };
std::string_view type_name(Type type);

enum class OpenMode {
  kReadWriteCreate,  // read-write, the file made when missing
  kReadWrite,
  kReadOnly,
};

class Statement;

class Connection {
 public:
  // Opens `path` with URI names allowed and SQLite's per-connection mutex off.
  // A failure closes whatever SQLite allocated.
  static Result<Connection> open(const std::filesystem::path& path, OpenMode mode = OpenMode::kReadWriteCreate);
  // A private in-memory database.
  static Result<Connection> open_memory();

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one or more statements without parameters (schema, pragmas, BEGIN).
  Result<void> exec(std::string_view sql);
  // Prepares one statement; text after it is an error.
  Result<Statement> prepare(std::string_view sql);
  Result<void> set_busy_timeout(int milliseconds);

  // Whether a transaction is open (the connection is not in autocommit mode).
  bool in_transaction() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // Rows changed by every INSERT, UPDATE and DELETE run on this connection
  // since it opened, trigger programs' included (rolled back ones stay counted).
  std::int64_t total_changes() const;
  bool is_open() const { return db_ != nullptr; }
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  Error last_error() const;
  friend class Statement;
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in "?1".
  Result<void> bind(int index, std::int64_t value);
  Result<void> bind(int index, double value);
  Result<void> bind(int index, std::string_view text);
  Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Result<void> bind(int index, const std::optional<std::string>& text);
  Result<void> bind_blob(int index, std::span<const std::byte> bytes);
  Result<void> bind_null(int index);

  // Advances; true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, dropping any rows.
  Result<void> run();
  // Rewinds for another run; bindings stay.
  void reset();

  int column_count() const;
  std::string_view column_name(int index) const;
  // The index of the first result column with this name.
  std::optional<int> column_index(std::string_view name) const;
  Type type(int index) const;

  // Typed reads of the current row. Text and integer require exactly that
  // class; a float accepts REAL or INTEGER; a blob requires BLOB. A wrong class
  // is an error naming the column.
  Result<std::string> text(int index) const;
  Result<std::optional<std::string>> optional_text(int index) const;
  Result<std::int64_t> integer(int index) const;
  Result<double> real(int index) const;
  // Valid until the next step, reset or read of the same column.
  Result<std::span<const std::byte>> blob(int index) const;
  Result<std::optional<std::span<const std::byte>>> optional_blob(int index) const;

  // The same by column name; a name the result lacks is an error.
  Result<std::string> text(std::string_view name) const;
  Result<std::optional<std::string>> optional_text(std::string_view name) const;
  Result<std::int64_t> integer(std::string_view name) const;
  Result<int> index_of(std::string_view name) const;

 private:
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  Result<void> check_bind(int rc);
  Error class_error(int index, std::string_view expected) const;
  friend class Connection;
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  // The result's column names, read once per run of the statement: rows read
  // by name would otherwise ask SQLite for every name of every row. Cleared
  // when a run starts, as SQLite may prepare the statement again then.
  mutable std::vector<std::string> names_;
  bool in_run_ = false;
};

// BEGIN DEFERRED on construction through `begin`; `commit` ends it. When the
// guard goes away uncommitted, or the commit fails, and SQLite still has a
// transaction open, it runs ROLLBACK and ignores that statement's own failure
// so the first error is the one reported.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  void rollback_if_open();
  Connection* conn_ = nullptr;
};

// The detail lines of EXPLAIN QUERY PLAN for `sql`, parameters left unbound;
// for tests that check an index is used or no temporary B-tree is built.
Result<std::vector<std::string>> explain_plan(Connection& conn, std::string_view sql);

}  // namespace platform::sqlite
