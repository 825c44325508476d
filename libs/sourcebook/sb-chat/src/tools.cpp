/*
 * Describes the tools a model may call on the conversation's sourcebooks and runs them by name. A
 * call goes through `run_tool` to one handler, which reads its JSON arguments, works on the shared
 * Context and returns the text for the model with a short label of what was done. The handlers are
 * tied together by the context's passage numbers: searches and opened pages hand them out, and
 * later calls to read passages use them. Bad arguments and misses come back as ordinary text,
 * often with a hint on what to try next.
 */
#include "sb_chat/tools.hpp"

#include <algorithm>
#include <compare>
#include <cstdint>

#include <platform/text/utf8.hpp>
#include <sb_store/store.hpp>
#include <sb_wiki/wiki.hpp>

#include "render.hpp"

namespace sb_chat::tools {

namespace model = sb_domain::model;
using context::Context;
using platform::json::Array;
using platform::json::Object;
using platform::json::Value;

namespace {

constexpr std::size_t kPageClaims = 80;
constexpr std::size_t kCloseMatches = 5;
constexpr std::size_t kWikiResults = 6;
constexpr std::size_t kClaimsPerHit = 3;
constexpr std::size_t kSourceResults = 5;

Value property(std::string_view type, std::string_view description) {
  Object out;
  out.insert_or_assign("type", Value(type));
  out.insert_or_assign("description", Value(description));
  return out;
}

// The names given here must match those tested in `run_tool`, and the property keys those the
// handlers look up. A new tool needs an entry in both places.
std::vector<sb_llm::ToolSpec> build_definitions() {
  std::vector<sb_llm::ToolSpec> out;
  {
    Object props;
    props.insert_or_assign("title", property("string", "The page title."));
    props.insert_or_assign("sourcebook", property("string", "Only with several sourcebooks: the one the page is in."));
    // `sourcebook` is left out of the required list. When it is absent, `open_page` tries the
    // shelves in order.
    out.push_back(sb_llm::ToolSpec::make(
        "open_page", "Open a wiki page by its title (as on the map). Returns all its claims with passage numbers.",
        object(std::move(props), {"title"})));
  }
  {
    Object props;
    props.insert_or_assign("title",
                           property("string", "The area or domain, e.g. \"Marketing > Email\" or \"Marketing\"."));
    out.push_back(sb_llm::ToolSpec::make(
        "open_area", "List what an area or domain of the wiki map holds (its pages or areas, with summaries).",
        object(std::move(props), {"title"})));
  }
  {
    Object props;
    props.insert_or_assign("query", property("string", "What to look for."));
    out.push_back(sb_llm::ToolSpec::make(
        "search_wiki", "Search the wiki (keyword + meaning). Returns matching pages and their best-matching claims.",
        object(std::move(props), {"query"})));
  }
  {
    // Built by hand because an array also needs an "items" schema, which `property` cannot add.
    Object items;
    items.insert_or_assign("type", Value("integer"));
    Object passages;
    passages.insert_or_assign("type", Value("array"));
    passages.insert_or_assign("items", Value(std::move(items)));
    // Takes the number from the same constant that `read_passages` enforces, so the description
    // follows when the limit changes.
    passages.insert_or_assign("description", Value("Up to " + std::to_string(kReadLimit) + " passage numbers."));
    Object props;
    props.insert_or_assign("passages", Value(std::move(passages)));
    out.push_back(sb_llm::ToolSpec::make(
        "read_passages", "Read the original text of passages you have numbers for (exact wording, more detail).",
        object(std::move(props), {"passages"})));
  }
  {
    Object props;
    props.insert_or_assign("query", property("string", "What to look for."));
    out.push_back(sb_llm::ToolSpec::make(
        "search_sources",
        "Search the raw text of all sources, for what the wiki doesn't cover. Returns numbered passages.",
        object(std::move(props), {"query"})));
  }
  {
    Object props;
    props.insert_or_assign("passage", property("integer", "The passage number."));
    out.push_back(sb_llm::ToolSpec::make(
        "read_around", "Read the passages just before and after one you have (to follow steps or context).",
        object(std::move(props), {"passage"})));
  }
  return out;
}

// A text argument: the key's string value trimmed, else "".
std::string text_arg(const Value& args, std::string_view key) {
  const Value* value = args.find(key);
  // A value of the wrong type counts as missing: a title given as the number 5 yields "", not an
  // error.
  if (value == nullptr || !value->is_string()) return {};
  return std::string(platform::text::trim(value->string()));
}

// Empty for a value that is not a number and for a number that `as_u64` cannot give, so callers
// have one case to reject.
std::optional<std::uint64_t> as_count(const Value& value) {
  if (!value.is_number()) return std::nullopt;
  auto n = value.as_u64();
  if (!n) return std::nullopt;
  return *n;
}

// "“title”", or "“title” in Book" with several shelves.
std::string quoted(const Context& cx, std::size_t shelf, std::string_view title) {
  // `shelf` must be a valid index, as it is used unchecked once there are several shelves.
  std::string out = context::detail::curly(title);
  if (cx.shelves.size() >= 2) out += " in " + cx.shelves[shelf].name;
  return out;
}

std::string in_book(const Context& cx, std::size_t shelf) {
  if (cx.shelves.size() < 2) return {};
  return " (in " + context::detail::curly(cx.shelves[shelf].name) + ")";
}

// Takes the first shelf in order that resolves the title, so with the same title in two books the
// earlier one wins unless `sourcebook` names the other. If none resolves it, the title is used as
// a search query and the best hits are offered as close matches.
Ran open_page(const Value& args, Context& cx) {
  const std::string title = text_arg(args, "title");
  const std::string book = text_arg(args, "sourcebook");
  std::vector<std::size_t> candidates;
  // An empty or unknown book name finds no shelf and widens the lookup to the whole conversation
  // instead of failing.
  if (auto named = cx.shelf_named(book)) {
    candidates.push_back(*named);
  } else {
    for (std::size_t i = 0; i < cx.shelves.size(); ++i) candidates.push_back(i);
  }
  for (std::size_t s : candidates) {
    const auto& shelf = cx.shelves[s];
    if (auto page = shelf.wiki->resolve(title)) {
      cx.opened(shelf, *page);
      std::string text = context::render_page(shelf, *page, cx.passages, kPageClaims, {});
      return {std::move(text), "Read " + quoted(cx, s, page->title)};
    }
  }
  std::vector<std::string> lines;
  // This search is given the title alone, so close matches may come from books other than the one
  // named.
  for (const auto& [s, hit] : cx.search_wiki(title, kCloseMatches, std::nullopt)) {
    lines.push_back(context::index_line(hit.page, false, 0) + in_book(cx, s));
  }
  std::string text = "No page titled " + context::detail::curly(title) + ".";
  if (!lines.empty()) {
    text += " Close matches:\n";
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) text += "\n";
      text += lines[i];
    }
  }
  return {std::move(text), "Looked for " + context::detail::curly(title)};
}

