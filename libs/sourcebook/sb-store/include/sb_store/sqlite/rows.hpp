#pragma once
// Row readers: a result row of the SourceBook database into its record.
// Columns are read by name with their storage class checked; a missing column
// or a wrong class fails the row with kDb naming the column. JSON columns go
// through `json_col`: NULL or unreadable JSON gives the default (and a
// warning naming the table, row and column). They never write; the caller
// holds the connection lock.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>
#include <platform/sqlite/sqlite.hpp>
#include <sb_domain/model.hpp>
#include <sb_store/error.hpp>

namespace sb_store::sqlite {

// Where a JSON column came from, for the warning about unreadable text.
struct ColumnPlace {
  std::string_view table;
  std::string_view column;
  std::string_view row;  // the row's id (or rowid) as text
};

// The column text decoded as the column's type, or `fallback` when there is
// no text or it does not decode to that type.
std::vector<sb_domain::model::Citation> json_col(const std::optional<std::string>& text,
                                                 std::vector<sb_domain::model::Citation> fallback,
                                                 const ColumnPlace* place = nullptr);
platform::json::Object json_col(const std::optional<std::string>& text, platform::json::Object fallback,
                                const ColumnPlace* place = nullptr);
std::vector<std::string> json_col(const std::optional<std::string>& text, std::vector<std::string> fallback,
                                  const ColumnPlace* place = nullptr);
platform::json::Value json_col(const std::optional<std::string>& text, platform::json::Value fallback,
                               const ColumnPlace* place = nullptr);

// The database error of a failed SQLite call or column read.
StoreError db_error(const platform::sqlite::Error& error);

namespace sources {
Result<sb_domain::model::Source> source(const platform::sqlite::Statement& row);
Result<sb_domain::model::Chunk> chunk(const platform::sqlite::Statement& row);
}  // namespace sources

namespace wiki {
Result<sb_domain::model::Page> page(const platform::sqlite::Statement& row);
Result<sb_domain::model::Claim> claim(const platform::sqlite::Statement& row);
}  // namespace wiki

namespace chats {
Result<sb_domain::model::ChatMessage> message(const platform::sqlite::Statement& row);
// NULL, or text that is not a JSON array of strings, gives none.
std::optional<std::vector<std::string>> books(const std::optional<std::string>& text);
Result<std::vector<sb_domain::model::ChatMessage>> messages_of(platform::sqlite::Connection& conn,
                                                                const std::string& conversation_id);
}  // namespace chats

namespace map {
// The pieces of a map path: split at ">", "/" and "›", each tidied with
// `clean_title`, empty ones dropped.
std::vector<std::string> path_pieces(std::string_view path);
// A LIKE pattern matching "[[title]]" anywhere, with "%", "_" and "\"
// escaped for ESCAPE '\'.
std::string backlink_pattern(std::string_view title);
}  // namespace map

}  // namespace sb_store::sqlite
