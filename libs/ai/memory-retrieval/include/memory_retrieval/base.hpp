#pragma once
// Page retrieval: the retriever interface and its results.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/value.hpp>

namespace memory_domain::state {
struct MemoryState;
}

namespace memory_retrieval::base {

struct PageHit {
  std::string slug;
  std::string title;
  double score = 0.0;                      // rounded to 3 decimals
  std::vector<std::string> matched_terms;  // tokenised query terms, query order
  friend bool operator==(const PageHit&, const PageHit&) = default;
};

struct RetrievalResult {
  std::string query;
  std::vector<PageHit> pages;  // best first

  static RetrievalResult empty(std::string query) { return {std::move(query), {}}; }
  friend bool operator==(const RetrievalResult&, const RetrievalResult&) = default;
};

// {"slug", "title", "score", "matched_terms"} and {"query", "pages"}.
platform::json::Value to_json(const PageHit& hit);
platform::json::Value to_json(const RetrievalResult& result);

// Ranks the pages of a state's wiki for a query. Stateless; never fails.
class Retriever {
 public:
  virtual ~Retriever() = default;
  virtual RetrievalResult retrieve(std::string_view query, const memory_domain::state::MemoryState& state,
                                   std::size_t top_k) const = 0;
};

}  // namespace memory_retrieval::base
