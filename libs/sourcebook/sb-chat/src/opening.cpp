// The opening text of a question and the wiki map it holds.

#include <algorithm>
#include <unordered_map>

#include <sb_domain/text.hpp>
#include <sb_store/store.hpp>
#include <sb_wiki/wiki.hpp>

#include "render.hpp"
#include "sb_chat/context.hpp"

namespace sb_chat::context {

namespace model = sb_domain::model;

namespace {

// Passages asked for in the opening. With no usable wiki in the conversation this is the figure
// for one book; otherwise it is the total that the books without a wiki share.
constexpr std::size_t kOpeningPassages = 6;
constexpr std::size_t kWikiHits = 12;
// The least a second page may score, as a share of the first, to be shown in full: with a best
// score of 0.50 the bar is 0.20.
constexpr double kTopShare = 0.4;
constexpr std::size_t kTopClaims = 24;
constexpr std::size_t kMapLines = 12;
constexpr std::size_t kGroupLines = 5;
constexpr std::size_t kMapSummaryChars = 140;

// Each book's page outline: the map reads kinds, titles, parents and counts,
// never a page's sources.
using PagesOf = std::vector<std::optional<std::vector<model::Page>>>;

std::string name_list(const std::vector<Shelf>& shelves) {
  std::string out;
  for (std::size_t i = 0; i < shelves.size(); ++i) {
    if (i) out += ", ";
    out += detail::curly(shelves[i].name);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines, std::string_view by) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += by;
    out += lines[i];
  }
  return out;
}

// Linear scan that returns a pointer into `pages`, so the pointer lasts while that vector is
// unchanged. Null means the id is not in this outline.
const model::Page* page_with_id(const std::vector<model::Page>& pages, std::string_view id) {
  for (const auto& page : pages) {
    if (page.id == id) return &page;
  }
  return nullptr;
}

// Writes the map in two passes: first a line of domains per wiki book, then the hits grouped by
// book and area, without the pages in `shown`. `pages_of` is indexed like `shelves`, and an empty
// slot means the outline was not loaded. The hits must carry valid shelf indexes, because the book
// names are looked up without a range check.
std::string map_with(const std::vector<Shelf>& shelves, const std::vector<ShelfHit>& hits,
                     const std::vector<std::pair<std::size_t, std::string>>& shown,
                     const std::vector<std::size_t>& wiki_books, const PagesOf& pages_of) {
  const bool several = shelves.size() >= 2;
  std::vector<std::string> lines{"WIKI MAP"};

  bool domains_written = false;
  for (std::size_t b : wiki_books) {
    if (b >= pages_of.size() || !pages_of[b]) continue;
    const auto& pages = *pages_of[b];
    std::vector<std::string> texts;
    for (const auto& page : pages) {
      if (page.kind != "domain") continue;
      // Counts just the areas directly under this domain, giving for example "Marketing (2 areas)"
      // or "Marketing (1 area)".
      std::size_t areas = 0;
      for (const auto& other : pages) {
        if (other.kind == "area" && other.parent && *other.parent == page.id) ++areas;
      }
      texts.push_back(page.title + " (" + std::to_string(areas) + " area" + (areas == 1 ? "" : "s") + ")");
    }
    if (texts.empty()) continue;
    std::string line = several ? "Domains in " + detail::curly(shelves[b].name) + ": " : std::string("Domains: ");
    lines.push_back(line + joined(texts, "; ") + ".");
    domains_written = true;
  }
  // Written once after the loop, so several books with domains still share a single hint.
  if (domains_written) lines.push_back("open_area lists what an area or domain holds.");

  struct Group {
    std::size_t shelf;
    std::optional<std::string> area;
    std::vector<model::Page> pages;
  };
  // Groups stand in the order in which the hits first name them, so a ranked hit list gives ranked
  // groups.
  std::vector<Group> groups;
  for (const auto& [shelf, hit] : hits) {
    const bool is_shown = std::any_of(shown.begin(), shown.end(), [&](const auto& s) {
      return s.first == shelf && s.second == hit.page.id;
    });
    if (is_shown) continue;
    std::optional<std::string> area;
    // The area is kept only when its page is found in the loaded outline. The header code below
    // relies on this when it dereferences the outline and the looked-up area unchecked. Other hits
    // fall into the group without an area.
    if (hit.page.parent && shelf < pages_of.size() && pages_of[shelf] &&
        page_with_id(*pages_of[shelf], *hit.page.parent)) {
      area = hit.page.parent;
    }
    // The shelf is compared as well as the area id, so equal ids in two books stay in separate
    // groups.
    auto group = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& g) { return g.shelf == shelf && g.area == area; });
    if (group == groups.end()) {
      groups.push_back(Group{shelf, area, {}});
      // push_back may have moved the vector's storage, so the iterator has to be taken again.
      group = std::prev(groups.end());
    }
    group->pages.push_back(hit.page);
  }
  // Moves the "Other related pages" groups to the end. The partition must be stable to keep the
  // ranking within both halves.
  std::stable_partition(groups.begin(), groups.end(), [](const Group& g) { return g.area.has_value(); });

  std::size_t count = 0;
  for (const auto& group : groups) {
    // The limit is tested between groups, not inside one. Three groups of five pages bring the
    // count to 0, 5 and 10 at the test, so the third is still written and the map ends with 15
    // page lines.
    if (count >= kMapLines) break;
    const std::string suffix = several ? " (in " + detail::curly(shelves[group.shelf].name) + ")" : std::string();
    if (group.area) {
      const auto& pages = *pages_of[group.shelf];
      const model::Page& area = *page_with_id(pages, *group.area);
      std::size_t members = 0;
      for (const auto& page : pages) {
        if (page.parent && *page.parent == area.id) ++members;
      }
      std::string header = "\n";
      if (area.parent) {
        if (const model::Page* domain = page_with_id(pages, *area.parent)) header += domain->title + " > ";
      }
      header += area.title + suffix;
      if (!area.summary.empty()) header += " \u2014 " + sb_domain::text::first_sentence(area.summary, kMapSummaryChars);
      // Tells the reader that the area holds more than the hits: nine members with three hits adds
      // "(9 pages)".
      if (members > group.pages.size()) header += " (" + std::to_string(members) + " pages)";
      lines.push_back(std::move(header));
    } else {
      lines.push_back("\nOther related pages" + suffix);
    }
    const std::size_t written = std::min(group.pages.size(), kGroupLines);
    for (std::size_t i = 0; i < written; ++i) lines.push_back(index_line(group.pages[i], true, kMapSummaryChars));
    count += written;
  }
  // Just the "WIKI MAP" heading was written: no domains, and no hit beyond the pages in `shown`.
  if (lines.size() == 1) lines.push_back("(no other related pages)");
  return joined(lines, "\n");
}

