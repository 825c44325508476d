/*
 * Exercises the SQLite layer against real databases, in memory except for one test that needs a
 * file on disk. The tests cover binding and checked reads, the name cache across runs and schema
 * changes, refused SQL, the transaction guard, change counts and query plans. Each in-memory test
 * opens its own connection through memory(), so no rows carry over between tests. Several checks
 * use count() to see what the database holds after a commit or rollback.
 */
#include "platform/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "testing_support/temp_dir.hpp"

namespace {

using platform::sqlite::Connection;
using platform::sqlite::Transaction;
using platform::sqlite::Type;

Connection memory() {
  auto c = Connection::open_memory();
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// The query must return a row whose first column is an integer, as COUNT(*) does; both results are
// dereferenced without a further check.
std::int64_t count(Connection& conn, const char* sql) {
  auto s = conn.prepare(sql);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text);
  EXPECT_TRUE(*s->step());
  return *s->integer(0);
}

TEST(SqliteStatement, BindsEveryClassAndReadsItBackWithTheClassChecked) {
  Connection conn = memory();
  // Columns declared without a type do not convert what is stored, so the classes read back are
  // exactly those bound.
  ASSERT_TRUE(conn.exec("CREATE TABLE t (i, r, s, b, n)"));
  auto ins = conn.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(ins);
  const std::byte bytes[] = {std::byte{0}, std::byte{0xff}};
  // The explicit type is needed: a plain int converts equally well to int64_t and double, which
  // makes the call ambiguous.
  ASSERT_TRUE(ins->bind(1, std::int64_t{-7}));
  ASSERT_TRUE(ins->bind(2, 2.5));
  // The quote and semicolon would break the INSERT if the value were pasted into the SQL.
  ASSERT_TRUE(ins->bind(3, std::string_view("it's; DROP TABLE t")));
  ASSERT_TRUE(ins->bind_blob(4, bytes));
  ASSERT_TRUE(ins->bind(5, std::optional<std::string>()));
  ASSERT_TRUE(ins->run());

  auto row = conn.prepare("SELECT i, r, s, b, n FROM t");
  ASSERT_TRUE(row);
  ASSERT_TRUE(*row->step());
  EXPECT_EQ(*row->integer("i"), -7);
  EXPECT_EQ(*row->real(1), 2.5);
  EXPECT_EQ(*row->real(0), -7.0);  // an integer reads as a float
  EXPECT_EQ(*row->text("s"), "it's; DROP TABLE t");
  EXPECT_EQ(row->blob(3)->size(), 2u);
  EXPECT_EQ(row->type(4), Type::kNull);
  EXPECT_FALSE(row->optional_text("n")->has_value());

  struct Case {
    std::string_view name;
    bool failed;
    std::string text;
  };
  // The failing reads run while this array is built, so the row must still be current here; the
  // loop below only looks at the stored results.
  const Case cases[] = {
      {"integer as text", !row->text("i").has_value(), row->text("i").error().text},
      {"text as integer", !row->integer("s").has_value(), row->integer("s").error().text},
      {"float as integer", !row->integer("r").has_value(), row->integer("r").error().text},
      {"null as text", !row->text("n").has_value(), row->text("n").error().text},
      {"text as blob", !row->blob(2).has_value(), row->blob(2).error().text},
      {"missing column", !row->text("nope").has_value(), row->text("nope").error().text},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.failed);
  }
  // Column i holds -7, so a text read names its index 0 and both classes. The last case fails
  // earlier, in the name lookup, and so has a different message.
  EXPECT_EQ(cases[0].text, "column `i` (index 0) holds INTEGER, expected TEXT");
  EXPECT_EQ(cases[5].text, "no column named `nope`");
  EXPECT_FALSE(*row->step());
  // The table is still there: the text was a value, never SQL.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteStatement, ColumnsByNameFollowTheStatementAcrossRowsRunsAndSchemaChanges) {
  Connection conn = memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a, b); INSERT INTO t VALUES ('a1', 'b1'), ('a2', 'b2')"));
  auto all = conn.prepare("SELECT * FROM t ORDER BY a");
  ASSERT_TRUE(all);
  std::vector<std::string> read;
  // The second pass needs no reset(): the step that returned false ended the run, and the next one
  // starts over. Reading b before a shows that names, not positions, pick the columns.
  for (int run = 0; run < 2; ++run) {
    while (*all->step()) read.push_back(*all->text("b") + *all->text("a"));
  }
  EXPECT_EQ(read, (std::vector<std::string>{"b1a1", "b2a2", "b1a1", "b2a2"}));
  // A new column: SQLite prepares "SELECT *" again on its next run, and the
  // names read by then must be the new result's.
  ASSERT_TRUE(conn.exec("ALTER TABLE t ADD COLUMN c DEFAULT 'c0'"));
  // Drops the cached names a and b; with them still in place the lookup of c would fail.
  all->reset();
  ASSERT_TRUE(*all->step());
  ASSERT_TRUE(all->text("c")) << "the new column is found by name";
  EXPECT_EQ(*all->text("c"), "c0");
  EXPECT_EQ(*all->text("a"), "a1");
}