// The first shelf that finds the area answers and later ones are not asked. When none does, the
// reply lists the area paths of the books, so that the model can pick a title that exists.
Ran open_area(const Value& args, Context& cx) {
  const std::string title = text_arg(args, "title");
  for (std::size_t s = 0; s < cx.shelves.size(); ++s) {
    const auto& shelf = cx.shelves[s];
    auto page = shelf.wiki->find_area(title);
    if (!page) continue;
    std::vector<model::Page> children;
    // If the children cannot be loaded the list stays empty, and the reply is the area's heading
    // alone.
    if (auto loaded = shelf.store->children(page->id)) children = std::move(*loaded);
    std::string text = page->title + " (" + page->kind;
    if (cx.shelves.size() >= 2) text += ", in " + context::detail::curly(shelf.name);
    text += ")";
    if (!page->summary.empty()) text += " \u2014 " + page->summary;
    text += "\n";
    for (std::size_t i = 0; i < children.size(); ++i) {
      if (i) text += "\n";
      text += context::index_line(children[i], false, 0);
    }
    return {std::move(text), "Looked through " + quoted(cx, s, page->title)};
  }
  std::string map;
  for (const auto& shelf : cx.shelves) {
    auto paths = shelf.store->area_paths();
    if (!paths) continue;
    for (const auto& [id, path] : *paths) {
      if (!map.empty()) map += "; ";
      map += path;
    }
  }
  // Keeps the sentence whole when there are no paths: "The map: empty."
  if (map.empty()) map = "empty";
  return {"No area or domain called " + context::detail::curly(title) + ". The map: " + map + ".",
          "Looked for area " + context::detail::curly(title)};
}

