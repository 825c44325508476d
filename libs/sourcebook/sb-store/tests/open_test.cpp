// Opening a book's file: folders, schema, migrations, refusal of foreign or
// damaged files.

#include <sys/stat.h>

#include <platform/log/log.hpp>

#include "store_fixture.hpp"

namespace {

using namespace sb_store_test;

// Checks what opening a store does to the file it is given: a new path gets folders and a schema,
// an older file gains the missing columns and tables, and a file that isn't a sound database is
// refused and left alone. Raw connections look at the schema beside the store, so the tests
// compare what SQLite holds with what the store reports. The damaged files are partly made from
// the bytes of a valid database built by a helper. The last test fixes the error texts that the
// others and callers see.
TEST(StoreOpen, NewPathMakesPrivateFoldersAndTheSchemaAndReopeningChangesNothing) {
  testing_support::TempDir dir;
  const auto path = dir / "profile" / "books" / "b1" / "sourcebook.db";
  // Snapshot of the schema as "name:sql" lines, sorted by name so that it can be compared with the
  // one taken after reopening.
  std::string master;
  {
    // The inner block closes both the store and the raw connection, so the later open starts from
    // the file alone.
    auto store = open_store(path);
    ASSERT_TRUE(store);
    auto conn = raw(path);
    for (const auto& t : texts(conn, "SELECT name || ':' || sql FROM sqlite_master ORDER BY name")) master += t + "\n";
    EXPECT_EQ(one(conn, "PRAGMA journal_mode"), "wal");
  }
  for (const char* folder : {"profile", "profile/books", "profile/books/b1"}) {
    SCOPED_TRACE(folder);
    struct stat st{};
    ASSERT_EQ(::stat((dir / folder).c_str(), &st), 0);
    // The mask drops the file type bits; 0700 leaves access to the owner alone, and the parents
    // made on the way must have it as well as the last folder.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  for (const char* name : {"sources", "chunks", "chunks_fts", "chunks_ai", "chunks_ad", "conversations", "messages",
                           "messages_conversation", "pages", "claims", "claims_fts", "claims_page", "claims_origin",
                           "chunks_source"}) {
    // The colon ends the name, so "chunks:" isn't satisfied by the entry for "chunks_fts".
    EXPECT_NE(master.find(std::string(name) + ":"), std::string::npos) << name;
  }
  auto again = open_store(path);
  ASSERT_TRUE(again);
  auto conn = raw(path);
  std::string after;
  for (const auto& t : texts(conn, "SELECT name || ':' || sql FROM sqlite_master ORDER BY name")) after += t + "\n";
  // Comparing the SQL text as well as the names would reveal a migration that ran again on a
  // current file.
  EXPECT_EQ(after, master);
}

