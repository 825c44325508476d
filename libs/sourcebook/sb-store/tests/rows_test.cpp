// Row readers on hand-made rows: defaults for unreadable JSON, strict
// storage classes, the optional page extras and the vector bytes.

#include <platform/log/log.hpp>
#include <sb_store/sqlite/rows.hpp>
#include <sb_store/vectors.hpp>

#include "store_fixture.hpp"

namespace {

using namespace sb_store::sqlite;
using platform::sqlite::Connection;

// The readers are fed SELECTs of literals, so this database needs no tables and no schema.
Connection memory() { return std::move(*Connection::open_memory()); }

// Steps the statement to its first row and hands it to the reader while it stands there. The
// statement is destroyed on return, so the reader must give back a value that owns its data.
template <class Reader>
auto read_row(Connection& conn, const std::string& sql, Reader reader) {
  auto stmt = conn.prepare(sql);
  EXPECT_TRUE(stmt.has_value()) << sql;
  EXPECT_TRUE(*stmt->step());
  return reader(*stmt);
}

// Column order matters, because a failed read names the column's index: `kind` must stay at 1 and
// `chunks` at 8. The markers are replaced by SQL text, so the caller's quoting picks the storage
// class: 'pdf' is TEXT, a bare 7 is INTEGER.
const std::string kSource =
    "SELECT 'src_1' AS id, %KIND% AS kind, 'T' AS title, 'o' AS origin, 'ready' AS status, NULL AS error, "
    "'2026-01-01T00:00:00+00:00' AS created_at, %META% AS meta, %CHUNKS% AS chunks, 'pending' AS wiki_status, "
    "NULL AS wiki_error, '' AS wiki_progress";

// The lengths 6, 6 and 8 count each marker with both of its percent signs. A marker of another
// length needs its number changed too, or pieces of it stay in the SQL.
std::string source_sql(std::string kind, std::string meta, std::string chunks = "3") {
  std::string s = kSource;
  s.replace(s.find("%KIND%"), 6, kind);
  s.replace(s.find("%META%"), 6, meta);
  s.replace(s.find("%CHUNKS%"), 8, chunks);
  return s;
}

TEST(RowReaders, SourceRowsTakeDefaultsForUnreadableMetaAndFailOnAWrongClass) {
  Connection conn = memory();
  struct Case {
    std::string_view name;
    std::string sql;
    std::string meta;        // expected meta as JSON text, or "" for a failed read
    std::string error;       // expected error text
  };
  // The two failing cases show where leniency ends: bad content in a column of the right class
  // falls back to a default, while a value of the wrong class fails the whole row. The text '3' is
  // refused although it would convert to a number.
  const Case cases[] = {
      {"good", source_sql("'pdf'", "'{\"a\":1}'"), "{\"a\":1}", ""},
      {"null meta", source_sql("'web'", "NULL"), "{}", ""},
      {"meta not json", source_sql("'web'", "'{oops'"), "{}", ""},
      {"meta an array", source_sql("'web'", "'[1]'"), "{}", ""},
      {"unknown kind reads as web", source_sql("'podcast'", "'{}'"), "{}", ""},
      {"count as text", source_sql("'web'", "'{}'", "'3'"), "",
       "database error: column `chunks` (index 8) holds TEXT, expected INTEGER"},
      {"kind as integer", source_sql("7", "'{}'"), "",
       "database error: column `kind` (index 1) holds INTEGER, expected TEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = read_row(conn, c.sql, [](const auto& row) { return sources::source(row); });
    // An empty error text selects the success branch. Those cases all leave `chunks` at its
    // default argument, hence the fixed 3 below.
    if (c.error.empty()) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(platform::json::to_text(s->meta), c.meta);
      EXPECT_EQ(s->chunks, 3);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // The loop never looks at the kind, so these two reads tell a known kind from an unknown one
  // that fell back to web.
  auto pdf = read_row(conn, source_sql("'pdf'", "'{}'"), [](const auto& row) { return sources::source(row); });
  EXPECT_EQ(pdf->kind, sb_domain::model::Kind::kPdf);
  auto other = read_row(conn, source_sql("'podcast'", "'{}'"), [](const auto& row) { return sources::source(row); });
  EXPECT_EQ(other->kind, sb_domain::model::Kind::kWeb);
}

TEST(RowReaders, AnUnreadableLocatorIsEmptyAndTheWarningNamesTableRowAndColumn) {
  Connection conn = memory();
  // The capture has to exist before the read, since the warning is logged while the row is being
  // read.
  platform::log::Capture capture(platform::log::Level::kWarn);
  // '[1,2]' parses as JSON but is not an object, so the locator is emptied and the row still
  // reads. The warning's row is the rowid 41, not the id s:0.
  auto c = read_row(conn,
                    "SELECT 41 AS rowid, 's:0' AS id, 's' AS source_id, 0 AS seq, 'x' AS text, '' AS heading, "
                    "'[1,2]' AS locator",
                    [](const auto& row) { return sources::chunk(row); });
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->locator.empty());
  auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(*records[0].field("table"), "chunks");
  EXPECT_EQ(*records[0].field("row"), "41");
  EXPECT_EQ(*records[0].field("column"), "locator");
}

TEST(RowReaders, PageExtrasAreOptionalAndSrcsDropsEmptyPieces) {
  Connection conn = memory();
  // Ends without a comma, so each case's extra columns bring their own leading one and the empty
  // extra still gives valid SQL.
  const std::string base =
      "SELECT 'topic/a' AS id, 'topic' AS kind, 'A' AS title, '' AS summary, NULL AS origin, 't' AS created_at, "
      "'t' AS updated_at, NULL AS parent";
  struct Case {
    std::string_view name;
    std::string extra;
    std::int64_t n;
    std::vector<std::string> srcs;
  };
  // 'src_a,,src_b' splits into three pieces and the empty middle one is dropped. Wrong classes in
  // these two columns read as 0 and an empty list, unlike `chunks` in a source row, which fails
  // the read.
  const Case cases[] = {
      {"single-page query", ", 4 AS n", 4, {}},
      {"neither", "", 0, {}},
      {"listing", ", 2 AS n, 'src_a,,src_b' AS srcs", 2, {"src_a", "src_b"}},
      {"null srcs", ", 0 AS n, NULL AS srcs", 0, {}},
      {"srcs of a wrong class", ", 'x' AS n, 5 AS srcs", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = read_row(conn, base + c.extra, [](const auto& row) { return wiki::page(row); });
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->n, c.n);
    EXPECT_EQ(p->srcs, c.srcs);
  }
}

TEST(RowReaders, MessageJsonColumnsFallBackWholeAndBooksMustBeAListOfTexts) {
  Connection conn = memory();
  // A complete citation, used both alone and next to a broken one, so that a lost citation can
  // only be the neighbour's doing.
  const std::string good_citation =
      R"({"n":1,"chunk_id":"s:0","source_id":"s","source_title":"S","kind":"web","locator":{},"label":"L",)"
      R"("excerpt":"e","url":"u","origin":"o","seq":0})";
  auto read = [&](const std::string& citations, const std::string& usage) {
    return read_row(conn,
                    "SELECT 'msg_1' AS id, 'assistant' AS role, 'c' AS content, 't' AS created_at, " + citations +
                        " AS citations, '[\"a\"]' AS steps, NULL AS pages, " + usage + " AS usage",
                    [](const auto& row) { return chats::message(row); });
  };
  auto good = read("'[" + good_citation + "]'", "'{\"tokens\":3}'");
  ASSERT_TRUE(good) << good.error().message();
  ASSERT_EQ(good->citations.size(), 1u);
  EXPECT_EQ(good->citations[0].chunk_id, "s:0");
  EXPECT_EQ(good->steps, std::vector<std::string>{"a"});
  EXPECT_TRUE(good->pages.empty());
  EXPECT_EQ(platform::json::to_text(good->usage), "{\"tokens\":3}");

  // The second element has text where `n` needs a number, and that empties the whole list, the
  // good citation included. The usage column falls back on its own to an empty object, and the
  // message still reads.
  auto one_bad = read("'[" + good_citation + ",{\"n\":\"two\"}]'", "'not json'");
  ASSERT_TRUE(one_bad);
  EXPECT_TRUE(one_bad->citations.empty());
  EXPECT_EQ(platform::json::to_text(one_bad->usage), "{}");

  struct Case {
    std::string_view name;
    std::optional<std::string> text;
    std::optional<std::vector<std::string>> books;
  };
  // An empty list is a real answer and must stay distinct from no value: "[]" gives a list with no
  // ids, while null, broken JSON, an object or a list of numbers gives nullopt.
  const Case cases[] = {
      {"null", std::nullopt, std::nullopt},
      {"not json", "[oops", std::nullopt},
      {"numbers", "[1,2]", std::nullopt},
      {"object", "{}", std::nullopt},
      {"empty list", "[]", std::vector<std::string>{}},
      {"ids", "[\"b1\",\"b2\"]", std::vector<std::string>{"b1", "b2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(chats::books(c.text), c.books);
  }
}

TEST(VectorBytes, LittleEndianFloatsWithTrailingBytesIgnored) {
  const std::vector<float> v{1.0f, -2.0f};
  const auto bytes = sb_store::vectors::encode(v);
  // 1.0f has the bits 0x3F800000 and -2.0f has 0xC0000000, here with the lowest byte first.
  const std::vector<std::byte> expected{std::byte{0x00}, std::byte{0x00}, std::byte{0x80}, std::byte{0x3F},
                                        std::byte{0x00}, std::byte{0x00}, std::byte{0x00}, std::byte{0xC0}};
  EXPECT_EQ(bytes, expected);
  // Ten bytes hold two whole floats and two spare bytes, which decoding drops. The three bytes
  // tried afterwards do not fill one float, so they give an empty vector.
  std::vector<std::byte> ten = expected;
  ten.push_back(std::byte{1});
  ten.push_back(std::byte{2});
  EXPECT_EQ(sb_store::vectors::decode(ten), v);
  EXPECT_TRUE(sb_store::vectors::decode(std::span<const std::byte>(ten).first(3)).empty());
}

TEST(MapHelpers, PathPiecesAndBacklinkPatterns) {
  struct Case {
    std::string_view path;
    std::vector<std::string> pieces;
  };
  // Separators are cut along with the spaces around them, and empty pieces vanish, so a path of
  // separators alone gives no pieces. The third separator is one character of three UTF-8 bytes,
  // which must be consumed together.
  const Case cases[] = {
      {"Marketing > Email > Tools", {"Marketing", "Email", "Tools"}},
      {"Science/Physics", {"Science", "Physics"}},
      {"Art \xe2\x80\xba Painting", {"Art", "Painting"}},
      {" > / \xe2\x80\xba  ", {}},
      {"Solo", {"Solo"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(map::path_pieces(c.path), c.pieces);
  }
  // The outer percent signs stay wildcards, while `_`, `%` and the backslash inside the title are
  // escaped so that they match only themselves. Without the C++ escapes, a_b%c\d becomes
  // %[[a\_b\%c\\d]]%.
  EXPECT_EQ(map::backlink_pattern("a_b%c\\d"), "%[[a\\_b\\%c\\\\d]]%");
}

}  // namespace