TEST(SqliteConnection, PrepareRefusesTrailingStatementsAndReportsSqliteText) {
  Connection conn = memory();
  // The first statement is valid by itself, so the refusal comes from the text left after it.
  auto two = conn.prepare("SELECT 1; SELECT 2");
  ASSERT_FALSE(two);
  auto bad = conn.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text.find("syntax error"), std::string::npos) << bad.error().text;
  // Spaces, newlines and semicolons after the statement are not a second statement.
  EXPECT_TRUE(conn.prepare("SELECT 1;  \n"));
}

TEST(SqliteTransaction, CommitKeepsAndAnUncommittedGuardRollsBack) {
  Connection conn = memory();
  // UNIQUE lets a second insert of 1 fail on demand in the uncommitted block below.
  ASSERT_TRUE(conn.exec("CREATE TABLE t (x INTEGER UNIQUE)"));
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(conn.in_transaction());
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(conn.in_transaction());
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (2)"));
    // A failing statement in the middle: the guard rolls back on its way out.
    EXPECT_FALSE(conn.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(conn.in_transaction());
  // Only the committed 1 remains. The 2 was inserted successfully but went with the rollback, so
  // the guard undoes earlier work and not just the failing statement.
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM t"), 1);
}

TEST(SqliteConnection, TotalChangesCountsTriggerRowsAndKeepsRolledBackOnes) {
  Connection conn = memory();
  // The trigger writes one log row per row inserted into t, so a single INSERT should count as two
  // changes.
  ASSERT_TRUE(
      conn.exec("CREATE TABLE t (x INTEGER UNIQUE); CREATE TABLE log (x INTEGER);"
                "CREATE TRIGGER t_ai AFTER INSERT ON t BEGIN INSERT INTO log VALUES (new.x); END;"));
  const std::int64_t start = conn.total_changes();
  ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(conn.total_changes(), start + 2) << "the row and its trigger's row";
  // No row has x = 99, so this UPDATE changes nothing and must add nothing to the total.
  ASSERT_TRUE(conn.exec("UPDATE t SET x = 5 WHERE x = 99"));
  ASSERT_TRUE(conn.exec("SELECT * FROM t"));
  EXPECT_EQ(conn.total_changes(), start + 2) << "no row changed";
  {
    auto tx = Transaction::begin(conn);
    ASSERT_TRUE(tx);
    // Deletes the one row of t and has no trigger, so it adds 1 to the 2 counted before. The guard
    // then restores the row, but the total stays at start + 3.
    ASSERT_TRUE(conn.exec("DELETE FROM t"));
  }
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM t"), 1);
  EXPECT_EQ(conn.total_changes(), start + 3) << "a rolled-back delete still counts";
}

TEST(SqliteTransaction, FailedCommitRollsBackAndReportsTheCommitError) {
  Connection conn = memory();
  ASSERT_TRUE(conn.exec("PRAGMA foreign_keys=ON;"
                        "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED);"));
  auto tx = Transaction::begin(conn);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(conn.exec("INSERT INTO c VALUES (42)"));  // checked only at COMMIT
  auto r = tx->commit();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("FOREIGN KEY"), std::string::npos) << r.error().text;
  // `tx` is still in scope, so it was commit() that rolled back and not the destructor.
  EXPECT_FALSE(conn.in_transaction());
  EXPECT_EQ(count(conn, "SELECT COUNT(*) FROM c"), 0);
}

TEST(SqliteConnection, ForeignFileFailsWithSqliteTextAndIsLeftAlone) {
  testing_support::TempDir dir;
  // A run of 'x' lacks the header that a SQLite file starts with, so the first statement that
  // reads the file must fail.
  const std::string content(4096, 'x');
  const auto path = dir.write_file("book.db", content);
  auto conn = Connection::open(path);
  ASSERT_TRUE(conn);  // SQLite reads the header lazily
  auto r = conn->exec("PRAGMA journal_mode=WAL");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "file is not a database");
  // Closed before the file is compared, so the check also covers anything the close might write.
  conn->close();
  EXPECT_EQ(testing_support::read_file(path), content);

  // The default mode creates a missing file but not missing directories, so here the open itself
  // fails.
  auto missing = Connection::open(dir / "no" / "such" / "dir.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text, "unable to open database file");
}

TEST(SqliteExplainPlan, ShowsIndexUseAndTemporarySorts) {
  Connection conn = memory();
  ASSERT_TRUE(conn.exec("CREATE TABLE t (a, b); CREATE INDEX t_a ON t(a);"));
  // The index finds the rows and also satisfies the ORDER BY, so the plan is a single line with no
  // sort step. ?1 stays unbound, as planning needs no value.
  auto with_index = platform::sqlite::explain_plan(conn, "SELECT * FROM t WHERE a = ?1 ORDER BY a");
  ASSERT_TRUE(with_index);
  ASSERT_EQ(with_index->size(), 1u);
  EXPECT_NE(with_index->front().find("USING INDEX t_a"), std::string::npos) << with_index->front();
  auto sorted = platform::sqlite::explain_plan(conn, "SELECT * FROM t ORDER BY b");
  ASSERT_TRUE(sorted);
  // b has no index, so SQLite must sort. The plan also has a line for the scan, hence the search
  // through all the lines.
  bool temp = false;
  for (const auto& line : *sorted) temp = temp || line.find("TEMP B-TREE") != std::string::npos;
  EXPECT_TRUE(temp);
}

}  // namespace
