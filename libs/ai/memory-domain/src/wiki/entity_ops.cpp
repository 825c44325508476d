// Redirects, repointing and renaming, and the relation and alias helpers.
#include "memory_domain/wiki/entity_ops.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/text/utf8.hpp>

#include "memory_domain/wiki/entity.hpp"

namespace memory_domain::wiki {

using models::Relation;
using models::WikiPage;

namespace {

// Matches only slugs strictly below the folder. For folder "work", "work/acme" matches, while
// "work" itself and "workshop" do not, because the character right after the prefix must be a
// slash.
bool starts_with_folder(std::string_view slug, std::string_view folder) {
  return slug.size() > folder.size() && slug.compare(0, folder.size(), folder) == 0 && slug[folder.size()] == '/';
}

// The part pages that follow a rename of `from`, in map order: pages with a
// parent whose slug lies below `from`.
std::vector<std::string> moved_parts(const Wiki& wiki, std::string_view from) {
  // The keys are copied, since callers erase and add pages while they go through the list.
  std::vector<std::string> out;
  for (const auto& [key, page] : wiki.pages)
    if (page.part_of && starts_with_folder(key, from)) out.push_back(key);
  return out;
}

// Swaps the leading `from` for `to` and needs `part` to start with `from`: part "a/b/c" with "a/b"
// renamed to "x" gives "x/c".
std::string moved_slug(std::string_view part, std::string_view from, std::string_view to) {
  return std::string(to) + std::string(part.substr(from.size()));
}

}  // namespace

std::string Wiki::redirect(std::string_view slug) const {
  // Follows merge records from survivor to survivor. A slug that has a page ends the walk even if
  // a record exists for it, an unknown slug comes back unchanged, and the limit of 16 hops ends a
  // cycle of records.
  std::string current(slug);
  for (int hop = 0; hop < 16; ++hop) {
    const entity_ops::MergedEntity* record = merged.find(current);
    if (record == nullptr || pages.contains(current)) break;
    current = record->into;
  }
  return current;
}

std::vector<std::string> Wiki::repoint(std::string_view from, std::string_view to) {
  std::vector<std::string> changed;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    WikiPage& page = pages.value_at(i);
    bool replaced = false;
    for (std::string& link : page.links)
      if (link == from) {
        link = std::string(to);
        replaced = true;
      }
    for (Relation& r : page.relations)
      if (r.target == from) {
        r.target = std::string(to);
        replaced = true;
      }
    // Only pages that had a reference replaced are cleaned up and reported.
    if (!replaced) continue;
    const std::string& self = page.slug;
    // A page `to` that referred to `from` would now refer to itself, so such entries are dropped.
    std::erase(page.links, self);
    std::erase_if(page.relations, [&](const Relation& r) { return r.target == self; });
    // A page that referred to both slugs now holds the same entry twice. The first one stays in
    // its place.
    std::vector<std::string> links;
    for (std::string& link : page.links)
      if (std::find(links.begin(), links.end(), link) == links.end()) links.push_back(std::move(link));
    page.links = std::move(links);
    std::vector<Relation> relations;
    for (Relation& r : page.relations)
      if (std::find(relations.begin(), relations.end(), r) == relations.end()) relations.push_back(std::move(r));
    page.relations = std::move(relations);
    changed.push_back(page.slug);
  }
  // Earlier merges into `from` must follow as well, or redirect would end at a slug without a
  // page.
  for (std::size_t i = 0; i < merged.size(); ++i)
    if (merged.value_at(i).into == from) merged.value_at(i).into = std::string(to);
  return changed;
}

std::optional<std::string> Wiki::rename_conflict(std::string_view from, std::string_view to) const {
  if (!pages.contains(from)) return "page '" + std::string(from) + "' does not exist";
  if (to != from && pages.contains(to)) return "page '" + std::string(to) + "' already exists";
  // Replays the moves on the set of slugs: each part must land on a slug that
  // is free at the moment it moves, so no page is ever overwritten.
  std::set<std::string, std::less<>> taken;
  for (const auto& [key, page] : pages) taken.insert(key);
  // The iterator is valid because the first check has shown that `from` is a page.
  taken.erase(taken.find(from));
  taken.insert(std::string(to));
  for (const std::string& part : moved_parts(*this, from)) {
    // The part frees its own slug before its target is tested, and the order counts: renaming "a"
    // to "a/b" sends part "a/c" to "a/b/c", which is free only if a part at "a/b/c" has moved
    // before it.
    taken.erase(part);
    std::string target = moved_slug(part, from, to);
    if (taken.contains(target)) return "page '" + target + "' already exists";
    taken.insert(std::move(target));
  }
  return std::nullopt;
}

tl::expected<std::string, std::string> Wiki::rename_page(std::string_view from, std::string_view to) {
  // The check covers the page and its parts, so the moves below start only when each target is
  // free.
  if (auto conflict = rename_conflict(from, to)) return tl::unexpected(std::move(*conflict));
  const std::string old_slug(from);
  const std::string new_slug(to);
  // Listed before anything moves. After renaming "a" to "a/b" the moved pages lie below "a" again
  // and a later search would find them a second time.
  const std::vector<std::string> parts = moved_parts(*this, old_slug);
  WikiPage page = std::move(*pages.find(old_slug));
  pages.erase(old_slug);
  page.slug = new_slug;
  pages.append_new(new_slug, std::move(page));
  repoint(old_slug, new_slug);
  for (const std::string& part : parts) {
    WikiPage* found = pages.find(part);
    if (found == nullptr) continue;
    WikiPage moved = std::move(*found);
    pages.erase(part);
    moved.slug = moved_slug(part, old_slug, new_slug);
    // repoint changes links, relations and merge records but not part_of, so a parent that moves
    // along is rewritten here.
    if (moved.part_of && moved.part_of->compare(0, old_slug.size(), old_slug) == 0)
      moved.part_of = new_slug + moved.part_of->substr(old_slug.size());
    // Copied first, because the page that owns the slug is moved away in the next call.
    const std::string slug = moved.slug;
    pages.append_new(slug, std::move(moved));
    repoint(part, slug);
  }
  return new_slug;
}

}  // namespace memory_domain::wiki

namespace memory_domain::wiki::entity_ops {

// Adding and removing both take the name from here, so a relation is stored and looked up under
// the same spelling. A missing relation and one that normalizes to nothing are rejected alike.
tl::expected<std::string, std::string> relation_name(const models::WikiOp& op) {
  std::string key = op.relation ? entity::normalize(*op.relation) : std::string();
  if (key.empty()) return tl::unexpected(std::string("needs a relation, e.g. \"works_at\""));
  std::replace(key.begin(), key.end(), ' ', '_');
  return key;
}

// Names are compared in normalized form but returned as written, only trimmed. The title counts as
// known, and each accepted name joins the known ones, so a name given twice in `candidates` is
// returned once.
std::vector<std::string> new_aliases(const models::WikiPage& page, const std::vector<std::string>& candidates) {
  std::vector<std::string> known;
  for (const std::string& alias : page.aliases) known.push_back(entity::normalize(alias));
  known.push_back(entity::normalize(page.title));
  std::vector<std::string> out;
  for (const std::string& candidate : candidates) {
    const std::string_view trimmed = platform::text::trim(candidate);
    if (trimmed.empty()) continue;
    std::string key = entity::normalize(trimmed);
    if (key.empty() || std::find(known.begin(), known.end(), key) != known.end()) continue;
    known.push_back(std::move(key));
    out.emplace_back(trimmed);
  }
  return out;
}

}  // namespace memory_domain::wiki::entity_ops