// One page with `n` of at least 1 is enough. An outline that did not load, or has no such page,
// gives false, and `opening` then turns to the book's passages.
bool has_usable_wiki(const std::optional<std::vector<model::Page>>& pages) {
  return pages && std::any_of(pages->begin(), pages->end(), [](const model::Page& p) { return p.n >= 1; });
}

}  // namespace

// Expects the hits best first, since the second is measured against the first. The pointers refer
// into `hits`, so the caller must keep that vector alive and unchanged while using them.
std::vector<const ShelfHit*> top_of(const std::vector<ShelfHit>& hits) {
  std::vector<const ShelfHit*> top;
  for (std::size_t i = 0; i < hits.size() && i < 2; ++i) {
    if (hits[i].second.score >= kTopShare * hits[0].second.score) top.push_back(&hits[i]);
  }
  return top;
}

// Loads outlines just for `wiki_books`. A hit from another book has no outline to find its area
// in, so it is listed under "Other related pages".
std::string Context::wiki_map(const std::vector<ShelfHit>& hits,
                              const std::vector<std::pair<std::size_t, std::string>>& shown,
                              const std::vector<std::size_t>& wiki_books) const {
  PagesOf pages_of(shelves.size());
  for (std::size_t b : wiki_books) {
    // The range check has to come before the slot is read. A slot already filled is not loaded
    // twice when an index is repeated.
    if (b >= shelves.size() || pages_of[b]) continue;
    if (auto loaded = shelves[b].store->page_outline()) pages_of[b] = std::move(*loaded);
  }
  return map_with(shelves, hits, shown, wiki_books, pages_of);
}

