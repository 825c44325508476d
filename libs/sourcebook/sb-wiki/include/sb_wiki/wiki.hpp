#pragma once
// The wiki of one open SourceBook, as the rest of the system sees it: it
// forwards building to the book's builder and searching to its searcher, and
// looks pages and map areas up by name. Held through a shared handle; every
// operation but `build` calls the store on the calling thread (run it as a
// blocking-pool job). Thread-safe.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/async/clock.hpp>
#include <platform/async/runtime.hpp>
#include <sb_domain/model.hpp>
#include <sb_llm/llm.hpp>
#include <tl/expected.hpp>

#include "sb_wiki/search.hpp"

namespace sb_store {
class Store;
struct StoreError;
}  // namespace sb_store
namespace sb_embed {
class Embedder;
}

namespace sb_wiki {

namespace build {
class Builder;
}

class Wiki {
 private:
  struct Key {};

 public:
  static std::shared_ptr<Wiki> create(std::shared_ptr<sb_store::Store> store,
                                      std::shared_ptr<sb_embed::Embedder> embedder,
                                      std::shared_ptr<const sb_llm::LlmProvider> llm, unsigned concurrency,
                                      platform::async::RuntimeHandle runtime, const platform::async::Clock& clock);
  // Use `create`.
  Wiki(Key, std::shared_ptr<sb_store::Store> store, std::shared_ptr<sb_embed::Embedder> embedder,
       std::shared_ptr<const sb_llm::LlmProvider> llm, std::shared_ptr<build::Builder> builder);

  // Schedules the source's wiki build.
  void build(const std::string& source_id);
  // Cancels the source's build and removes its wiki content; on success asks
  // for a later tidy pass.
  tl::expected<void, sb_store::StoreError> remove_source(const std::string& source_id);
  std::vector<search::PageHit> search(std::string_view question, std::size_t k,
                                      const std::optional<std::vector<std::string>>& kinds) const;
  // A page by id, else a content page ("topic", "method", "source",
  // "answer") whose title matches the cleaned name.
  std::optional<sb_domain::model::Page> resolve(std::string_view name) const;
  // The area (or, failing that, the domain) that a "Domain > Area" path names.
  std::optional<sb_domain::model::Page> find_area(std::string_view path) const;

  const search::Searcher& searcher() const { return searcher_; }
  const std::shared_ptr<build::Builder>& builder() const { return builder_; }

 private:
  // Constant after construction.
  std::shared_ptr<sb_store::Store> store_;
  std::shared_ptr<sb_embed::Embedder> embedder_;
  std::shared_ptr<const sb_llm::LlmProvider> llm_;
  search::Searcher searcher_;
  std::shared_ptr<build::Builder> builder_;
};

}  // namespace sb_wiki
