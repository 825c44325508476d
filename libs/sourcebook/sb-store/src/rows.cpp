/*
 * Turns the current row of a SQLite statement into a model value, and holds a few text helpers
 * used with such rows. The row readers take their columns by name and stop with an error at the
 * first required column they cannot read. JSON columns go through the json_col overloads, which
 * log a warning and give a default, so one damaged column does not lose the row. Stepping the
 * statement is left to the caller, except in messages_of, which runs its own query and loops over
 * message.
 */
#include "sb_store/sqlite/rows.hpp"

#include <platform/json/codec.hpp>
#include <platform/json/parse.hpp>
#include <platform/log/log.hpp>
#include <sb_domain/text.hpp>

#include "internal.hpp"

namespace sb_store::sqlite {

namespace json = platform::json;
namespace model = sb_domain::model;
using platform::sqlite::Statement;

namespace {

// A null place turns the warning off; the caller still gets its default.
void warn_unreadable(const ColumnPlace* place, const std::string& reason) {
  if (place == nullptr) return;
  detail::logger().warn("Unreadable JSON column read as its default", {{"table", std::string(place->table)},
                                                              {"row", std::string(place->row)},
                                                              {"column", std::string(place->column)},
                                                              {"reason", reason}});
}

template <class T>
T decode_or(const std::optional<std::string>& text, T fallback, const ColumnPlace* place) {
  // A NULL column is an ordinary absent value and gives the fallback with no warning. Only text
  // that is present but does not decode is logged.
  if (!text) return fallback;
  auto r = json::read_text<T>(*text);
  if (!r) {
    warn_unreadable(place, r.error().message());
    return fallback;
  }
  return std::move(*r);
}


// The row's id for warnings: "rowid" when the query has it, else "id".
std::string row_label(const Statement& row) {
  // SELECT * returns rowid only where the table declares it as a column, as chunks and claims do.
  // When neither column can be read the label is "?", so the warning is still logged.
  if (auto i = row.column_index("rowid")) {
    if (auto v = row.integer(*i)) return std::to_string(*v);
  }
  if (auto i = row.column_index("id")) {
    if (auto v = row.text(*i)) return *v;
  }
  return "?";
}

}  // namespace

// Keeps the disk-full condition as a flag beside the text, so it can be told from other database
// failures without reading the message.
StoreError db_error(const platform::sqlite::Error& error) {
  StoreError failed = StoreError::db(error.text);
  failed.disk_full = error.disk_full();
  return failed;
}

std::vector<model::Citation> json_col(const std::optional<std::string>& text, std::vector<model::Citation> fallback,
                                      const ColumnPlace* place) {
  return decode_or(text, std::move(fallback), place);
}

std::vector<std::string> json_col(const std::optional<std::string>& text, std::vector<std::string> fallback,
                                  const ColumnPlace* place) {
  return decode_or(text, std::move(fallback), place);
}

json::Value json_col(const std::optional<std::string>& text, json::Value fallback, const ColumnPlace* place) {
  return decode_or(text, std::move(fallback), place);
}

// Parses to a general value first and then checks its shape: [1] is valid JSON but not an object,
// so it is logged and the fallback is returned.
json::Object json_col(const std::optional<std::string>& text, json::Object fallback, const ColumnPlace* place) {
  if (!text) return fallback;
  auto v = json::parse(*text);
  if (!v) {
    warn_unreadable(place, v.error().message());
    return fallback;
  }
  if (!v->is_object()) {
    warn_unreadable(place, "not a JSON object");
    return fallback;
  }
  return std::move(v->object());
}

namespace sources {

// The query has to supply a chunks column, which the sources table itself lacks; kSourceQuery adds
// it as a count.
Result<model::Source> source(const Statement& row) {
  model::Source s;
  SB_TRY_DB(kind, row.text("kind"));
  // A kind text that parse_kind does not know is read as kWeb instead of failing the row.
  s.kind = model::parse_kind(kind).value_or(model::Kind::kWeb);
  SB_TRY_DB(id, row.text("id"));
  s.id = std::move(id);
  SB_TRY_DB(title, row.text("title"));
  s.title = std::move(title);
  SB_TRY_DB(origin, row.text("origin"));
  s.origin = std::move(origin);
  SB_TRY_DB(status, row.text("status"));
  s.status = std::move(status);
  SB_TRY_DB(error, row.optional_text("error"));
  s.error = std::move(error);
  SB_TRY_DB(created_at, row.text("created_at"));
  s.created_at = std::move(created_at);
  SB_TRY_DB(meta, row.optional_text("meta"));
  // s.id must be filled by now, because the warning names the row by it.
  const ColumnPlace place{"sources", "meta", s.id};
  s.meta = json_col(meta, json::Object{}, &place);
  SB_TRY_DB(chunks, row.integer("chunks"));
  s.chunks = chunks;
  SB_TRY_DB(wiki_status, row.text("wiki_status"));
  s.wiki_status = std::move(wiki_status);
  SB_TRY_DB(wiki_error, row.optional_text("wiki_error"));
  s.wiki_error = std::move(wiki_error);
  SB_TRY_DB(wiki_progress, row.text("wiki_progress"));
  s.wiki_progress = std::move(wiki_progress);
  return s;
}

// The embedding is left unread even when SELECT * returns it; vectors are loaded separately,
// through chunk_vectors.
Result<model::Chunk> chunk(const Statement& row) {
  model::Chunk c;
  SB_TRY_DB(id, row.text("id"));
  c.id = std::move(id);
  SB_TRY_DB(source_id, row.text("source_id"));
  c.source_id = std::move(source_id);
  SB_TRY_DB(seq, row.integer("seq"));
  c.seq = seq;
  SB_TRY_DB(text, row.text("text"));
  c.text = std::move(text);
  SB_TRY_DB(heading, row.text("heading"));
  c.heading = std::move(heading);
  SB_TRY_DB(locator, row.optional_text("locator"));
  const std::string label = row_label(row);
  const ColumnPlace place{"chunks", "locator", label};
  c.locator = json_col(locator, json::Object{}, &place);
  return c;
}

}  // namespace sources

namespace wiki {

// Serves queries of different shapes: srcs and n are looked up first and skipped when the query
// lacks them, while the other columns are required. A failed read of either one leaves its field
// as constructed and is not reported.
Result<model::Page> page(const Statement& row) {
  model::Page p;
  if (auto i = row.column_index("srcs")) {
    if (auto srcs = row.optional_text(*i); srcs && *srcs) {
      std::string_view rest = **srcs;
      while (true) {
        // For "a,,b" the pieces are "a", "" and "b", and the empty one is dropped. When no comma
        // is left, find gives npos, substr takes the whole rest and the loop ends after that
        // piece.
        const auto comma = rest.find(',');
        const std::string_view piece = rest.substr(0, comma);
        if (!piece.empty()) p.srcs.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
      }
    }
  }
  SB_TRY_DB(id, row.text("id"));
  p.id = std::move(id);
  SB_TRY_DB(kind, row.text("kind"));
  p.kind = std::move(kind);
  SB_TRY_DB(title, row.text("title"));
  p.title = std::move(title);
  SB_TRY_DB(summary, row.text("summary"));
  p.summary = std::move(summary);
  SB_TRY_DB(origin, row.optional_text("origin"));
  p.origin = std::move(origin);
  SB_TRY_DB(created_at, row.text("created_at"));
  p.created_at = std::move(created_at);
  SB_TRY_DB(updated_at, row.text("updated_at"));
  p.updated_at = std::move(updated_at);
  if (auto i = row.column_index("n")) {
    if (auto n = row.integer(*i)) p.n = *n;
  }
  SB_TRY_DB(parent, row.optional_text("parent"));
  p.parent = std::move(parent);
  return p;
}

Result<model::Claim> claim(const Statement& row) {
  model::Claim c;
  SB_TRY_DB(id, row.text("id"));
  c.id = std::move(id);
  SB_TRY_DB(page_id, row.text("page_id"));
  c.page_id = std::move(page_id);
  SB_TRY_DB(ord, row.integer("ord"));
  c.ord = ord;
  SB_TRY_DB(kind, row.text("kind"));
  c.kind = std::move(kind);
  SB_TRY_DB(text, row.text("text"));
  c.text = std::move(text);
  SB_TRY_DB(cites, row.optional_text("cites"));
  const std::string label = row_label(row);
  const ColumnPlace place{"claims", "cites", label};
  // A NULL or undecodable column gives a claim with no citations; the claim itself is still
  // returned.
  c.cites = json_col(cites, std::vector<std::string>{}, &place);
  SB_TRY_DB(origin, row.text("origin"));
  c.origin = std::move(origin);
  SB_TRY_DB(section, row.text("section"));
  c.section = std::move(section);
  SB_TRY_DB(created_at, row.text("created_at"));
  c.created_at = std::move(created_at);
  return c;
}

}  // namespace wiki

namespace chats {

// The id is read first because the four JSON columns use m.id to name the row in warnings. Each
// has its own place, so the log tells which column was damaged.
Result<model::ChatMessage> message(const Statement& row) {
  model::ChatMessage m;
  SB_TRY_DB(id, row.text("id"));
  m.id = std::move(id);
  SB_TRY_DB(role, row.text("role"));
  m.role = std::move(role);
  SB_TRY_DB(content, row.text("content"));
  m.content = std::move(content);
  SB_TRY_DB(created_at, row.text("created_at"));
  m.created_at = std::move(created_at);
  SB_TRY_DB(citations, row.optional_text("citations"));
  const ColumnPlace cp{"messages", "citations", m.id};
  m.citations = json_col(citations, std::vector<model::Citation>{}, &cp);
  SB_TRY_DB(steps, row.optional_text("steps"));
  const ColumnPlace sp{"messages", "steps", m.id};
  m.steps = json_col(steps, std::vector<std::string>{}, &sp);
  SB_TRY_DB(pages, row.optional_text("pages"));
  const ColumnPlace pp{"messages", "pages", m.id};
  m.pages = json_col(pages, std::vector<std::string>{}, &pp);
  SB_TRY_DB(usage, row.optional_text("usage"));
  const ColumnPlace up{"messages", "usage", m.id};
  m.usage = json_col(usage, json::Value(json::Object{}), &up);
  return m;
}

// Gives no value both for a NULL column and for text that is not a list of strings, and logs
// neither, so the caller cannot tell these two apart. The text [] is different: it gives a list
// that is present and empty.
std::optional<std::vector<std::string>> books(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto r = json::read_text<std::vector<std::string>>(*text);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// Messages with the same created_at come in rowid order. One row that message cannot read fails
// the whole call, while a conversation with no messages gives an empty list.
Result<std::vector<model::ChatMessage>> messages_of(platform::sqlite::Connection& conn,
                                                     const std::string& conversation_id) {
  SB_TRY_DB(stmt, conn.prepare("SELECT * FROM messages WHERE conversation_id = ?1 ORDER BY created_at, rowid"));
  if (auto bound = stmt.bind(1, conversation_id); !bound) return tl::unexpected(db_error(bound.error()));
  std::vector<model::ChatMessage> out;
  for (;;) {
    SB_TRY_DB(more, stmt.step());
    if (!more) break;
    auto m = message(stmt);
    if (!m) return tl::unexpected(std::move(m.error()));
    out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace chats

namespace map {

// Scans byte by byte and cuts at '>', '/' or the three bytes of kAngle. None of these can match in
// the middle of another character, because UTF-8 uses neither ASCII bytes nor lead bytes inside a
// sequence. Pieces that are empty after clean_title are dropped.
std::vector<std::string> path_pieces(std::string_view path) {
  std::vector<std::string> out;
  static constexpr std::string_view kAngle = "\xe2\x80\xba";  // U+203A
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    std::string piece = sb_domain::text::clean_title(path.substr(start, end - start));
    if (!piece.empty()) out.push_back(std::move(piece));
  };
  // For "A/B", i is 1 at the slash: flush(1) takes "A", start and i become 2, and the flush after
  // the loop takes "B". Without that last flush the final piece would be lost.
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '>' || path[i] == '/') {
      flush(i);
      start = ++i;
    } else if (path.substr(i, kAngle.size()) == kAngle) {
      flush(i);
      i += kAngle.size();
      start = i;
    } else {
      ++i;
    }
  }
  flush(path.size());
  return out;
}

// Builds a LIKE pattern for text that contains the title in double square brackets. Wildcards in
// the title are escaped to match literally: 50%_a becomes %[[50\%\_a]]%. SQLite has no default
// escape character, so the query that uses the pattern must say ESCAPE '\'.
std::string backlink_pattern(std::string_view title) {
  std::string out = "%[[";
  for (char c : title) {
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out += "]]%";
  return out;
}

}  // namespace map

}  // namespace sb_store::sqlite