// Sorts the books into those with a usable wiki and those with sources alone, then writes passages
// for the latter before the map and top pages of the former. It changes the context: passages
// shown here are numbered in `passages`, and the tools run later on the same context read them by
// those numbers.
std::string Context::opening(std::string_view question) {
  // Each book's sources and pages, loaded once for the whole opening.
  std::vector<std::optional<std::vector<model::Source>>> sources_of(shelves.size());
  PagesOf pages_of(shelves.size());
  bool any_sources = false;
  for (std::size_t i = 0; i < shelves.size(); ++i) {
    if (auto loaded = shelves[i].store->sources()) sources_of[i] = std::move(*loaded);
    if (sources_of[i] && !sources_of[i]->empty()) any_sources = true;
  }
  const std::string names = name_list(shelves);
  if (!any_sources) {
    return "\n\nThe sourcebooks switched on (" + names +
           ") have no sources yet. Say so, and that sources are added on the Sources page.";
  }
  for (std::size_t i = 0; i < shelves.size(); ++i) {
    if (auto loaded = shelves[i].store->page_outline()) pages_of[i] = std::move(*loaded);
  }

  std::vector<std::string> parts;
  if (shelves.size() >= 2) {
    parts.push_back("\n\nSOURCEBOOKS IN THIS CONVERSATION: " + names + ". Pages and passages say which one they are in.");
  }
  std::vector<std::size_t> wiki_books;
  std::vector<std::size_t> passage_books;
  // A book with neither a usable wiki nor sources goes into neither list. Entering `passage_books`
  // proves that the sources are loaded, so the loop below dereferences them unchecked.
  for (std::size_t i = 0; i < shelves.size(); ++i) {
    if (has_usable_wiki(pages_of[i])) {
      wiki_books.push_back(i);
    } else if (sources_of[i] && !sources_of[i]->empty()) {
      passage_books.push_back(i);
    }
  }

  if (!passage_books.empty()) {
    // Without any wiki, six passages are asked of each book. Otherwise the six are shared with a
    // floor of two: two passage books get 3 each, while four would get 6 / 4 = 1 and are raised to
    // 2.
    const std::size_t k =
        wiki_books.empty() ? kOpeningPassages : std::max<std::size_t>(kOpeningPassages / passage_books.size(), 2);
    bool building = false;
    std::vector<std::size_t> numbers;
    for (std::size_t b : passage_books) {
      for (const auto& source : *sources_of[b]) {
        if (source.wiki_status == "building" || source.wiki_status == "queued") building = true;
      }
      for (auto& hit : shelves[b].wiki->searcher().passages(question, k, {})) {
        numbers.push_back(passages.add(std::move(hit.chunk), std::move(hit.source), b));
      }
    }
    if (building) parts.push_back("\n\n(Part of the wiki is still being built; use these passages for it.)");
    if (!numbers.empty()) {
      // When nothing matched but some book has a wiki, no notice is written, because the map
      // follows.
      parts.push_back("\n\nPASSAGES\n\n" + passages.render(numbers));
    } else if (wiki_books.empty()) {
      parts.push_back("\n\nNo passages matched the question directly; search_sources before answering.");
    }
  }

  if (!wiki_books.empty()) {
    auto hits = search_wiki(question, kWikiHits, wiki_books);
    const std::vector<const ShelfHit*> top = top_of(hits);
    std::vector<std::pair<std::size_t, std::string>> shown;
    // These pages are rendered in full below, so the map must leave them out.
    for (const ShelfHit* hit : top) shown.emplace_back(hit->first, hit->second.page.id);
    parts.push_back("\n\n" + map_with(shelves, hits, shown, wiki_books, pages_of));
    if (!top.empty()) {
      parts.push_back("\nPAGES MOST RELATED TO THE QUESTION");
      for (const ShelfHit* hit : top) {
        const Shelf& shelf = shelves[hit->first];
        opened(shelf, hit->second.page);
        // Gives the reference something lasting to bind to when the book's sources did not load.
        static const std::vector<model::Source> kNone;
        const auto& sources = sources_of[hit->first] ? *sources_of[hit->first] : kNone;
        // The claims that matched the question are passed as the preferred ones, so they are kept
        // when the page has more than the limit.
        parts.push_back(
            detail::render_page_with(shelf, hit->second.page, passages, kTopClaims, hit->second.claims, sources));
      }
    }
  }
  return joined(parts, "\n");
}

}  // namespace sb_chat::context
