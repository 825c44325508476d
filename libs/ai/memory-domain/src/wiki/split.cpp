// Splitting oversized pages into part pages.
#include "memory_domain/wiki/split.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/text/utf8.hpp>

#include "memory_domain/text.hpp"
#include "memory_domain/wiki/entity.hpp"

namespace memory_domain::wiki {

using models::ClaimStatus;
using models::WikiClaim;
using models::WikiPage;

namespace split {

const json::Record<PartPlan>& describe(json::Tag<PartPlan>) {
  using R = PartPlan;
  static const json::Record<R> r{"PartPlan",
                                 {
                                     json::field("name", &R::name),
                                     json::field("summary", &R::summary, json::null_when_absent),
                                     json::field("claim_ids", &R::claim_ids),
                                     json::field("sensitive", &R::sensitive, json::defaulted),
                                 }};
  return r;
}

}  // namespace split

namespace {

constexpr std::uint64_t kMaxDepth = 5;
constexpr std::size_t kMinSectionClaims = 3;
constexpr std::size_t kSummaryClip = 140;
constexpr std::string_view kSensitiveWords[] = {"family",  "children",     "kids",     "health", "medical",
                                                "legal",   "school",       "relationship", "finances", "money"};

// 100 × size ≥ 125 × recorded, without wrapping either side.
bool grown_enough(std::uint64_t size, std::uint64_t recorded) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (size > kMax / 100) return true;
  const std::uint64_t needed = recorded > kMax / 125 ? kMax : recorded * 125;
  return size * 100 >= needed;
}

bool sensitive_name(std::string_view name) {
  const std::string key = entity::normalize(name);
  std::size_t start = 0;
  while (start <= key.size()) {
    std::size_t end = key.find(' ', start);
    if (end == std::string::npos) end = key.size();
    const std::string_view word = std::string_view(key).substr(start, end - start);
    if (std::find(std::begin(kSensitiveWords), std::end(kSensitiveWords), word) != std::end(kSensitiveWords))
      return true;
    start = end + 1;
  }
  return false;
}

void bump(WikiPage& page, std::uint64_t turn) {
  page.updated_turn = turn;
  if (page.version != std::numeric_limits<std::uint64_t>::max()) ++page.version;
}

}  // namespace

std::uint64_t Wiki::part_depth(std::string_view slug) const {
  std::uint64_t depth = 0;
  std::string_view current = slug;
  while (depth < kMaxDepth) {
    const WikiPage* page = this->page(current);
    if (page == nullptr || !page->part_of) break;
    ++depth;
    current = *page->part_of;
  }
  return depth;
}

std::vector<std::string> Wiki::oversized() const {
  std::vector<std::pair<std::uint64_t, const std::string*>> kept;
  for (const auto& [key, page] : pages) {
    if (!page.part_of && !entity::kind_of(page)) continue;
    if (part_depth(key) > 1) continue;
    const std::uint64_t size = page_chars(key);
    if (size <= split::kSizeThreshold) continue;
    if (const std::uint64_t* recorded = split_attempts.find(key); recorded && !grown_enough(size, *recorded)) continue;
    kept.emplace_back(size, &key);
  }
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : *a.second < *b.second;
  });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& [size, slug] : kept) out.push_back(*slug);
  return out;
}

std::optional<std::vector<split::PartPlan>> Wiki::section_plan(std::string_view slug) const {
  const WikiPage* page = this->page(slug);
  if (page == nullptr) return std::nullopt;
  struct Group {
    std::string name;
    std::string key;
    std::vector<std::string> ids;
    std::size_t active = 0;
  };
  std::vector<Group> groups;
  std::size_t active_on_page = 0;
  for (const WikiClaim& c : page->claims) {
    const bool active = c.status == ClaimStatus::kActive;
    if (active) ++active_on_page;
    if (!c.section) continue;
    const std::string_view section = platform::text::trim(*c.section);
    if (section.empty()) continue;
    std::string key = entity::normalize(section);
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.key == key; });
    if (it == groups.end()) {
      groups.push_back(Group{std::string(section), std::move(key), {}, 0});
      it = groups.end() - 1;
    }
    it->ids.push_back(c.id);
    if (active) ++it->active;
  }
  std::erase_if(groups, [](const Group& g) { return g.active < kMinSectionClaims; });
  std::size_t planned = 0;
  for (const Group& g : groups) planned += g.active;
  if (groups.empty() || 3 * planned < active_on_page) return std::nullopt;
  std::vector<split::PartPlan> plans;
  for (Group& g : groups) plans.push_back(split::PartPlan{std::move(g.name), std::nullopt, std::move(g.ids), false});
  return plans;
}

