/*
 * Ranks wiki pages against a query with Okapi BM25 and writes the hits as JSON. The query is first
 * reduced to a list of distinct terms, then each document to its token length and one count per
 * term, in that list's order. The scoring entry points differ only in how they get those counts;
 * all pass them to the same scorer, so the formula, rounding and ordering stay in one place.
 * Retrieval builds one document per page, scores them together, and maps the best positions back
 * to pages.
 */
#include "memory_retrieval/bm25.hpp"

#include <algorithm>
#include <cmath>

#include <memory_domain/state.hpp>
#include <memory_domain/text.hpp>
#include <memory_domain/wiki/records.hpp>

#include "memory_retrieval/pyfmt.hpp"

namespace memory_retrieval {

namespace json = platform::json;

namespace base {

json::Value to_json(const PageHit& hit) {
  json::Object o;
  o.insert_or_assign("slug", hit.slug);
  o.insert_or_assign("title", hit.title);
  o.insert_or_assign("score", hit.score);
  json::Array terms;
  terms.reserve(hit.matched_terms.size());
  for (const std::string& t : hit.matched_terms) terms.emplace_back(t);
  o.insert_or_assign("matched_terms", std::move(terms));
  return o;
}

// A result without hits still gets "pages", as an empty array.
json::Value to_json(const RetrievalResult& result) {
  json::Object o;
  o.insert_or_assign("query", result.query);
  json::Array pages;
  pages.reserve(result.pages.size());
  for (const PageHit& hit : result.pages) pages.push_back(to_json(hit));
  o.insert_or_assign("pages", std::move(pages));
  return o;
}

}  // namespace base

namespace bm25 {

namespace {

// Query terms in first-seen order, each once.
std::vector<std::string> query_terms(std::string_view query) {
  // The position of a term here is its index in every `tf`, and matched terms are reported in this
  // order: "b a b" gives b, a.
  std::vector<std::string> terms;
  for (std::string& t : memory_domain::text::tokenize(query))
    if (std::find(terms.begin(), terms.end(), t) == terms.end()) terms.push_back(std::move(t));
  return terms;
}

// One document reduced to what scoring reads: its length and the count of
// each query term.
struct DocCounts {
  std::size_t length = 0;
  std::vector<std::size_t> tf;  // per query term
};

// Each `tf` must be as long as `terms`. Example with k1 1.4 and b 0.75: of two documents of 4
// tokens, one holds the only term once. Its idf is ln(1.5 / 1.5 + 1) = 0.693, its norm 1.4, and
// its score 2.4 × 0.693 / 2.4 = 0.693; the other document is left out.
std::vector<ScoredDoc> score(const std::vector<std::string>& terms, const std::vector<DocCounts>& docs, double k1,
                             double b) {
  std::vector<ScoredDoc> out;
  if (docs.empty() || terms.empty()) return out;
  const std::size_t n = docs.size();
  std::size_t total_length = 0;
  std::vector<std::size_t> df(terms.size(), 0);
  for (const DocCounts& d : docs) {
    total_length += d.length;
    for (std::size_t t = 0; t < terms.size(); ++t)
      if (d.tf[t] > 0) ++df[t];
  }
  double avgdl = static_cast<double>(total_length) / static_cast<double>(n);
  // When no document holds a token the average is 0, and the norm below would divide 0 by 0.
  if (avgdl == 0.0) avgdl = 1.0;
  const double nd = static_cast<double>(n);
  std::vector<double> idf(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const double dft = static_cast<double>(df[t]);
    // The added 1.0 keeps the weight above zero for a term found in every document: with 2 of 2 it
    // is ln(0.5 / 2.5 + 1) = 0.182.
    idf[t] = std::log((nd - dft + 0.5) / (dft + 0.5) + 1.0);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const DocCounts& d = docs[i];
    // Longer documents get a larger norm, which lowers their score. With k1 1.4 and b 0.75 it is
    // 1.4 at average length and 2.45 at twice that.
    const double norm = k1 * ((1.0 - b) + (b * static_cast<double>(d.length)) / avgdl);
    double total = 0.0;
    std::vector<std::string> matched;
    for (std::size_t t = 0; t < terms.size(); ++t) {
      if (d.tf[t] == 0) continue;
      const double tf = static_cast<double>(d.tf[t]);
      matched.push_back(terms[t]);
      total += ((k1 + 1.0) * (idf[t] * tf)) / (norm + tf);
    }
    // The test uses the unrounded total, so a document totalling 0.0004 is kept with score 0.0.
    if (total > 0.0) out.push_back({i, pyfmt::round_to(total, 3), std::move(matched)});
  }
  // Compares rounded scores, so documents that differ only beyond the third decimal count as
  // equal; the stable sort then keeps their order.
  std::stable_sort(out.begin(), out.end(), [](const ScoredDoc& l, const ScoredDoc& r) { return l.score > r.score; });
  return out;
}

// Counts only the query terms while tokenising; every token counts in the
// length. Scores the same as the full term counts, with no map per document.
class QueryTermCounter final : public memory_domain::text::TokenVisitor {
 public:
  QueryTermCounter(const std::vector<std::string>& terms, DocCounts& counts) : terms_(terms), counts_(counts) {}
  void token(std::string_view token) override {
    ++counts_.length;
    // Terms are distinct, so at most one can match and the search may stop there.
    for (std::size_t t = 0; t < terms_.size(); ++t)
      if (terms_[t].size() == token.size() && std::string_view(terms_[t]) == token) {
        ++counts_.tf[t];
        return;
      }
  }

