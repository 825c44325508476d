/*
 * Finds passages and wiki pages for a question by joining two rankings, one from full-text search
 * and one from vector similarity. Both searches add reciprocal ranks into one score map, which is
 * then sorted and turned into hits. Passages are scored directly; pages are scored through their
 * claims, which are grouped by page first. If one ranking can't be had, the other is used alone,
 * and store errors lead to fewer or no hits instead of an error.
 */
#include "sb_wiki/search.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <unordered_map>

#include <platform/log/span.hpp>
#include <sb_domain/text.hpp>
#include <sb_embed/embedder.hpp>
#include <sb_store/store.hpp>

namespace sb_wiki::search {
namespace {

// Length asked of each ranking, whatever k is. Two rankings of 40 give at most 80 different
// passages to choose from, and two of 60 at most 120 claims.
constexpr std::int64_t kPassageList = 40;
constexpr std::int64_t kClaimList = 60;
// About 0.0333, just above the 2/61 (0.0328) a claim gets for coming first in both rankings. A
// title named in the question thus outweighs one top claim, but not several good ones.
constexpr double kTitleBonus = 1.0 / 30.0;
// A page is scored by its three best claims, so a long page doesn't win by having many weak
// matches.
constexpr std::size_t kScoredClaims = 3;

// Adds each position's reciprocal rank: 1 / ((i + 60) + 1), in that order.
template <class Ids, class IdOf>
void fuse(std::map<std::string, double>& scores, const Ids& ids, IdOf id_of) {
  // An id that is first in one list and third in the other gets 1/61 + 1/63, about 0.032, and
  // passes one that is first in a single list with 1/61, about 0.016.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const double rank = (static_cast<double>(i) + 60.0) + 1.0;
    scores[std::string(id_of(ids[i]))] += 1.0 / rank;
  }
}

// A total order over doubles, so the sorts get a valid comparison whatever the values are, NaN
// included.
bool better(double a, double b) { return std::strong_order(a, b) == std::strong_ordering::greater; }

}  // namespace

std::vector<std::pair<std::string, double>> ordered(const std::map<std::string, double>& scores) {
  std::vector<std::pair<std::string, double>> out(scores.begin(), scores.end());
  // The map already holds ids in byte order, so a stable sort by score alone
  // breaks ties by id.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return better(a.second, b.second); });
  return out;
}

Searcher::Searcher(std::shared_ptr<sb_store::Store> store, std::shared_ptr<sb_embed::Embedder> embedder)
    : store_(std::move(store)), embedder_(std::move(embedder)) {}

// No vector is an ordinary outcome: with no embedder, a failed call or an empty result the callers
// go on with the full-text ranking.
std::optional<std::vector<float>> Searcher::query_vector(std::string_view question) const {
  if (!embedder_) return std::nullopt;
  const std::string texts[] = {std::string(question)};
  auto vectors = embedder_->embed(texts);
  if (!vectors || vectors->empty()) return std::nullopt;
  return std::move(vectors->front());
}

// Walks the fused ranking until k usable passages are found. Skipped ids, chunks that can't be
// read and sources that aren't ready don't count towards k; the next candidate takes their place,
// and the result is shorter if the candidates run out.
std::vector<Hit> Searcher::passages(std::string_view question, std::size_t k,
                                    const std::vector<std::string>& skip) const {
  auto span = platform::log::Span::open(platform::log::Level::kInfo, "sb_wiki::search", "search.passages", {"k"},
                                        {{"k", static_cast<std::uint64_t>(k)}});
  auto entered = span.enter();

  std::map<std::string, double> scores;
  if (const auto query = sb_domain::text::fts_query(question); !query.empty()) {
    if (auto listed = store_->chunk_fts(query, kPassageList)) {
      fuse(scores, *listed, [](const auto& entry) -> const std::string& { return entry.first; });
    }
  }
  // The stored vectors are checked first, so the question isn't embedded when there is nothing to
  // compare it with.
  if (auto set = store_->chunk_vectors(); set && *set && !(*set)->empty()) {
    if (auto vector = query_vector(question)) {
      fuse(scores, (*set)->top(*vector, kPassageList), [](const auto& entry) -> const std::string& { return entry.first; });
    }
  }

  std::vector<Hit> hits;
  std::unordered_map<std::string, std::optional<sb_domain::model::Source>> sources;
  for (const auto& [id, score] : ordered(scores)) {
    if (hits.size() >= k) break;
    if (std::find(skip.begin(), skip.end(), id) != skip.end()) continue;
    auto chunk = store_->chunk(id);
    if (!chunk || !*chunk) continue;
    auto cached = sources.find((*chunk)->source_id);
    if (cached == sources.end()) {
      auto loaded = store_->source((*chunk)->source_id);
      // A source that is missing or can't be read is remembered as nullopt too, so each source is
      // loaded at most once per search.
      cached = sources.emplace((*chunk)->source_id, loaded ? std::move(*loaded) : std::nullopt).first;
    }
    if (!cached->second || cached->second->status != "ready") continue;
    hits.push_back(Hit{std::move(**chunk), *cached->second, score});
  }
  return hits;
}