Ran search_wiki(const Value& args, Context& cx) {
  const std::string query = text_arg(args, "query");
  std::vector<context::ShelfHit> hits;
  // An empty query runs no search and takes the same way out as a query without matches.
  if (!query.empty()) hits = cx.search_wiki(query, kWikiResults, std::nullopt);
  std::string label = "Searched the wiki for " + context::detail::curly(query);
  if (hits.empty()) {
    return {"No wiki pages match " + context::detail::curly(query) + ". Try other words, or search_sources.",
            std::move(label)};
  }
  std::string text;
  for (std::size_t h = 0; h < hits.size(); ++h) {
    const auto& [s, hit] = hits[h];
    if (h) text += "\n";
    text += context::index_line(hit.page, false, 0) + in_book(cx, s);
    // Takes the first three claim ids in the hit's order. The minimum keeps the end iterator in
    // range when a page has fewer.
    std::vector<std::string> ids(hit.claims.begin(),
                                 hit.claims.begin() + static_cast<std::ptrdiff_t>(std::min(hit.claims.size(), kClaimsPerHit)));
    std::vector<model::Claim> claims;
    if (auto loaded = cx.shelves[s].store->claims_by_id(ids)) claims = std::move(*loaded);
    // The store answers in its own order; the hit's order is the one shown.
    for (const auto& id : ids) {
      auto claim = std::find_if(claims.begin(), claims.end(), [&](const model::Claim& c) { return c.id == id; });
      // A claim that the store did not return is passed over, and the page's own line stays.
      if (claim == claims.end()) continue;
      std::string markers;
      for (const auto& cite : claim->cites) {
        // Asking for the number also assigns one to a passage not yet numbered, so the markers can
        // be given straight to `read_passages`. A citation whose source cannot be loaded gets no
        // marker.
        if (auto n = cx.passages.number(cite)) markers += "[" + std::to_string(*n) + "]";
      }
      text += "\n  \u00b7 " + claim->text + " " + markers;
    }
  }
  return {std::move(text), std::move(label)};
}

// Keeps the requested order and repeats. With three passages numbered, [0, 2, 9, 2] drops 0 and 9
// and renders passage 2 twice.
Ran read_passages(const Value& args, Context& cx) {
  std::vector<std::size_t> numbers;
  const Value* list = args.find("passages");
  if (list != nullptr && list->is_array()) {
    for (const auto& element : list->array()) {
      // The limit counts accepted numbers, so invalid entries do not use it up.
      if (numbers.size() >= kReadLimit) break;
      auto n = as_count(element);
      // The range is checked on the 64-bit value before the cast below, so a huge number cannot
      // wrap into a valid one.
      if (!n || *n < 1 || *n > cx.passages.count()) continue;
      numbers.push_back(static_cast<std::size_t>(*n));
    }
  }
  if (numbers.empty()) return {"No such passage numbers.", "Read passages (none valid)"};
  std::string label = "Read passages ";
  for (std::size_t n : numbers) label += "[" + std::to_string(n) + "]";
  return {cx.passages.render(numbers), std::move(label)};
}