 private:
  // Both are borrowed and must outlive the counter; `tf` must already have one slot per term.
  const std::vector<std::string>& terms_;
  DocCounts& counts_;
};

DocCounts count_query_terms(std::string_view text, const std::vector<std::string>& terms) {
  DocCounts d;
  d.tf.assign(terms.size(), 0);
  QueryTermCounter counter(terms, d);
  memory_domain::text::for_each_token(text, counter);
  return d;
}

void append_header(std::string& out, const memory_domain::models::WikiPage& page) {
  out += page.title;
  for (const std::string& alias : page.aliases) {
    out += ' ';
    out += alias;
  }
  out += ' ';
  for (const char c : page.slug) out += c == '-' ? ' ' : c;
  // The closing blank keeps the last slug word from running into the title when the header is
  // repeated.
  out += ' ';
}

}  // namespace

TermCounts term_counts(std::string_view text) {
  TermCounts counts;
  for (std::string& t : memory_domain::text::tokenize(text)) ++counts[std::move(t)];
  return counts;
}

std::vector<ScoredDoc> bm25_scores_with(std::string_view query, const std::vector<TermCounts>& documents, double k1,
                                        double b) {
  const std::vector<std::string> terms = query_terms(query);
  std::vector<DocCounts> docs(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    DocCounts& d = docs[i];
    // The length sums every term's count, not only those of the query, as the norm needs the whole
    // document's size.
    for (const auto& [term, count] : documents[i]) d.length += count;
    d.tf.resize(terms.size(), 0);
    for (std::size_t t = 0; t < terms.size(); ++t) {
      const auto found = documents[i].find(terms[t]);
      if (found != documents[i].end()) d.tf[t] = found->second;
    }
  }
  return score(terms, docs, k1, b);
}

std::vector<ScoredDoc> bm25_scores_of_texts(std::string_view query, const std::vector<std::string>& texts, double k1,
                                            double b) {
  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty() || texts.empty()) return {};
  std::vector<DocCounts> docs;
  docs.reserve(texts.size());
  for (const std::string& text : texts) docs.push_back(count_query_terms(text, terms));
  return score(terms, docs, k1, b);
}

std::vector<ScoredDoc> bm25_scores_of_parts(std::string_view query,
                                            const std::vector<std::vector<std::string_view>>& documents, double k1,
                                            double b) {
  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty() || documents.empty()) return {};
  std::vector<DocCounts> docs(documents.size());
  for (std::size_t i = 0; i < documents.size(); ++i) {
    // A blank ends every word, so the joined text has the parts' tokens in order.
    docs[i].tf.assign(terms.size(), 0);
    // One counter serves all parts of a document, so their lengths and counts add up.
    QueryTermCounter counter(terms, docs[i]);
    for (const std::string_view part : documents[i]) memory_domain::text::for_each_token(part, counter);
  }
  return score(terms, docs, k1, b);
}

std::string page_document(const memory_domain::models::WikiPage& page, std::size_t title_repeat) {
  std::string header;
  append_header(header, page);
  std::string doc;
  // Repeating the header raises the counts of its words, but also the page's length; with 0 the
  // title, aliases and slug are not searched.
  for (std::size_t r = 0; r < title_repeat; ++r) doc += header;
  doc += ' ';
  doc += page.summary;
  doc += ' ';
  bool first = true;
  for (const memory_domain::models::WikiClaim& claim : page.claims) {
    // Claims in any other status neither match nor add to the length.
    if (claim.status != memory_domain::models::ClaimStatus::kActive) continue;
    if (!first) doc += ' ';
    first = false;
    doc += claim.text;
  }
  return doc;
}

base::RetrievalResult Bm25Retriever::retrieve(std::string_view query, const memory_domain::state::MemoryState& state,
                                              std::size_t top_k) const {
  base::RetrievalResult result{std::string(query), {}};
  const auto& pages = state.wiki.pages;
  const std::vector<std::string> terms = query_terms(query);
  if (terms.empty() || pages.size() == 0 || top_k == 0) return result;
  std::vector<DocCounts> docs;
  docs.reserve(pages.size());
  // Every page gets an entry, even one without a match, so that positions in `docs` equal
  // positions in `pages` and the averages cover the whole wiki.
  for (const auto& entry : pages) docs.push_back(count_query_terms(page_document(entry.second, title_repeat_), terms));
  std::vector<ScoredDoc> scored = score(terms, docs, k1_, b_);
  // Cutting is correct only after scoring has sorted the list best first.
  if (scored.size() > top_k) scored.resize(top_k);
  result.pages.reserve(scored.size());
  for (ScoredDoc& s : scored) {
    const auto& page = pages.at(s.index).second;
    result.pages.push_back({page.slug, page.title, s.score, std::move(s.matched_terms)});
  }
  return result;
}

}  // namespace bm25
}  // namespace memory_retrieval