// Goes from claims to pages in steps: rank the claims, group them by page, score the groups with
// the page heads, then load the best k pages.
std::vector<PageHit> Searcher::pages(std::string_view question, std::size_t k,
                                     const std::optional<std::vector<std::string>>& kinds) const {
  auto span = platform::log::Span::open(platform::log::Level::kInfo, "sb_wiki::search", "search.wiki", {"k"},
                                        {{"k", static_cast<std::uint64_t>(k)}});
  auto entered = span.enter();

  std::map<std::string, double> scores;
  if (const auto query = sb_domain::text::fts_query(question); !query.empty()) {
    if (auto listed = store_->claim_fts(query, kClaimList)) {
      fuse(scores, *listed, [](const std::string& id) -> const std::string& { return id; });
    }
  }
  if (auto set = store_->claim_vectors(); set && *set && !(*set)->empty()) {
    if (auto vector = query_vector(question)) {
      fuse(scores, (*set)->top(*vector, kClaimList), [](const auto& entry) -> const std::string& { return entry.first; });
    }
  }
  const auto candidates = ordered(scores);
  if (candidates.empty()) return {};

  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const auto& candidate : candidates) ids.push_back(candidate.first);
  std::unordered_map<std::string, std::string> page_of;  // claim id -> page id
  // Claims without a page are passed over below; if this lookup fails, no groups form and the
  // result is empty.
  if (auto pairs = store_->claim_pages(ids)) {
    page_of.reserve(pairs->size());
    for (auto& [claim, page] : *pairs) page_of.emplace(std::move(claim), std::move(page));
  }

  // Groups in order of their best claim; each group's claims in fused order.
  struct Group {
    std::string page_id;
    std::vector<std::pair<std::string, double>> claims;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  for (const auto& [id, score] : candidates) {
    auto page = page_of.find(id);
    if (page == page_of.end()) continue;
    // groups.size() is the index a new group will have; for a known page emplace returns the index
    // stored before. Claims c1, c2, c3 on pages A, B, A give the groups A {c1, c3} and B {c2}.
    auto [at, inserted] = group_of.emplace(page->second, groups.size());
    if (inserted) groups.push_back(Group{page->second, {}});
    groups[at->second].claims.emplace_back(id, score);
  }

  // Rank by the pages' heads (kind and title), then read whole only the pages
  // kept: a whole page costs a count of its claims.
  std::vector<std::string> page_ids;
  page_ids.reserve(groups.size());
  for (const auto& group : groups) page_ids.push_back(group.page_id);
  std::unordered_map<std::string, sb_store::PageHead> head_of;
  if (auto heads = store_->page_heads(page_ids)) {
    head_of.reserve(heads->size());
    for (auto& head : *heads) {
      std::string id = head.id;
      head_of.emplace(std::move(id), std::move(head));
    }
  }

  struct Ranked {
    std::size_t group;
    double score;
  };
  const std::string question_key = sb_domain::text::norm(question);
  std::vector<Ranked> ranked;
  ranked.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    auto head = head_of.find(groups[g].page_id);
    if (head == head_of.end()) continue;
    if (kinds && std::find(kinds->begin(), kinds->end(), head->second.kind) == kinds->end()) continue;
    double score = 0;
    const auto& claims = groups[g].claims;
    for (std::size_t i = 0; i < claims.size() && i < kScoredClaims; ++i) score += claims[i].second;
    const std::string title_key = sb_domain::text::norm(head->second.title);
    // An empty key would be found in any question, so it is ruled out before the search.
    if (!title_key.empty() && question_key.find(title_key) != std::string::npos) score += kTitleBonus;
    ranked.push_back(Ranked{g, score});
  }
  // Pages with equal scores stay in group order, so the one with the better best claim comes
  // first.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return better(a.score, b.score); });

  // The first k in rank order, read whole; a page gone since its head was
  // read is dropped and the next one read in its place.
  std::vector<PageHit> hits;
  std::size_t next = 0;
  while (hits.size() < k && next < ranked.size()) {
    // Reads just as many pages as are still needed. With k = 5 and 8 ranked pages, ranks 0 to 4
    // are read; if one of them is gone, the next round reads rank 5 alone.
    const std::size_t end = std::min(ranked.size(), next + (k - hits.size()));
    std::vector<std::string> wanted;
    wanted.reserve(end - next);
    for (std::size_t r = next; r < end; ++r) wanted.push_back(groups[ranked[r].group].page_id);
    auto loaded = store_->pages_by_id(wanted);
    if (!loaded) break;
    std::unordered_map<std::string, sb_domain::model::Page> page_by_id;
    page_by_id.reserve(loaded->size());
    for (auto& page : *loaded) {
      std::string id = page.id;
      page_by_id.emplace(std::move(id), std::move(page));
    }
    for (std::size_t r = next; r < end; ++r) {
      Group& group = groups[ranked[r].group];
      auto found = page_by_id.find(group.page_id);
      if (found == page_by_id.end()) continue;
      PageHit hit;
      hit.score = ranked[r].score;
      hit.claims.reserve(group.claims.size());
      // Lists all the page's matching claims, not just the three that were scored. Moving the ids
      // out is fine because next only advances, so no group is visited twice.
      for (auto& claim : group.claims) hit.claims.push_back(std::move(claim.first));
      hit.page = std::move(found->second);
      hits.push_back(std::move(hit));
    }
    next = end;
  }
  return hits;
}

}  // namespace sb_wiki::search
