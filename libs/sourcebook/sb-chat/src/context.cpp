/*
 * Numbers passages, searches the books' wikis and renders passages and pages as text for the
 * model. `Passages::number` finds a chunk in the shelves' stores and hands it to `Passages::add`,
 * which keeps `list` and `by_chunk_` in step. Rendering a page sends its cites through `number`
 * and so can lengthen the list, while `Passages::render` and `citation` only read it. Context and
 * Passages each hold a copy of the shelves, and a shelf index means the same book in both only
 * while their order agrees.
 */
#include "sb_chat/context.hpp"

#include <algorithm>
#include <compare>
#include <unordered_map>

#include <platform/text/utf8.hpp>
#include <sb_domain/cite.hpp>
#include <sb_domain/text.hpp>
#include <sb_store/store.hpp>
#include <sb_wiki/wiki.hpp>

#include "render.hpp"

namespace sb_chat::context {

namespace model = sb_domain::model;

namespace detail {

std::string curly(std::string_view text) {
  std::string out = "\u201c";
  out += text;
  out += "\u201d";
  return out;
}

// Takes the sources from the caller, so one loaded list can serve several pages of a shelf.
std::string render_page_with(const Shelf& shelf, const model::Page& page, Passages& passages, std::size_t limit,
                             const std::vector<std::string>& preferred, const std::vector<model::Source>& sources) {
  std::vector<model::Claim> claims;
  // When the claims cannot be loaded the list stays empty, and the page shrinks to its header and
  // summary.
  if (auto loaded = shelf.store->claims(page.id)) claims = std::move(*loaded);
  const std::size_t total = claims.size();

  std::vector<const model::Claim*> shown;
  std::size_t omitted = 0;
  if (total <= limit) {
    for (const auto& claim : claims) shown.push_back(&claim);
  } else {
    // Preferred ids take their places first and the rest fill up in page order. With limit 3,
    // claims a to e and d preferred, `keep` holds d, a, b.
    std::vector<std::string> keep;
    for (std::size_t i = 0; i < preferred.size() && keep.size() < limit; ++i) keep.push_back(preferred[i]);
    for (const auto& claim : claims) {
      if (keep.size() >= limit) break;
      if (std::find(keep.begin(), keep.end(), claim.id) == keep.end()) keep.push_back(claim.id);
    }
    // A second pass over the claims restores page order, here a, b, d, which the headings and step
    // numbers below depend on.
    for (const auto& claim : claims) {
      if (std::find(keep.begin(), keep.end(), claim.id) != keep.end()) shown.push_back(&claim);
    }
    omitted = total - keep.size();
  }

  // The keys are views into `sources`, which must outlive this map.
  std::unordered_map<std::string_view, const model::Source*> by_id;
  for (const auto& source : sources) by_id.emplace(source.id, &source);

  const bool several = passages.shelves.size() >= 2;
  std::vector<std::string> lines;
  std::string header = "### " + page.title + " (" + platform::text::to_lower(kind_name(page.kind)) + " page";
  if (several) header += ", in " + curly(shelf.name);
  header += ")";
  lines.push_back(std::move(header));
  if (!page.summary.empty()) lines.push_back(page.summary);

  const bool source_page = page.kind == "source";
  // Unset until the first claim, so that claim gets a heading whatever its origin is.
  std::optional<std::string> heading_origin;
  int step = 0;
  for (const model::Claim* claim : shown) {
    // Compares with the previous claim only: origins A, A, B, A give three headings, and steps
    // restart at 1 under each. Source pages have no headings, so their steps count through the
    // whole page.
    if (!source_page && (!heading_origin || *heading_origin != claim->origin)) {
      auto found = by_id.find(claim->origin);
      if (found != by_id.end()) {
        lines.push_back("From " + curly(found->second->title) + " (" +
                        std::string(model::kind_text(found->second->kind)) + "):");
      } else {
        lines.push_back("From a saved answer:");
      }
      heading_origin = claim->origin;
      step = 0;
    }
    std::string markers;
    // Only claims that are shown reach this point, so omitted ones use up no passage numbers. A
    // cite that cannot be resolved leaves no marker.
    for (const auto& cite : claim->cites) {
      if (auto n = passages.number(cite)) markers += "[" + std::to_string(*n) + "]";
    }
    std::string line;
    if (claim->kind == "section") {
      line = "- " + claim->section + ": " + claim->text;
    } else if (claim->kind == "step") {
      ++step;
      line = std::to_string(step) + ". " + claim->text;
    } else if (claim->kind == "note") {
      line = "- Note: " + claim->text;
    } else {
      line = "- " + claim->text;
    }
    line += " ";
    line += markers;
    lines.push_back(std::move(line));
  }
  if (omitted > 0) {
    lines.push_back("(" + std::to_string(omitted) + " more claims on this page: open_page to see them all.)");
  }

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n";
    out += lines[i];
  }
  return out;
}

}  // namespace detail

// ---- Passages

Passages::Passages(std::vector<Shelf> shelves_in) : shelves(std::move(shelves_in)) {}

std::size_t Passages::add(model::Chunk chunk, model::Source source, std::size_t shelf) {
  auto found = by_chunk_.find(chunk.id);
  if (found != by_chunk_.end()) return found->second;
  // The id is copied before the chunk is moved into the list, because the index still needs it.
  std::string id = chunk.id;
  list.push_back(Entry{std::move(chunk), std::move(source), shelf});
  by_chunk_.emplace(std::move(id), list.size());
  return list.size();
}

