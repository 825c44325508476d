#pragma once
// Okapi BM25 over wiki pages. Each page's document is built on every call:
// its naming text and slug words `title_repeat` times, its summary and its
// active claims. Nothing is cached.

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "memory_retrieval/base.hpp"

namespace memory_domain::models {
struct WikiPage;
}

namespace memory_retrieval::bm25 {

using TermCounts = std::unordered_map<std::string, std::size_t>;

struct ScoredDoc {
  std::size_t index = 0;  // position in the documents given
  double score = 0.0;     // rounded to 3 decimals
  std::vector<std::string> matched_terms;
  friend bool operator==(const ScoredDoc&, const ScoredDoc&) = default;
};

// Token counts of `memory_domain::text::tokenize`.
TermCounts term_counts(std::string_view text);

// Documents with a positive total, by rounded score, highest first; equal
// scores keep document order. Query terms count once each.
std::vector<ScoredDoc> bm25_scores_with(std::string_view query, const std::vector<TermCounts>& documents,
                                        double k1, double b);

// The same scores for documents given as texts, counting only the query
// terms while tokenising.
std::vector<ScoredDoc> bm25_scores_of_texts(std::string_view query, const std::vector<std::string>& texts, double k1,
                                            double b);

// The same scores for documents given as texts to be joined with blanks,
// without joining them.
std::vector<ScoredDoc> bm25_scores_of_parts(std::string_view query,
                                            const std::vector<std::vector<std::string_view>>& documents, double k1,
                                            double b);

// The text a page is ranked by.
std::string page_document(const memory_domain::models::WikiPage& page, std::size_t title_repeat);

class Bm25Retriever final : public base::Retriever {
 public:
  Bm25Retriever(double k1 = 1.4, double b = 0.75, std::size_t title_repeat = 2)
      : k1_(k1), b_(b), title_repeat_(title_repeat) {}

  base::RetrievalResult retrieve(std::string_view query, const memory_domain::state::MemoryState& state,
                                 std::size_t top_k) const override;

  double k1() const { return k1_; }
  double b() const { return b_; }
  std::size_t title_repeat() const { return title_repeat_; }

 private:
  double k1_;
  double b_;
  std::size_t title_repeat_;
};

}  // namespace memory_retrieval::bm25
