#pragma once
// The chat context of a conversation that reads SourceBooks: its books (the
// shelves), the passages numbered so far and the wiki pages opened in full.
//
// A passage number is the 1-based position of the passage in the list; it is
// handed out when the passage is first shown and never changes or repeats,
// so the opening, every reading tool and every rendered page share one
// numbering.
//
// A context is a plain value without locks: its owner keeps it behind one
// mutex. Every operation that reaches a store is synchronous and may block
// (run it on the blocking pool). Store failures never fail an operation;
// they count as missing data.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sb_domain/model.hpp>
#include <sb_wiki/search.hpp>

namespace sb_store {
class Store;
}
namespace sb_wiki {
class Wiki;
}

namespace sb_chat::context {

// One book as a conversation sees it.
struct Shelf {
  std::string id;
  std::string name;  // the name when the shelf was made
  std::shared_ptr<sb_store::Store> store;
  std::shared_ptr<sb_wiki::Wiki> wiki;
};

// One numbered passage: passage n is entry n - 1.
struct Entry {
  sb_domain::model::Chunk chunk;
  sb_domain::model::Source source;
  std::size_t shelf = 0;
};

class Passages {
 public:
  Passages() = default;
  explicit Passages(std::vector<Shelf> shelves);

  // The number of the passage with this chunk id, appending it when new (the
  // given records are dropped when the id is already numbered).
  std::size_t add(sb_domain::model::Chunk chunk, sb_domain::model::Source source, std::size_t shelf);
  // The number of the chunk, numbering it first when a shelf's store has it
  // and its source; nothing otherwise.
  std::optional<std::size_t> number(const std::string& chunk_id);
  // The passages with these numbers, in the given order, repeats repeated and
  // numbers out of range skipped; blocks joined with an empty line.
  std::string render(const std::vector<std::size_t>& numbers) const;
  // Passage n's citation with the book's id and name; nothing for 0, past
  // the count, or a shelf index that names no shelf.
  std::optional<sb_domain::model::Citation> citation(std::size_t n) const;

  std::size_t count() const { return list.size(); }
  // Passage n (1 to count).
  const Entry& at(std::size_t n) const { return list[n - 1]; }
  // The chunk ids numbered so far, in number order.
  std::vector<std::string> chunk_ids() const;

  std::vector<Shelf> shelves;
  std::vector<Entry> list;
  // (shelf index, source id) to the source, or to nothing when it could not
  // be loaded.
  std::map<std::pair<std::size_t, std::string>, std::optional<sb_domain::model::Source>> sources;

 private:
  std::unordered_map<std::string, std::size_t> by_chunk_;  // chunk id to number
};

using ShelfHit = std::pair<std::size_t, sb_wiki::search::PageHit>;

class Context {
 public:
  Context() = default;
  explicit Context(std::vector<Shelf> shelves);

  // Records the page as opened in full, once per (book id, page id).
  void opened(const Shelf& shelf, const sb_domain::model::Page& page);
  // The shelf whose name, or failing that whose id, equals the trimmed text
  // case-insensitively; shelves in order, name before id for each.
  std::optional<std::size_t> shelf_named(std::string_view text) const;
  // Up to k pages of the listed shelves (all when none are listed), best
  // first; equal scores keep shelf order and each book's own order.
  std::vector<ShelfHit> search_wiki(std::string_view question, std::size_t k,
                                    const std::optional<std::vector<std::size_t>>& only) const;

  // The text the model is given before answering `question`: the books, the
  // best passages of books without a usable wiki, the wiki map and the most
  // related pages in full. Numbers passages and records opened pages.
  std::string opening(std::string_view question);
  // The wiki map of these hits, leaving out the pages shown in full.
  std::string wiki_map(const std::vector<ShelfHit>& hits, const std::vector<std::pair<std::size_t, std::string>>& shown,
                       const std::vector<std::size_t>& wiki_books) const;

  std::vector<Shelf> shelves;
  Passages passages;
  std::vector<std::pair<Shelf, sb_domain::model::Page>> opened_pages;
};

// The hits an opening shows in full: of the first two, those scoring at
// least 0.4 times the first.
std::vector<const ShelfHit*> top_of(const std::vector<ShelfHit>& hits);

// The display name of a page kind ("Area", "Saved answer", …; an unknown
// kind is itself).
std::string kind_name(std::string_view kind);
// "- " + title + kind label + (" — " + summary when there is one); with
// `first_only` the summary is its first sentence within `max_chars`.
std::string index_line(const sb_domain::model::Page& page, bool first_only, std::size_t max_chars);
// The page in full: header, summary, and at most `limit` claims (the first
// `limit` of `preferred` kept first) with the numbers of the passages they
// cite, numbering those passages.
std::string render_page(const Shelf& shelf, const sb_domain::model::Page& page, Passages& passages, std::size_t limit,
                        const std::vector<std::string>& preferred);

}  // namespace sb_chat::context
