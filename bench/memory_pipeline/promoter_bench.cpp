// Speed of the promoter's read and of the entity part of its input, each
// beside a plain pass doing the same work in the same run. Each figure is the
// best of three rounds, ours and the baseline taking turns.

#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <bench_support/compare.hpp>

#include <memory_domain/state.hpp>
#include <memory_domain/wiki/entity.hpp>
#include <memory_pipeline/promoter.hpp>
#include <memory_pipeline/wiki_ops.hpp>
#include <memory_retrieval/bm25.hpp>
#include <platform/text/utf8.hpp>

namespace {

using bench_support::compare;
using bench_support::target;
using memory_domain::models::EntityKind;
using memory_domain::models::WikiClaim;
using memory_domain::models::WikiPage;
using memory_domain::state::MemoryState;

// Results are added to this volatile so that the compiler has to carry out the work behind them.
volatile std::size_t g_sink = 0;

const std::vector<std::string> kWords{"alice", "project", "meeting", "kayak",  "stories", "café",   "über",
                                      "river", "coffee",  "oslo",    "guitar", "parties", "søster", "bicycle",
                                      "lake",  "report",  "family",  "the",    "and",     "market", "train"};

std::string words(std::mt19937_64& rng, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % kWords.size()];
  }
  return out;
}

// Fills the wiki with 3,000 pages of ten claims. With entities set, page 149 has the slug
// "people/person149-family149", the title "Person149 Family149", a person kind and an id;
// otherwise it is "topics/page-149" with random title words. The entity text built further down
// relies on this naming.
void add_pages(MemoryState& state, std::mt19937_64& rng, bool entities) {
  for (std::size_t p = 0; p < 3000; ++p) {
    const std::string name = "Person" + std::to_string(p) + " Family" + std::to_string(p);
    std::string slug = entities ? "people/person" + std::to_string(p) + "-family" + std::to_string(p)
                                : "topics/page-" + std::to_string(p);
    WikiPage page = WikiPage::make(slug, entities ? name : "Page " + words(rng, 2), words(rng, 10), 1);
    if (entities) {
      page.kind = EntityKind::kPerson;
      page.id = "ent_" + std::to_string(p);
    }
    for (int c = 0; c < 10; ++c) {
      WikiClaim claim;
      claim.id = "clm_" + std::to_string(p) + "_" + std::to_string(c);
      claim.text = words(rng, 14);
      page.claims.push_back(std::move(claim));
    }
    state.wiki.pages.insert_or_assign(std::move(slug), std::move(page));
  }
}

// The page scan of retrieval: every page's document, lower-cased, searched
// for each distinct query word.
std::size_t plain_page_scan(const MemoryState& state, const std::string& query) {
  // A set, so a word repeated in the query is searched for once. The promoter query joins 5,000
  // reflections of 16 words, 80,000 in all, yet comes down to at most the 21 words of kWords.
  std::set<std::string> terms;
  for (std::size_t i = 0, j; i < query.size(); i = j + 1) {
    j = query.find(' ', i);
    if (j == std::string::npos) j = query.size();
    // Drops the empty pieces that doubled spaces give, since an empty term would hold the count
    // below at one position for ever. Punctuation stays on the word, so "lake." and "lake" are two
    // terms.
    if (j > i) terms.insert(platform::text::to_lower(query.substr(i, j - i)));
  }
  std::size_t hits = 0;
  for (const auto& e : state.wiki.pages) {
    const std::string doc = platform::text::to_lower(memory_retrieval::bm25::page_document(e.second, 2));
    const std::string_view v = doc;
    // The view points into doc, which therefore has to live until all terms are counted.
    for (const auto& t : terms)
      for (std::size_t at = v.find(t); at != std::string_view::npos; at = v.find(t, at + t.size())) ++hits;
  }
  return hits;
}