tl::expected<std::vector<std::string>, std::string> Wiki::split_page(std::string_view slug_view,
                                                                     const std::vector<split::PartPlan>& plans,
                                                                     std::uint64_t turn) {
  const std::string slug(slug_view);
  const WikiPage* parent = page(slug);
  if (parent == nullptr) return tl::unexpected("page '" + slug + "' does not exist");
  if (part_depth(slug) >= 2) return tl::unexpected("'" + slug + "' is already 2 levels deep");
  std::vector<const split::PartPlan*> usable;
  for (const split::PartPlan& plan : plans)
    if (!plan.claim_ids.empty() && !entity::kebab(plan.name).empty()) usable.push_back(&plan);
  if (usable.empty()) return tl::unexpected(std::string("a split needs at least one named part with claims"));
  for (const split::PartPlan* plan : usable)
    for (const std::string& id : plan->claim_ids)
      if (parent->claim(id) == nullptr) return tl::unexpected("claim '" + id + "' not on page '" + slug + "'");

  const std::string parent_title = parent->title;
  const bool parent_sensitive = parent->sensitive;
  std::vector<std::string> placed;
  for (const split::PartPlan* plan : usable) {
    std::string path = slug + "/" + entity::kebab(plan->name);
    if (!ops::is_valid_slug(path))
      return tl::unexpected("no valid path for part '" + plan->name + "' of '" + slug + "'");
    if (const WikiPage* there = page(path); there != nullptr && there->part_of != slug) {
      std::string free;
      for (int n = 2; n <= 99 && free.empty(); ++n)
        if (std::string candidate = path + "-" + std::to_string(n); !pages.contains(candidate)) free = candidate;
      if (free.empty()) return tl::unexpected(std::string("no free path"));
      path = std::move(free);
    }
    std::vector<WikiClaim> moved;
    std::vector<WikiClaim>& claims = pages.find(slug)->claims;
    std::vector<WikiClaim> kept;
    for (WikiClaim& c : claims) {
      if (std::find(plan->claim_ids.begin(), plan->claim_ids.end(), c.id) != plan->claim_ids.end()) {
        c.section.reset();
        moved.push_back(std::move(c));
      } else {
        kept.push_back(std::move(c));
      }
    }
    claims = std::move(kept);
    if (!pages.contains(path)) {
      const std::string name(platform::text::trim(plan->name));
      std::string summary;
      if (plan->summary && !platform::text::is_blank(*plan->summary)) {
        summary = *plan->summary;
      } else {
        const auto first = std::find_if(moved.begin(), moved.end(),
                                        [](const WikiClaim& c) { return c.status == ClaimStatus::kActive; });
        summary = name + " of " + parent_title + ": " +
                  (first == moved.end() ? std::string() : text::clip(first->text, kSummaryClip));
      }
      WikiPage part = WikiPage::make(path, name, std::move(summary), turn);
      part.part_of = slug;
      part.sensitive = parent_sensitive || plan->sensitive || sensitive_name(plan->name);
      pages.append_new(path, std::move(part));
    }
    WikiPage& part = *pages.find(path);
    for (WikiClaim& c : moved) part.claims.push_back(std::move(c));
    bump(part, turn);
    placed.push_back(path);
  }
  bump(*pages.find(slug), turn);
  if (const std::uint64_t size = page_chars(slug); size > split::kSizeThreshold) split_attempts.insert_or_assign(slug, size);
  else split_attempts.erase(slug);
  std::vector<std::string> refreshed = placed;
  refreshed.push_back(slug);
  refresh_folder_summaries(refreshed);
  return placed;
}

void Wiki::note_split_attempt(std::string_view slug) {
  split_attempts.insert_or_assign(std::string(slug), page_chars(slug));
}

std::optional<std::string> Wiki::part_for_section(std::string_view parent, std::string_view section) const {
  const std::string key = entity::normalize(section);
  if (key.empty()) return std::nullopt;
  const std::string kebab = entity::kebab(section);
  for (const WikiPage* part : parts(parent)) {
    const std::size_t slash = part->slug.rfind('/');
    const std::string_view last = std::string_view(part->slug).substr(slash == std::string::npos ? 0 : slash + 1);
    if (entity::normalize(part->title) == key || last == kebab) return part->slug;
  }
  return std::nullopt;
}

}  // namespace memory_domain::wiki
