// Applying extract answers, and the placement pass.

#include <algorithm>
#include <cctype>

#include <platform/text/utf8.hpp>
#include <sb_domain/text.hpp>
#include <sb_store/store.hpp>

#include "build_internal.hpp"
#include "sb_wiki/build.hpp"
#include "sb_wiki/prompts.hpp"

namespace sb_wiki::build {

namespace json = platform::json;
namespace model = sb_domain::model;
using detail::array_member;

namespace {

// The passage ids that a "cites" array names: 1-based numbers of the window,
// each once, in order of first citation.
std::vector<std::string> cited_ids(const json::Value& element, const Window& window) {
  // Passages are numbered across the parts in window order, the same walk by which extract_text
  // prints "[1]", "[2]" and so on. The two orders must stay equal, or citations would point at the
  // wrong passages. The pointers refer into `window`, which outlives this call.
  std::vector<const model::Chunk*> numbered;
  for (const auto& part : window.parts) {
    for (const auto& chunk : part.chunks) numbered.push_back(&chunk);
  }
  std::vector<std::string> out;
  for (const auto& cite : array_member(element, "cites")) {
    auto n = cite.as_u64();
    // With three passages, the cites 2, 0, 5, 2 give just the id of passage 2: 0 and 5 are out of
    // range and the second 2 is a duplicate. Testing for 0 also keeps `*n - 1` from wrapping
    // round.
    if (!n || *n < 1 || *n > numbered.size()) continue;
    const auto& id = numbered[*n - 1]->id;
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Lets a label answered as "s2" match the "S2" that was sent. The cast to unsigned char matters
// because std::toupper is undefined for negative values, which bytes of non-ASCII text can be
// where char is signed.
std::string upper_ascii(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// Works in two passes: first it makes sure that the pages of the answer's facts and methods exist,
// then it places them where needed and adds their claims. `labels` must be those that extract_text
// filled for this same window. `state` carries summaries, started methods and titles on to the
// later windows of the source. The build calls this with write_lock_ held.
BuildResult<> Builder::apply(const json::Value& answer, const Window& window, const Labels& labels, BuildState& state,
                             const model::Source& source, const platform::async::CancellationToken& token) {
  for (const auto& element : array_member(answer, "sections")) {
    const auto label = upper_ascii(s(element, "key"));
    const auto summary = s(element, "summary");
    const auto found = std::find_if(labels.begin(), labels.end(), [&](const auto& entry) { return entry.first == label; });
    // Labels that were not sent with this window are ignored. Summaries are appended, not
    // replaced, because a section cut over several windows gets one from each answer that covers
    // it.
    if (found != labels.end() && !summary.empty()) state.section_summaries[found->second].push_back(summary);
  }

  std::vector<std::pair<std::string, std::vector<model::NewClaim>>> groups;
  for (const auto& element : array_member(answer, "facts")) {
    auto topic = s(element, "topic");
    auto text = s(element, "text");
    auto cites = cited_ids(element, window);
    // A fact needs a topic, a text and at least one valid citation, so no claim without a source
    // passage reaches the store.
    if (topic.empty() || text.empty() || cites.empty()) continue;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == topic; });
    // Facts on the same topic share one group, so ensure_page runs once per topic. The vector
    // keeps topics in the order in which the answer first names them.
    if (group == groups.end()) group = groups.insert(groups.end(), {topic, {}});
    group->second.push_back({"fact", std::move(text), std::move(cites), ""});
  }

  std::vector<std::pair<model::Page, std::vector<model::NewClaim>>> entries;
  for (auto& [topic, claims] : groups) {
    auto page = store_->ensure_page("topic", topic, std::nullopt);
    if (!page) return tl::unexpected(BuildError::store(page.error()));
    entries.emplace_back(std::move(*page), std::move(claims));
  }

  for (const auto& element : array_member(answer, "methods")) {
    const auto title = s(element, "title");
    const auto& steps = array_member(element, "steps");
    std::optional<std::string> last_step;
    // Taken from the answer's list before citations are checked, and cut to 160 characters because
    // it is repeated in the requests for later windows.
    if (!steps.empty()) last_step = std::string(platform::text::first_chars(s(steps.back(), "text"), 160));
    std::vector<model::NewClaim> claims;
    // Steps go in before notes. The pointers stay valid because array_member returns a reference
    // either into `answer` or to a static empty array.
    for (const auto& [kind, list] : {std::pair{"step", &steps}, std::pair{"note", &array_member(element, "notes")}}) {
      for (const auto& item : *list) {
        auto text = s(item, "text");
        auto cites = cited_ids(item, window);
        if (text.empty() || cites.empty()) continue;
        claims.push_back({kind, std::move(text), std::move(cites), ""});
      }
    }
    // A method whose steps and notes were all dropped gets no page, and it is not recorded as
    // started either.
    if (title.empty() || claims.empty()) continue;
    auto page = store_->ensure_page("method", title, std::nullopt);
    if (!page) return tl::unexpected(BuildError::store(page.error()));
    entries.emplace_back(std::move(*page), std::move(claims));
    // extract_text shows these entries to later windows, so that the model can carry on a method
    // under its title. A title that comes up again has its step overwritten, which keeps one entry
    // per title holding the newest step.
    if (last_step) {
      auto started = std::find_if(state.started_methods.begin(), state.started_methods.end(),
                                  [&](const auto& entry) { return entry.first == title; });
      if (started != state.started_methods.end()) {
        started->second = *last_step;
      } else {
        state.started_methods.emplace_back(title, *last_step);
      }
    }
  }

  std::vector<std::pair<std::string, std::string>> placements;
  for (const auto& element : array_member(answer, "placements")) {
    // The title is normalised here and again at the lookup below, so both sides compare in the
    // same form.
    placements.emplace_back(sb_domain::text::norm(s(element, "page")), s(element, "area"));
  }

  for (auto& [entry_page, claims] : entries) {
    if (token.is_cancelled()) return tl::unexpected(BuildError::cancelled());
    // The page is read again because its parent may have changed since it was ensured:
    // place_unplaced works under a different lock. If the page is no longer found, the earlier
    // copy is used and no placement is tried.
    auto fresh = store_->page(entry_page.id);
    if (!fresh) return tl::unexpected(BuildError::store(fresh.error()));
    model::Page page = *fresh ? std::move(**fresh) : entry_page;
    // A page that already has a parent stays where it is, whatever the answer proposes. One left
    // without a placement here can still be picked up by place_unplaced.
    if (*fresh && !page.parent) {
      const auto key = sb_domain::text::norm(page.title);
      const auto placement = std::find_if(placements.begin(), placements.end(), [&](const auto& p) {
        return p.first == key && !p.second.empty();
      });
      if (placement != placements.end()) {
        if (auto placed = store_->place(page.id, placement->second); !placed) {
          return tl::unexpected(BuildError::store(placed.error()));
        }
      }
    }
    // titles_for offers these titles to later windows even when its search leaves their pages out.
    if (std::find(state.made_titles.begin(), state.made_titles.end(), page.title) == state.made_titles.end()) {
      state.made_titles.push_back(page.title);
    }
    std::vector<std::string> texts;
    texts.reserve(claims.size());
    // The page title is put before the claim for the embedding alone, giving the vector its
    // subject; the claim itself keeps its bare text. When embed gives nothing, the claims are
    // still handed to the store, without vectors.
    for (const auto& claim : claims) texts.push_back(page.title + ": " + claim.text);
    auto added = store_->add_claims(page, claims, source.id, embed(texts));
    if (!added) return tl::unexpected(BuildError::store(added.error()));
  }
  return {};
}

// The lock is held for the whole pass, model calls included, and is taken before the list is read.
// A second pass therefore waits and then sees the list as the first one left it.
BuildResult<> Builder::place_unplaced(Usage& usage, const platform::async::CancellationToken& token) {
  auto guard = placing_lock_.lock(token);
  if (!guard) return tl::unexpected(BuildError::cancelled());
  auto pages = store_->unplaced();
  if (!pages) return tl::unexpected(BuildError::store(pages.error()));
  for (std::size_t start = 0; start < pages->size(); start += kPlaceBatch) {
    const std::size_t end = std::min(pages->size(), start + kPlaceBatch);
    std::string user = "MAP (areas that exist, as Domain > Area):";
    // The map is read anew for each batch, so areas that came into being through an earlier batch
    // can be reused by the next.
    for (const auto& line : map_lines()) user += "\n" + line;
    user += "\n\nPAGES TO PLACE:";
    for (std::size_t i = start; i < end; ++i) {
      const auto& page = (*pages)[i];
      user += "\n- " + page.id + ": " + page.title + " (" + page.kind + ")";
      if (!page.summary.empty()) user += " \u2014 " + page.summary;
    }
    auto answer = call("wiki.place", prompts::kPlace, user, prompts::kPlacementsSchema, usage, token);
    if (!answer) return tl::unexpected(std::move(answer.error()));
    for (const auto& element : array_member(*answer, "placements")) {
      const auto id = s(element, "page");
      const auto area = s(element, "area");
      // Ids that were not offered in this batch are ignored, such as one the model made up. Pages
      // that the answer passes over are simply not placed in this pass.
      const bool in_batch = std::any_of(pages->begin() + static_cast<std::ptrdiff_t>(start),
                                        pages->begin() + static_cast<std::ptrdiff_t>(end),
                                        [&](const model::Page& page) { return page.id == id; });
      if (!in_batch || area.empty()) continue;
      if (token.is_cancelled()) return tl::unexpected(BuildError::cancelled());
      if (auto placed = store_->place(id, area); !placed) return tl::unexpected(BuildError::store(placed.error()));
    }
  }
  return {};
}

// Placement comes first, and if it fails the summaries are not refreshed.
BuildResult<> Builder::tidy(Usage& usage, const platform::async::CancellationToken& token) {
  if (auto placed = place_unplaced(usage, token); !placed) return placed;
  return refresh_summaries(usage, token);
}

}  // namespace sb_wiki::build