// Passes the ids already numbered to the search, so that it brings passages the conversation does
// not have yet. The shelves' results are then merged and cut to one common limit: two shelves with
// five hits each give ten, of which the five best stay.
Ran search_sources(const Value& args, Context& cx) {
  const std::string query = text_arg(args, "query");
  const std::vector<std::string> known = cx.passages.chunk_ids();
  std::vector<std::pair<std::size_t, sb_wiki::search::Hit>> hits;
  if (!query.empty()) {
    for (std::size_t s = 0; s < cx.shelves.size(); ++s) {
      for (auto& hit : cx.shelves[s].wiki->searcher().passages(query, kSourceResults, known)) {
        hits.emplace_back(s, std::move(hit));
      }
    }
    // The swapped arguments sort the highest score first, and equal scores keep shelf order.
    // `strong_order` is a total order even over NaN, which a plain comparison is not, and the sort
    // needs a consistent comparator.
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) {
      return std::strong_order(b.second.score, a.second.score) < 0;
    });
    if (hits.size() > kSourceResults) hits.resize(kSourceResults);
  }
  std::vector<std::size_t> numbers;
  // Numbers are given after the cut, so the hits dropped above do not take one.
  for (auto& [s, hit] : hits) numbers.push_back(cx.passages.add(std::move(hit.chunk), std::move(hit.source), s));
  std::string label = "Searched the sources for " + context::detail::curly(query);
  if (numbers.empty()) return {"No new passages for " + context::detail::curly(query) + ".", std::move(label)};
  return {cx.passages.render(numbers), std::move(label)};
}

Ran read_around(const Value& args, Context& cx) {
  std::uint64_t n = 0;
  // A missing or unusable argument becomes 0, which the next test rejects because numbering starts
  // at 1.
  if (const Value* value = args.find("passage")) n = as_count(*value).value_or(0);
  if (n == 0 || n > cx.passages.count()) {
    return {"There is no passage " + std::to_string(n) + ".", "Read around (invalid passage)"};
  }
  // Held as a copy, since the calls to `add` below can grow the list of entries while this one is
  // still in use.
  const context::Entry entry = cx.passages.at(static_cast<std::size_t>(n));
  std::vector<std::size_t> numbers;
  if (entry.shelf < cx.shelves.size()) {
    const auto& store = cx.shelves[entry.shelf].store;
    // The earlier neighbour comes first, so the text reads in order: from seq 4 it looks up 3,
    // then 5. A failed lookup and an absent chunk are both skipped.
    for (std::int64_t seq : {entry.chunk.seq - 1, entry.chunk.seq + 1}) {
      auto found = store->chunk_at(entry.chunk.source_id, seq);
      if (!found || !*found) continue;
      // A neighbour that already has a number keeps it, as `add` returns the existing one.
      numbers.push_back(cx.passages.add(std::move(**found), entry.source, entry.shelf));
    }
  }
  std::string text = numbers.empty() ? std::string("Nothing before or after that passage.") : cx.passages.render(numbers);
  return {std::move(text), "Read around [" + std::to_string(n) + "] in " + entry.source.title};
}

}  // namespace

// Forbidding additional properties closes the schema to unknown arguments. The names in `required`
// are not checked against the properties, so the caller must keep them in step.
Value object(Object properties, const std::vector<std::string>& required) {
  Array names;
  for (const auto& name : required) names.emplace_back(name);
  Object out;
  out.insert_or_assign("type", Value("object"));
  out.insert_or_assign("properties", Value(std::move(properties)));
  out.insert_or_assign("required", Value(std::move(names)));
  out.insert_or_assign("additionalProperties", Value(false));
  return out;
}

// The definitions are built on the first call, which the language makes thread-safe for a local
// static. Callers receive a copy they may change.
std::vector<sb_llm::ToolSpec> tools() {
  static const std::vector<sb_llm::ToolSpec> kDefinitions = build_definitions();
  return kDefinitions;
}

// Names are matched exactly, including case. An unknown name is answered with text, so a mistaken
// call does not break off the conversation.
Ran run_tool(std::string_view name, const Value& args, Context& context) {
  if (name == "open_page") return open_page(args, context);
  if (name == "open_area") return open_area(args, context);
  if (name == "search_wiki") return search_wiki(args, context);
  if (name == "read_passages") return read_passages(args, context);
  if (name == "search_sources") return search_sources(args, context);
  if (name == "read_around") return read_around(args, context);
  return {"Unknown tool " + std::string(name) + ".", "Unknown tool " + std::string(name)};
}

}  // namespace sb_chat::tools
