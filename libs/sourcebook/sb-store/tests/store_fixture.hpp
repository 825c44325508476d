/*
 * Gives each test a fresh store and a second way into the same database file. StoreTest opens the
 * store in SetUp, and `reopen` closes and opens it again so that later reads come from disk.
 * Connections from `raw` go around the store: `exec` changes rows without its knowledge, `texts`
 * and `one` read them back as strings, and `expect_intact` checks the result.
 */
#pragma once
// Shared pieces of the store tests: a book in a temporary folder, raw SQL on
// the same file, and the two integrity checks.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <platform/sqlite/sqlite.hpp>
#include <sb_store/sqlite/storage.hpp>

#include "testing_support/temp_dir.hpp"

namespace sb_store_test {

using sb_store::sqlite::SqliteStorage;

inline std::shared_ptr<SqliteStorage> open_store(const std::filesystem::path& path) {
  auto s = SqliteStorage::open(path);
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? *s : nullptr;
}

// A second connection on the file, for raw checks and damage.
inline platform::sqlite::Connection raw(const std::filesystem::path& path) {
  auto c = platform::sqlite::Connection::open(path);
  EXPECT_TRUE(c.has_value());
  return std::move(*c);
}

// A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
inline void exec(platform::sqlite::Connection& conn, const std::string& sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().text);
}

// Reads the first column only. NULL becomes "NULL" and integers become decimal text, so a flag can
// be compared with "1".
inline std::vector<std::string> texts(platform::sqlite::Connection& conn, const std::string& sql) {
  std::vector<std::string> out;
  auto s = conn.prepare(sql);
  EXPECT_TRUE(s.has_value()) << sql;
  if (!s) return out;
  while (*s->step()) {
    auto t = s->type(0) == platform::sqlite::Type::kNull ? std::string("NULL")
             : s->type(0) == platform::sqlite::Type::kInteger ? std::to_string(*s->integer(0))
                                                               : s->text(0).value_or("?");
    out.push_back(t);
  }
  return out;
}

inline std::string one(platform::sqlite::Connection& conn, const std::string& sql) {
  auto all = texts(conn, sql);
  return all.empty() ? std::string("<none>") : all.front();
}

// PRAGMA integrity_check and FTS5's own check of both indexes.
inline void expect_intact(const std::filesystem::path& path) {
  auto conn = raw(path);
  EXPECT_EQ(one(conn, "PRAGMA integrity_check"), "ok");
  // FTS5 takes commands as inserts into the column named after the table. The rank of 1 makes it
  // compare the index with its content table too.
  EXPECT_TRUE(conn.exec("INSERT INTO chunks_fts(chunks_fts, rank) VALUES ('integrity-check', 1)"));
  EXPECT_TRUE(conn.exec("INSERT INTO claims_fts(claims_fts, rank) VALUES ('integrity-check', 1)"));
}

inline sb_domain::model::Chunk passage(const std::string& source_id, std::int64_t seq, std::string text,
                                       std::string heading = "") {
  sb_domain::model::Chunk c;
  c.id = source_id + ":" + std::to_string(seq);
  c.source_id = source_id;
  c.seq = seq;
  c.text = std::move(text);
  c.heading = std::move(heading);
  c.locator.insert_or_assign("para", seq + 1);
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { store = open_store(path()); ASSERT_TRUE(store); }
  std::filesystem::path path() const { return dir / "book" / "sourcebook.db"; }
  // The old store is released first, so its connection is closed before the file is opened again,
  // provided the test holds no other pointer to it.
  void reopen() {
    store.reset();
    store = open_store(path());
    ASSERT_TRUE(store);
  }

  // Declared before `store` so that it is destroyed after it: the database closes before its
  // folder goes.
  testing_support::TempDir dir;
  std::shared_ptr<SqliteStorage> store;
};

}  // namespace sb_store_test
