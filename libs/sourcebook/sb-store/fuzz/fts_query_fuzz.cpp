// Any text turned into a full-text expression must be accepted by FTS5's
// query parser: run it as MATCH on an in-memory table.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <platform/sqlite/sqlite.hpp>
#include <sb_domain/text.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static platform::sqlite::Connection* conn = [] {
    auto c = platform::sqlite::Connection::open_memory();
    if (!c) std::abort();
    auto* owned = new platform::sqlite::Connection(std::move(*c));
    if (!owned->exec("CREATE VIRTUAL TABLE t USING fts5(text, heading, tokenize='unicode61 remove_diacritics 2');"
                     "INSERT INTO t(text, heading) VALUES ('caf\xc3\xa9 and tea', 'menu');"))
      std::abort();
    return owned;
  }();
  const std::string expression =
      sb_domain::text::fts_query(std::string_view(reinterpret_cast<const char*>(data), size));
  if (expression.empty()) return 0;
  auto stmt = conn->prepare("SELECT rowid FROM t WHERE t MATCH ?1");
  if (!stmt || !stmt->bind(1, expression)) std::abort();
  for (;;) {
    auto row = stmt->step();
    if (!row) std::abort();  // the expression did not parse
    if (!*row) break;
  }
  return 0;
}