TEST(StoreOpen, OldFileGainsTheMigratedColumnsWithTheirDefaults) {
  testing_support::TempDir dir;
  const auto path = dir / "sourcebook.db";
  {
    // The schema as files of an earlier version have it, with rows.
    auto conn = raw(path);
    // These tables lack the columns listed in the cases below, and the chunk and claim tables are
    // absent altogether. The rows matter: a column added to a filled table has to give existing
    // rows a usable value.
    exec(conn, R"sql(
      CREATE TABLE sources (id TEXT PRIMARY KEY, kind TEXT NOT NULL, title TEXT NOT NULL, origin TEXT NOT NULL,
        status TEXT NOT NULL, error TEXT, created_at TEXT NOT NULL, meta TEXT NOT NULL DEFAULT '{}');
      CREATE TABLE conversations (id TEXT PRIMARY KEY, title TEXT NOT NULL, created_at TEXT NOT NULL);
      CREATE TABLE messages (id TEXT PRIMARY KEY,
        conversation_id TEXT NOT NULL REFERENCES conversations(id) ON DELETE CASCADE, role TEXT NOT NULL,
        content TEXT NOT NULL, citations TEXT NOT NULL DEFAULT '[]', steps TEXT NOT NULL DEFAULT '[]',
        created_at TEXT NOT NULL);
      CREATE TABLE pages (id TEXT PRIMARY KEY, kind TEXT NOT NULL, title TEXT NOT NULL,
        summary TEXT NOT NULL DEFAULT '', origin TEXT, created_at TEXT NOT NULL, updated_at TEXT NOT NULL,
        dirty INTEGER NOT NULL DEFAULT 0);
      INSERT INTO sources (id, kind, title, origin, status, created_at) VALUES
        ('src_old', 'pdf', 'Old', 'file:old.pdf', 'ready', '2025-01-01T00:00:00+00:00');
      INSERT INTO conversations VALUES ('conv_old', 'Chat', '2025-01-01T00:00:00+00:00');
      INSERT INTO messages (id, conversation_id, role, content, created_at) VALUES
        ('msg_old', 'conv_old', 'user', 'hello', '2025-01-01T00:00:01+00:00');
      INSERT INTO pages (id, kind, title, created_at, updated_at) VALUES
        ('topic/old', 'topic', 'Old', '2025-01-01T00:00:00+00:00', '2025-01-01T00:00:00+00:00');
    )sql");
  }
  // Opening is the step that migrates; the raw connection below then sees the finished schema.
  auto store = open_store(path);
  ASSERT_TRUE(store);
  auto conn = raw(path);
  struct Case {
    std::string_view table, column, declared;
  };
  // Each declaration reads type|notnull|default. The default is SQL text, so its quotes belong to
  // it: "TEXT|1|'pending'" is a required text column, "TEXT|0|NULL" an optional one without a
  // default.
  const Case cases[] = {
      {"sources", "wiki_status", "TEXT|1|'pending'"}, {"sources", "wiki_error", "TEXT|0|NULL"},
      {"sources", "wiki_progress", "TEXT|1|''"},      {"conversations", "books", "TEXT|0|NULL"},
      {"messages", "pages", "TEXT|1|'[]'"},           {"messages", "usage", "TEXT|1|'{}'"},
      {"pages", "parent", "TEXT|0|NULL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.table) + "." + std::string(c.column));
    // COALESCE is needed because joining a NULL default with || would turn the whole string into
    // NULL.
    EXPECT_EQ(one(conn, "SELECT type || '|' || \"notnull\" || '|' || COALESCE(dflt_value, 'NULL') FROM pragma_table_info('" +
                            std::string(c.table) + "') WHERE name = '" + std::string(c.column) + "'"),
              c.declared);
  }
  auto source = store->source("src_old");
  ASSERT_TRUE(source && *source);
  // From here the old rows are read through the store, which shows that the defaults also parse
  // into the model.
  EXPECT_EQ((*source)->wiki_status, "pending");
  EXPECT_EQ((*source)->wiki_progress, "");
  EXPECT_FALSE((*source)->wiki_error);
  EXPECT_EQ((*source)->kind, sb_domain::model::Kind::kPdf);
  auto chat = store->conversation("conv_old");
  ASSERT_TRUE(chat && *chat);
  // NULL reads as no book choice at all, not as an empty list.
  EXPECT_FALSE((*chat)->books);
  ASSERT_EQ((*chat)->messages.size(), 1u);
  EXPECT_TRUE((*chat)->messages[0].pages.empty());
  EXPECT_EQ((*chat)->messages[0].usage, platform::json::Value(platform::json::Object{}));
  auto page = store->page("topic/old");
  ASSERT_TRUE(page && *page);
  EXPECT_FALSE((*page)->parent);
  // The new tables and indexes came with the schema.
  EXPECT_EQ(one(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('chunks_fts', 'claims_fts', "
                      "'messages_conversation')"),
            "3");
  expect_intact(path);
}

// Returns the bytes of a small, valid database file, or "" if it can't be read; the caller's size
// check catches that case.
std::string valid_database(const testing_support::TempDir& dir) {
  const auto path = dir / "good.db";
  {
    auto store = open_store(path);
    EXPECT_TRUE(store);
    EXPECT_TRUE(store->add_source(sb_domain::model::Kind::kWeb, "A", "https://a.example", {}));
    auto conn = raw(path);
    // In WAL mode recent commits may still sit in the separate log file. The checkpoint moves them
    // into the main file, the one whose bytes are returned.
    EXPECT_TRUE(conn.exec("PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  return testing_support::read_file(path).value_or("");
}

TEST(StoreOpen, ForeignOrDamagedFileFailsWithSqliteTextIsLoggedAndStaysAsItWas) {
  testing_support::TempDir dir;
  const std::string good = valid_database(dir);
  ASSERT_GT(good.size(), 4096u);
  std::string scrambled = good;
  // SQLite's header takes the first 100 bytes, which stay intact, so the file still looks like a
  // database and the damage is met only in the content after it. The cast keeps the low byte: at i
  // = 256 the XOR gives 0x1A5, stored as 0xA5.
  for (std::size_t i = 100; i < scrambled.size(); ++i) scrambled[i] = static_cast<char>(0xA5 ^ i);
  struct Case {
    std::string_view name;
    std::string content;
    std::string_view error;
  };
  // The expected error is a prefix. The scrambled file names only the common start, leaving open
  // which SQLite message follows; the others spell out the full text.
  const Case cases[] = {
      {"text file", std::string(5000, 'x'), "database error: file is not a database"},
      {"empty header", std::string(100, '\0') + std::string(4000, 'y'), "database error: file is not a database"},
      {"pages scrambled", scrambled, "database error: "},
      // Too short for SQLite's header: SQLite alone would write a new database over it.
      {"one byte", "x", "database error: file is not a database"},
      {"a header cut short", good.substr(0, 10), "database error: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.write_file(std::string(c.name) + ".db", c.content);
    // Capturing begins before the open, since the warning is written during it.
    platform::log::Capture capture(platform::log::Level::kWarn);
    auto store = SqliteStorage::open(path);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind, sb_store::StoreError::Kind::kDb);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(store.error().message().rfind(c.error, 0), 0u) << store.error().message();
    EXPECT_TRUE(capture.contains(path.string()));
    // A refused file must keep its exact bytes, so that opening the wrong file by mistake doesn't
    // destroy it.
    EXPECT_EQ(testing_support::read_file(path), c.content);
  }
}

TEST(StoreOpen, ErrorTextsAndMarks) {
  EXPECT_EQ(sb_store::StoreError::db("x").message(), "database error: x");
  EXPECT_EQ(sb_store::StoreError::data("y").message(), "stored data is unreadable: y");
  EXPECT_EQ(sb_store::StoreError::poisoned().message(), "the database lock was poisoned");
  // A missing row counts as a database error and so carries the same prefix as db().
  EXPECT_EQ(sb_store::StoreError::no_rows().message(), "database error: Query returned no rows");
  EXPECT_EQ(sb_store::sqlite::marks(1), "?");
  // One placeholder per value, with commas between them and none at the end.
  EXPECT_EQ(sb_store::sqlite::marks(3), "?,?,?");
}

}  // namespace
