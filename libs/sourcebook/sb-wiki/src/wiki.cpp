/*
 * Gives the rest of the program one object for the wiki, joining the builder, the searcher and the
 * store. Building and tidying are handed to the builder, which runs them as background tasks,
 * while searches and page lookups are answered at once from the store. Lookups clean or normalise
 * the names they are given before comparing titles, and report a store error as not found.
 */
#include "sb_wiki/wiki.hpp"

#include <sb_domain/text.hpp>
#include <sb_store/store.hpp>

#include "sb_wiki/build.hpp"

namespace sb_wiki {

namespace model = sb_domain::model;

namespace {

// The parts of a map path, cleaned, empty ones dropped; split at ">", "/" and "›".
std::vector<std::string> path_parts(std::string_view path) {
  // "Health>Sleep" gives {"Health", "Sleep"}. The last part has no separator after it, so it needs
  // the flush after the loop.
  std::vector<std::string> parts;
  std::string current;
  auto flush = [&] {
    auto cleaned = sb_domain::text::clean_title(current);
    if (!cleaned.empty()) parts.push_back(std::move(cleaned));
    current.clear();
  };
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] == '>' || path[i] == '/') {
      flush();
      ++i;
    } else if (path.substr(i, 3) == "\u203A") {
      // This separator takes three bytes in UTF-8, so three are compared and skipped; near the end
      // substr just returns fewer and doesn't match.
      flush();
      i += 3;
    } else {
      current += path[i++];
    }
  }
  flush();
  return parts;
}

}  // namespace

std::shared_ptr<Wiki> Wiki::create(std::shared_ptr<sb_store::Store> store, std::shared_ptr<sb_embed::Embedder> embedder,
                                   std::shared_ptr<const sb_llm::LlmProvider> llm, unsigned concurrency,
                                   platform::async::RuntimeHandle runtime, const platform::async::Clock& clock) {
  // The pointers are copied here and moved only in the next statement, as wiki and builder share
  // them.
  auto builder = build::Builder::create(store, embedder, llm, concurrency, std::move(runtime), clock);
  return std::make_shared<Wiki>(Key{}, std::move(store), std::move(embedder), std::move(llm), std::move(builder));
}

Wiki::Wiki(Key, std::shared_ptr<sb_store::Store> store, std::shared_ptr<sb_embed::Embedder> embedder,
           std::shared_ptr<const sb_llm::LlmProvider> llm, std::shared_ptr<build::Builder> builder)
    : store_(std::move(store)),
      embedder_(std::move(embedder)),
      llm_(std::move(llm)),
      searcher_(store_, embedder_),
      builder_(std::move(builder)) {}

void Wiki::build(const std::string& source_id) { builder_->schedule(source_id); }

tl::expected<void, sb_store::StoreError> Wiki::remove_source(const std::string& source_id) {
  // Cancelled first, so that a queued build can't start after the removal. The tidy pass is asked
  // for only once the removal has succeeded.
  builder_->cancel(source_id);
  auto removed = store_->remove_origin(source_id);
  if (!removed) return tl::unexpected(removed.error());
  builder_->refresh_later();
  return {};
}

std::vector<search::PageHit> Wiki::search(std::string_view question, std::size_t k,
                                          const std::optional<std::vector<std::string>>& kinds) const {
  return searcher_.pages(question, k, kinds);
}

std::optional<model::Page> Wiki::resolve(std::string_view name) const {
  const auto title = sb_domain::text::clean_title(name);
  // The name is tried as a page id before it is looked up as a title. Areas and domains are not
  // among the kinds searched by title.
  if (auto page = store_->page(title); page && *page) return std::move(**page);
  auto found = store_->find_page(title, {"topic", "method", "source", "answer"});
  if (!found || !*found) return std::nullopt;
  return std::move(**found);
}

// The last part must match an area's title and, if there are more parts, the first must match its
// parent's title; parts between them are not compared. A single part returns the first area with
// that title.
std::optional<model::Page> Wiki::find_area(std::string_view path) const {
  const auto parts = path_parts(path);
  if (parts.empty()) return std::nullopt;
  const auto last = sb_domain::text::norm(parts.back());
  auto pages = store_->pages();
  if (!pages) return std::nullopt;
  for (const auto& page : *pages) {
    if (page.kind != "area" || sb_domain::text::norm(page.title) != last) continue;
    if (parts.size() == 1) return page;
    if (!page.parent) continue;
    const auto parent = std::find_if(pages->begin(), pages->end(), [&](const model::Page& p) { return p.id == *page.parent; });
    if (parent != pages->end() && sb_domain::text::norm(parent->title) == sb_domain::text::norm(parts.front())) return page;
  }
  // Reached when no area fits; a domain is then matched by the last part alone.
  for (const auto& page : *pages) {
    if (page.kind == "domain" && sb_domain::text::norm(page.title) == last) return page;
  }
  return std::nullopt;
}

}  // namespace sb_wiki