std::optional<std::size_t> Passages::number(const std::string& chunk_id) {
  auto found = by_chunk_.find(chunk_id);
  if (found != by_chunk_.end()) return found->second;
  for (std::size_t s = 0; s < shelves.size(); ++s) {
    auto chunk = shelves[s].store->chunk(chunk_id);
    // The outer test is a failed read, the inner one a chunk the store does not have; both move on
    // to the next shelf.
    if (!chunk || !*chunk) continue;
    auto key = std::make_pair(s, (*chunk)->source_id);
    auto cached = sources.find(key);
    // A source that could not be loaded is cached as nothing, so the store is not asked for it
    // again. The shelf index is part of the key, which keeps equal source ids in different books
    // apart.
    if (cached == sources.end()) {
      std::optional<model::Source> source;
      if (auto loaded = shelves[s].store->source((*chunk)->source_id)) source = std::move(*loaded);
      cached = sources.emplace(std::move(key), std::move(source)).first;
    }
    // The first shelf that has the chunk decides; without its source, later shelves are not tried.
    if (!cached->second) return std::nullopt;
    // The chunk is moved, but the source is copied because the cache keeps its own.
    return add(std::move(**chunk), *cached->second, s);
  }
  return std::nullopt;
}

std::string Passages::render(const std::vector<std::size_t>& numbers) const {
  const bool several = shelves.size() >= 2;
  std::string out;
  bool first = true;
  for (std::size_t n : numbers) {
    // Separators depend on `first`, not on the position, so a skipped number leaves no gap: with 3
    // passages, 9 and 2 give passage 2 alone.
    if (n < 1 || n > list.size()) continue;
    const Entry& entry = list[n - 1];
    if (!first) out += "\n\n";
    first = false;
    out += "[" + std::to_string(n) + "] " + entry.source.title + " (" +
           std::string(model::kind_text(entry.source.kind)) + ", " +
           sb_domain::cite::locator_label(entry.source, entry.chunk);
    if (several && entry.shelf < shelves.size()) out += ", in " + detail::curly(shelves[entry.shelf].name);
    out += ")\n";
    out += entry.chunk.text;
  }
  return out;
}

std::optional<model::Citation> Passages::citation(std::size_t n) const {
  if (n < 1 || n > list.size()) return std::nullopt;
  const Entry& entry = list[n - 1];
  if (entry.shelf >= shelves.size()) return std::nullopt;
  auto cited = sb_domain::cite::citation(static_cast<std::int64_t>(n), entry.chunk, entry.source);
  cited.book_id = shelves[entry.shelf].id;
  cited.book_name = shelves[entry.shelf].name;
  return cited;
}

std::vector<std::string> Passages::chunk_ids() const {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) out.push_back(entry.chunk.id);
  return out;
}

// ---- Context

Context::Context(std::vector<Shelf> shelves_in) : shelves(std::move(shelves_in)), passages(shelves) {}

void Context::opened(const Shelf& shelf, const model::Page& page) {
  // Both ids are compared, as a page id alone does not tell books apart. The copy from the first
  // opening stays.
  for (const auto& [s, p] : opened_pages) {
    if (s.id == shelf.id && p.id == page.id) return;
  }
  opened_pages.emplace_back(shelf, page);
}

std::optional<std::size_t> Context::shelf_named(std::string_view text) const {
  const std::string wanted = platform::text::to_lower(platform::text::trim(text));
  if (wanted.empty()) return std::nullopt;
  for (std::size_t i = 0; i < shelves.size(); ++i) {
    // An earlier shelf's id wins over a later shelf's name.
    if (platform::text::to_lower(shelves[i].name) == wanted || platform::text::to_lower(shelves[i].id) == wanted) {
      return i;
    }
  }
  return std::nullopt;
}

std::vector<ShelfHit> Context::search_wiki(std::string_view question, std::size_t k,
                                           const std::optional<std::vector<std::size_t>>& only) const {
  std::vector<ShelfHit> all;
  for (std::size_t i = 0; i < shelves.size(); ++i) {
    // No list lets every shelf through; a list that is present but empty lets none.
    if (only && std::find(only->begin(), only->end(), i) == only->end()) continue;
    // Each shelf is asked for the full k, since the best k may all come from one book.
    for (auto& hit : shelves[i].wiki->search(question, k, std::nullopt)) all.emplace_back(i, std::move(hit));
  }
  std::stable_sort(all.begin(), all.end(), [](const ShelfHit& a, const ShelfHit& b) {
    // The swapped arguments sort downwards. For floating-point scores `strong_order` is total even
    // with NaN, where a plain < would break the sort's ordering rules.
    return std::strong_order(b.second.score, a.second.score) < 0;
  });
  if (all.size() > k) all.resize(k);
  return all;
}

// ---- Rendering

std::string kind_name(std::string_view kind) {
  if (kind == "area") return "Area";
  if (kind == "topic") return "Topic";
  if (kind == "source") return "Source";
  if (kind == "method") return "Method";
  if (kind == "answer") return "Saved answer";
  if (kind == "domain") return "Domain";
  return std::string(kind);
}

std::string index_line(const model::Page& page, bool first_only, std::size_t max_chars) {
  std::string line = "- " + page.title;
  // Topic pages carry no label, so a line without one means a topic.
  if (page.kind != "topic") line += " (" + platform::text::to_lower(kind_name(page.kind)) + ")";
  const std::string summary = first_only ? sb_domain::text::first_sentence(page.summary, max_chars) : page.summary;
  if (!summary.empty()) line += " \u2014 " + summary;
  return line;
}

std::string render_page(const Shelf& shelf, const model::Page& page, Passages& passages, std::size_t limit,
                        const std::vector<std::string>& preferred) {
  std::vector<model::Source> sources;
  // A failed load leaves the list empty and the page is still rendered.
  if (auto loaded = shelf.store->sources()) sources = std::move(*loaded);
  return detail::render_page_with(shelf, page, passages, limit, preferred, sources);
}

}  // namespace sb_chat::context