void bench_promoter_read() {
  std::mt19937_64 rng(11);
  MemoryState state;
  add_pages(state, rng, false);
  for (std::size_t o = 0; o < 20000; ++o) {
    memory_domain::models::Observation obs;
    obs.id = "obs_" + std::to_string(o);
    obs.text = words(rng, 12);
    // Every third observation is the user's, 6,667 of the 20,000, so the speaker test in the
    // baseline goes both ways.
    obs.speaker = o % 3 == 0 ? memory_domain::models::Speaker::kUser : memory_domain::models::Speaker::kAssistant;
    state.observations.push_back(std::move(obs));
  }
  for (std::size_t r = 0; r < 5000; ++r) {
    memory_domain::models::Reflection ref;
    ref.id = "ref_" + std::to_string(r);
    ref.text = words(rng, 16);
    ref.confidence = 0.8;
    ref.promote = true;
    // The number stays below 20,000, the count of observations made above, so each id names one
    // that exists. One reflection may draw the same id twice.
    for (int k = 0; k < 3; ++k) ref.observation_ids.push_back("obs_" + std::to_string(rng() % 20000));
    state.reflections.push_back(std::move(ref));
  }
  const memory_domain::config::MemoryConfig config;
  const memory_pipeline::promoter::Promoter promoter(std::make_shared<memory_retrieval::bm25::Bm25Retriever>(), 4);

  const auto p = compare(
      3,
      [&] {
        const auto read = promoter.read_input(state, config, std::nullopt);
        g_sink = g_sink + read.decisions.size();
      },
      [&] {
        // The keys are views of ids held by state.observations, so that vector must not change
        // while the index is in use. It is built inside the timed call, so its cost is part of the
        // baseline. For a repeated id, try_emplace would keep the first observation.
        std::unordered_map<std::string_view, const memory_domain::models::Observation*> index;
        for (const auto& o : state.observations) index.try_emplace(o.id, &o);
        std::size_t found = 0;
        std::string query;
        for (const auto& r : state.reflections) {
          for (const auto& id : r.observation_ids)
            if (auto it = index.find(id);
                it != index.end() && it->second->speaker == memory_domain::models::Speaker::kUser)
              ++found;
          if (!query.empty()) query += ' ';
          // All reflection texts become one query, joined by spaces so that the last word of one
          // does not run into the first of the next.
          query += r.text;
        }
        g_sink = g_sink + found + plain_page_scan(state, query);
      });
  target("promoter_read", p, 2.0, "ms", 1e3);
}

void bench_entity_payload() {
  std::mt19937_64 rng(12);
  MemoryState state;
  add_pages(state, rng, true);
  // About 2,000 characters naming 20 entities.
  std::string text;
  for (int e = 0; e < 20; ++e) {
    // Spreads the 20 names over the pages: 0, 149, 298 and so on up to 19 * 149 = 2831, below the
    // 3,000 that exist.
    const std::size_t p = static_cast<std::size_t>(e) * 149;
    text += "Then Person" + std::to_string(p) + " Family" + std::to_string(p) + " said " + words(rng, 10) + ". ";
  }
  while (text.size() < 2000) text += words(rng, 1) + " ";
  const memory_domain::config::MemoryConfig config = memory_domain::config::MemoryConfig::entity_wiki();
  const memory_retrieval::bm25::Bm25Retriever retriever;
  const std::size_t top_k = 4;

  // The same 8 + top_k pages, rendered.
  std::vector<std::string> placed;
  // Takes slugs by their position in the page map. The highest position is 11 * 149 = 1639, so
  // top_k or the step can grow only while the product stays below 3,000.
  for (std::size_t i = 0; i < 8 + top_k; ++i) placed.push_back(state.wiki.pages.at(i * 149).first);
  const auto p = compare(
      3,
      [&] {
        const auto part = memory_pipeline::wiki_ops::entity_payload(state, config, text, top_k, retriever, false);
        g_sink = g_sink + part.payload.size();
      },
      [&] {
        std::size_t chars = plain_page_scan(state, text);
        // The result is dereferenced unchecked, which relies on the slugs having come from this
        // same wiki and on no page being removed since.
        for (const auto& slug : placed) chars += state.wiki.render_page(slug)->size();
        g_sink = g_sink + chars;
      });
  {
    // One more call, outside the timing, so that the printed line shows how much the timed calls
    // had to place. Both keys must be in the payload, as the results of find are used unchecked.
    const auto part = memory_pipeline::wiki_ops::entity_payload(state, config, text, top_k, retriever, false);
    std::printf("entity_payload: %zu mentions, %zu pages placed\n", part.payload.find("mentions")->array().size(),
                part.payload.find("relevant_pages")->array().size());
  }
  target("entity_payload", p, 2.0, "ms", 1e3);
}

}  // namespace

// Each benchmark seeds its own generator and builds its own state, so their order does not affect
// the data.
int main() {
  bench_promoter_read();
  bench_entity_payload();
  return 0;
}
