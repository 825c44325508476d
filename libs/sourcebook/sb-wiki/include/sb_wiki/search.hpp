#pragma once
// Hybrid search of one SourceBook: a keyword search in the book's full-text
// indexes and a meaning search over its stored embeddings, merged by
// reciprocal-rank fusion. `passages` finds passages of ready sources,
// `pages` finds wiki pages through their claims.
//
// A `Searcher` holds two shared handles and nothing else: copies are cheap
// and it caches nothing between calls. Every operation is synchronous and
// calls the store and the embedder on the calling thread (run it as a
// blocking-pool job). Failures only narrow the answer; none is reported.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sb_domain/model.hpp>

namespace sb_store {
class Store;
}
namespace sb_embed {
class Embedder;
}

namespace sb_wiki::search {

// One passage found, with a copy of its source as stored at search time.
struct Hit {
  sb_domain::model::Chunk chunk;
  sb_domain::model::Source source;
  double score = 0;
};

// One wiki page found: its matching claims' ids, best first.
struct PageHit {
  sb_domain::model::Page page;
  std::vector<std::string> claims;
  double score = 0;
};

// The fused scores, best first (IEEE total order), equal scores by id bytes.
std::vector<std::pair<std::string, double>> ordered(const std::map<std::string, double>& scores);

class Searcher {
 public:
  Searcher(std::shared_ptr<sb_store::Store> store, std::shared_ptr<sb_embed::Embedder> embedder);

  // The embedding of the question, or nothing when the embedder fails or
  // answers with no vector.
  std::optional<std::vector<float>> query_vector(std::string_view question) const;

  // At most `k` passages of ready sources, best first, leaving out `skip`.
  std::vector<Hit> passages(std::string_view question, std::size_t k, const std::vector<std::string>& skip) const;

  // At most `k` pages, best first; with `kinds`, only pages of those kinds
  // (an empty list gives nothing).
  std::vector<PageHit> pages(std::string_view question, std::size_t k,
                             const std::optional<std::vector<std::string>>& kinds) const;

 private:
  std::shared_ptr<sb_store::Store> store_;
  std::shared_ptr<sb_embed::Embedder> embedder_;
};

}  // namespace sb_wiki::search
