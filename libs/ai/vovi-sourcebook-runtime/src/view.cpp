/*
 * Works out the panel texts from the arguments alone and keeps nothing between calls. The summary
 * and status checks run in a fixed order in which the first match wins, so an earlier state hides
 * the later ones. A list of sources is settled by asking the same question of each source in turn.
 */
#include "zizo_diruzuzoro_vadivad/view.hpp"

#include <platform/text/utf8.hpp>

namespace zizo_diruzuzoro_vadivad::view {

namespace {

// Adds "s" unless n is exactly 1, so 0 gives "0 passages".
std::string plural(std::int64_t n, std::string_view word) {
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : "s");
}

}  // namespace

std::string summary(const BookView& book) {
  if (book.unopened) return std::string(kUnopenedSummary);
  // Has to come before the next check, where 0 ready of 0 would match and read "0 sources".
  if (book.sources == 0) return "No sources yet";
  if (book.ready == book.sources) return plural(static_cast<std::int64_t>(book.sources), "source");
  return std::to_string(book.ready) + " of " + std::to_string(book.sources) + " sources ready";
}

std::vector<std::string> links_in(std::string_view text) {
  std::vector<std::string> out;
  auto keep = [&](std::string_view piece) {
    if (piece.starts_with("https://") || piece.starts_with("http://") || piece.starts_with("www.")) {
      out.emplace_back(piece);
    }
  };
  std::size_t start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = platform::text::decode_at(text, at);
    // An invalid byte never splits a piece. With two blanks in a row, start equals at on the
    // second, so no empty piece is passed to keep.
    if (decoded.valid && platform::text::is_whitespace(decoded.code_point)) {
      if (at > start) keep(text.substr(start, at - start));
      at += decoded.length;
      start = at;
    } else {
      at += decoded.length;
    }
  }
  // The last piece has no whitespace after it to close it.
  if (at > start) keep(text.substr(start, at - start));
  return out;
}

std::pair<std::string, bool> status(const sb_domain::model::Source& source) {
  const auto& s = source.status;
  if (s == "fetching" || s == "indexing" || s == "queued") return {"Reading\u2026", false};
  if (s == "failed") return {"Couldn\u2019t read it: " + source.error.value_or(""), true};
  // Reached once reading is neither under way nor failed; the passage count shows only when the
  // wiki has nothing to report either.
  const auto& w = source.wiki_status;
  if (w == "queued" || w == "pending") return {"Adding to the wiki\u2026", false};
  if (w == "building") {
    if (source.wiki_progress.empty()) return {"Adding to the wiki\u2026", false};
    return {"Adding to the wiki \u00b7 " + source.wiki_progress, false};
  }
  if (w == "failed") return {"Wiki not built: " + source.wiki_error.value_or(""), true};
  return {plural(source.chunks, "passage"), false};
}

// A failed read settles a source whatever its wiki status, while a ready one waits for the wiki to
// be ready or failed.
bool settled(const sb_domain::model::Source& source) {
  if (source.status == "failed") return true;
  return source.status == "ready" && (source.wiki_status == "ready" || source.wiki_status == "failed");
}

// An empty list counts as settled.
bool settled(const std::vector<sb_domain::model::Source>& sources) {
  for (const auto& source : sources) {
    if (!settled(source)) return false;
  }
  return true;
}

}  // namespace zizo_diruzuzoro_vadivad::view
