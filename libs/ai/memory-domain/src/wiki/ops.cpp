// Applying wiki operations: the common frame (redirect, routing, page check,
// bookkeeping) and every operation's own checks and changes. Each operation
// decides all its rejections before it changes anything.
#include "memory_domain/wiki/ops.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <platform/text/utf8.hpp>

#include "memory_domain/ids.hpp"
#include "memory_domain/wiki/entity.hpp"
#include "memory_domain/wiki/entity_ops.hpp"

namespace memory_domain::wiki::ops {

using models::ClaimStatus;
using models::EntityKind;
using models::Relation;
using models::WikiClaim;
using models::WikiOp;
using models::WikiOpType;
using models::WikiPage;

using Result = tl::expected<std::string, std::string>;

// A missing member and an empty one get the same rejection. The text is not trimmed, so one of
// only spaces passes.
tl::expected<std::string, std::string> required(const std::optional<std::string>& member,
                                                std::string_view rejection) {
  if (member && !member->empty()) return *member;
  return tl::unexpected(std::string(rejection));
}

// Turns the null result for an unknown slug into an error text that can be returned as it is.
tl::expected<WikiPage*, std::string> page_mut(Wiki& wiki, std::string_view slug) {
  if (WikiPage* page = wiki.page(slug)) return page;
  return tl::unexpected("page '" + std::string(slug) + "' does not exist");
}

tl::expected<std::size_t, std::string> active_claim_index(const WikiPage& page, const WikiOp& op) {
  // A missing id is looked up as the empty string and shown as "None" in the message.
  const std::string_view id = op.claim_id ? std::string_view(*op.claim_id) : std::string_view();
  const std::string shown = op.claim_id ? *op.claim_id : std::string("None");
  for (std::size_t i = 0; i < page.claims.size(); ++i) {
    if (page.claims[i].id != id) continue;
    // Only the first claim with the id is looked at. If it is not active, the error gives its
    // status, so the caller can tell a finished claim from an unknown one. The index, unlike a
    // reference, stays usable when claims are appended.
    if (page.claims[i].status == ClaimStatus::kActive) return i;
    return tl::unexpected("claim '" + shown + "' is " + std::string(models::to_string(page.claims[i].status)));
  }
  return tl::unexpected("claim '" + shown + "' not on page '" + op.page_slug + "'");
}

namespace {

// The form in which add_claim compares texts. It is never stored.
std::string lowered_trim(std::string_view text) { return platform::text::to_lower(platform::text::trim(text)); }

WikiClaim new_claim(const std::string& text, const std::vector<std::string>& reflection_ids, std::uint64_t turn) {
  WikiClaim c;
  c.id = ids::new_id("clm");
  c.text = text;
  c.source_reflection_ids = reflection_ids;
  c.created_turn = turn;
  c.updated_turn = turn;
  return c;
}

// The operations on pages and claims.

Result create_page(Wiki& w, const WikiOp& op, std::uint64_t turn) {
  // All checks come before the page is added, so a rejected operation leaves the wiki as it was.
  if (!is_valid_slug(op.page_slug))
    return tl::unexpected("invalid slug '" + op.page_slug + "' (kebab-case, optional folders: 'folder/page-name')");
  if (w.pages.contains(op.page_slug)) return tl::unexpected("page '" + op.page_slug + "' already exists");
  auto title = required(op.title, "create_page needs a title");
  if (!title) return title;
  w.pages.append_new(op.page_slug, WikiPage::make(op.page_slug, std::move(*title), op.summary.value_or(""), turn));
  return op.page_slug;
}

Result set_summary(WikiPage& page, const WikiOp& op) {
  auto summary = required(op.summary, "set_summary needs a summary");
  if (!summary) return summary;
  page.summary = std::move(*summary);
  // The title is optional here, and an empty one keeps the present title.
  if (op.title && !op.title->empty()) page.title = *op.title;
  return op.page_slug;
}

Result add_claim(WikiPage& page, const WikiOp& op, std::uint64_t turn) {
  auto text = required(op.text, "add_claim needs text");
  if (!text) return text;
  // "Likes tea" and " likes TEA " count as the same claim. Only active claims are compared, so a
  // text that was superseded or deleted can be added again.
  const std::string key = lowered_trim(*text);
  for (const WikiClaim& c : page.claims)
    if (c.status == ClaimStatus::kActive && lowered_trim(c.text) == key)
      return tl::unexpected(std::string("identical active claim already exists"));
  WikiClaim claim = new_claim(*text, op.reflection_ids, turn);
  if (op.section) {
    // A section of only white space is treated as none, and the claim stays without one.
    if (const std::string_view section = platform::text::trim(*op.section); !section.empty())
      claim.section = std::string(section);
  }
  page.claims.push_back(std::move(claim));
  return op.page_slug;
}

Result update_claim(WikiPage& page, const WikiOp& op, std::uint64_t turn) {
  auto text = required(op.text, "update_claim needs text");
  if (!text) return text;
  const auto index = active_claim_index(page, op);
  if (!index) return tl::unexpected(index.error());
  WikiClaim& c = page.claims[*index];
  // The old text goes to the history before it is overwritten. The claim keeps its id, unlike in
  // supersede_claim, where the new text becomes a claim of its own.
  c.history.push_back(std::move(c.text));
  c.text = std::move(*text);
  c.updated_turn = turn;
  // New sources are added to the old ones, each id once.
  for (const std::string& id : op.reflection_ids)
    if (std::find(c.source_reflection_ids.begin(), c.source_reflection_ids.end(), id) == c.source_reflection_ids.end())
      c.source_reflection_ids.push_back(id);
  return op.page_slug;
}

Result supersede_claim(WikiPage& page, const WikiOp& op, std::uint64_t turn) {
  auto text = required(op.text, "supersede_claim needs the new text");
  if (!text) return text;
  const auto index = active_claim_index(page, op);
  if (!index) return tl::unexpected(index.error());
  WikiClaim replacement = new_claim(*text, op.reflection_ids, turn);
  // The reference must not be used after the push_back below, which may move the claims in memory.
  // The id of the replacement is likewise read before the replacement is moved away.
  WikiClaim& old = page.claims[*index];
  old.status = ClaimStatus::kSuperseded;
  old.superseded_by = replacement.id;
  old.updated_turn = turn;
  page.claims.push_back(std::move(replacement));
  return op.page_slug;
}

Result delete_claim(WikiPage& page, const WikiOp& op, std::uint64_t turn) {
  const auto index = active_claim_index(page, op);
  if (!index) return tl::unexpected(index.error());
  WikiClaim& c = page.claims[*index];
  // The claim keeps its place and id, but its text is replaced and its history emptied, since the
  // history would still hold earlier wordings.
  c.status = ClaimStatus::kDeleted;
  c.text = "[redacted at user request]";
  c.history.clear();
  c.updated_turn = turn;
  return op.page_slug;
}

Result link_pages(Wiki& w, WikiPage& page, const WikiOp& op) {
  // A missing target becomes the empty slug and fails the lookup below. The link goes one way:
  // only this page records it.
  const std::string target = op.target_slug.value_or("");
  if (!w.pages.contains(target)) return tl::unexpected("link target '" + target + "' does not exist");
  if (target == op.page_slug) return tl::unexpected(std::string("cannot link a page to itself"));
  if (std::find(page.links.begin(), page.links.end(), target) != page.links.end())
    return tl::unexpected(std::string("link already exists"));
  page.links.push_back(target);
  return op.page_slug;
}

Result move_page(Wiki& w, const WikiOp& op) {
  const std::string target = op.target_slug.value_or("");
  if (!is_valid_slug(target)) return tl::unexpected("invalid target slug '" + target + "'");
  if (w.pages.contains(target)) return tl::unexpected("page '" + target + "' already exists");
  // Part pages, links and relations follow inside rename_page, which can still refuse if a part
  // would land on an existing page. The new slug is returned, so apply stamps the page at its new
  // place.
  return w.rename_page(op.page_slug, target);
}

Result move_claims(Wiki& w, const WikiOp& op) {
  // A target that was merged away stands for its survivor.
  const std::string target = w.redirect(op.target_slug.value_or(""));
  if (!w.pages.contains(target)) return tl::unexpected("target '" + target + "' does not exist");
  if (target == op.page_slug) return tl::unexpected(std::string("source and target are the same page"));
  if (op.claim_ids.empty()) return tl::unexpected(std::string("move_claims needs claim_ids"));
  WikiPage& source = *w.page(op.page_slug);
  // Every id is checked before the first claim moves, so one wrong id leaves both pages untouched.
  for (const std::string& id : op.claim_ids)
    if (source.claim(id) == nullptr) return tl::unexpected("claim '" + id + "' not on page '" + op.page_slug + "'");
  // As a set, an id given twice moves its claim once. The views refer to the operation, which
  // outlives this call.
  const std::set<std::string_view> wanted(op.claim_ids.begin(), op.claim_ids.end());
  std::vector<WikiClaim> kept, moved;
  // Claims keep the order they had on the source page, whatever the order of the ids.
  for (WikiClaim& c : source.claims) (wanted.contains(c.id) ? moved : kept).push_back(std::move(c));
  source.claims = std::move(kept);
  WikiPage& to = *w.page(target);
  for (WikiClaim& c : moved) to.claims.push_back(std::move(c));
  // The receiving page is reported, so that is the one apply stamps with the turn and a new
  // version.
  return target;
}

// The entity, alias, relation and mention operations.

Result create_entity(Wiki& w, const WikiOp& op, std::uint64_t turn) {
  if (!op.kind) return tl::unexpected(std::string("create_entity needs a kind"));
  if (!op.title || op.title->empty()) return tl::unexpected(std::string("create_entity needs the name (title)"));
  // A title of only spaces passes the check above and becomes empty here, which leaves the
  // decision to derive_slug.
  const std::string name(platform::text::trim(*op.title));
  const auto slug = entity::derive_slug(*op.kind, name, op.qualifier);
  if (!slug) return tl::unexpected("no path can be made from the name '" + name + "'");
  if (!is_valid_slug(*slug)) return tl::unexpected("no valid path from '" + name + "' (" + *slug + ")");
  if (const WikiPage* existing = w.page(*slug))
    return tl::unexpected("entity '" + existing->title + "' already exists at " + *slug +
                          ": add to it, or give a qualifier if this is someone else");
  WikiPage page = WikiPage::make(*slug, name, op.summary.value_or(""), turn);
  page.id = ids::new_id("ent");
  page.kind = op.kind;
  // Needs the title to be set already, so that an alias equal to the name is dropped.
  page.aliases = entity_ops::new_aliases(page, op.aliases);
  if (op.disambiguation && !platform::text::is_blank(*op.disambiguation)) page.disambiguation = op.disambiguation;
  // A page of the kMe kind is never marked sensitive, whatever the operation says. set_entity
  // keeps the same rule.
  page.sensitive = op.sensitive.value_or(false) && *op.kind != EntityKind::kMe;
  w.pages.append_new(*slug, std::move(page));
  return *slug;
}

Result set_entity(Wiki& w, const WikiOp& op) {
  WikiPage& page = *w.page(op.page_slug);
  // A kind in the operation wins over the one the page has.
  const auto kind = op.kind ? op.kind : entity::kind_of(page);
  if (!kind) return tl::unexpected(std::string("set_entity needs a kind for a page without one"));
  std::string name = op.title ? std::string(platform::text::trim(*op.title)) : std::string();
  if (name.empty()) name = page.title;
  const bool same_name = entity::normalize(name) == entity::normalize(page.title);
  std::optional<std::string> new_slug;
  // A new path is worked out only when the name, the qualifier or the kind calls for it. An
  // operation that just sets the disambiguation therefore leaves the page where it is, even if its
  // path was chosen by hand through move_page.
  if (!(same_name && !op.qualifier && (!op.kind || entity::kind_of(page) == op.kind))) {
    auto candidate = entity::derive_slug(*kind, name, op.qualifier);
    // A candidate that is missing, invalid or equal to the present slug is no error: the other
    // changes go ahead without a rename.
    if (candidate && is_valid_slug(*candidate) && *candidate != op.page_slug) new_slug = std::move(candidate);
  }
  if (new_slug) {
    if (w.pages.contains(*new_slug))
      return tl::unexpected("'" + *new_slug + "' already exists: merge_entities instead, or give a qualifier");
    // Asked before any field changes, because a refusal by rename_page at the end would leave the
    // page half updated.
    if (auto conflict = w.rename_conflict(op.page_slug, *new_slug)) return tl::unexpected(std::move(*conflict));
  }
  page.kind = kind;
  // The new title must be in place before new_aliases runs: that function treats the current title
  // as known and would otherwise drop the old name instead of returning it as an alias.
  std::string old_title = std::exchange(page.title, std::move(name));
  if (!same_name)
    for (std::string& alias : entity_ops::new_aliases(page, {std::move(old_title)})) page.aliases.push_back(std::move(alias));
  // An absent value leaves the disambiguation alone, while a blank one removes it.
  if (op.disambiguation) {
    const std::string_view trimmed = platform::text::trim(*op.disambiguation);
    if (trimmed.empty()) page.disambiguation.reset();
    else page.disambiguation = std::string(trimmed);
  }
  if (op.sensitive) page.sensitive = *op.sensitive && *kind != EntityKind::kMe;
  // A page that had no id, such as one made by create_page and now given a kind, gets one here. An
  // existing id never changes.
  if (page.id.empty()) page.id = ids::new_id("ent");
  // Comes last, because the rename moves the page to another slot and `page` must not be used
  // afterwards.
  if (new_slug) return w.rename_page(op.page_slug, *new_slug);
  return op.page_slug;
}

Result add_alias(WikiPage& page, const WikiOp& op) {
  std::vector<std::string> names = entity_ops::new_aliases(page, op.aliases);
  // Rejected only when no name is new. In a mixed list the known names are passed over silently.
  if (names.empty()) return tl::unexpected(std::string("no new aliases (empty, or it already goes by them)"));
  for (std::string& n : names) page.aliases.push_back(std::move(n));
  return op.page_slug;
}

Result add_relation(Wiki& w, const WikiOp& op) {
  auto name = entity_ops::relation_name(op);
  if (!name) return name;
  // Resolved before it is stored and compared, so a relation to a merged-away page is recorded
  // against its survivor.
  const std::string target = w.redirect(op.target_slug.value_or(""));
  if (!w.pages.contains(target)) return tl::unexpected("relation target '" + target + "' does not exist");
  if (target == op.page_slug) return tl::unexpected(std::string("cannot relate a page to itself"));
  WikiPage& page = *w.page(op.page_slug);
  Relation relation{std::move(*name), target};
  if (std::find(page.relations.begin(), page.relations.end(), relation) != page.relations.end())
    return tl::unexpected(std::string("relation already exists"));
  page.relations.push_back(std::move(relation));
  return op.page_slug;
}

Result remove_relation(Wiki& w, const WikiOp& op) {
  auto name = entity_ops::relation_name(op);
  if (!name) return name;
  const std::string target = w.redirect(op.target_slug.value_or(""));
  WikiPage& page = *w.page(op.page_slug);
  // The target need not exist, which allows removing a relation to a page that is gone.
  const Relation relation{*name, target};
  if (std::erase(page.relations, relation) == 0)
    return tl::unexpected("no relation " + *name + " -> " + target);
  return op.page_slug;
}

Result defer_mention(Wiki& w, const WikiOp& op, std::uint64_t turn) {
  if (!op.mention || op.mention->empty()) return tl::unexpected(std::string("defer_mention needs the mention"));
  if (!op.text || op.text->empty()) return tl::unexpected(std::string("defer_mention needs the claim text"));
  entity_ops::UnresolvedMention m;
  m.id = ids::new_id("men");
  m.mention = *op.mention;
  m.text = *op.text;
  // Candidates are redirected first, and those that lead to no page are left out without an error.
  // The list may end up empty.
  for (const std::string& candidate : op.candidates)
    if (std::string slug = w.redirect(candidate); w.pages.contains(slug)) m.candidates.push_back(std::move(slug));
  m.reflection_ids = op.reflection_ids;
  m.turn = turn;
  w.unresolved.push_back(std::move(m));
  // No page has changed, so there is no slug to report.
  return std::string();
}

Result resolve_mention(Wiki& w, const WikiOp& op) {
  if (!op.claim_id || op.claim_id->empty())
    return tl::unexpected(std::string("resolve_mention needs the mention id (claim_id)"));
  // Only takes the mention off the list. Putting its text on a page is a separate operation.
  if (std::erase_if(w.unresolved, [&](const entity_ops::UnresolvedMention& m) { return m.id == *op.claim_id; }) == 0)
    return tl::unexpected("no unresolved mention '" + *op.claim_id + "'");
  return std::string();
}

// Merging and unmerging.

bool pair_names(std::string_view pair, std::string_view slug) {
  // Compares whole names between the bars: "a/b|c" names "a/b" and "c", but not "a".
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = pair.find('|', start);
    if (pair.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start) == slug) return true;
    if (bar == std::string_view::npos) return false;
    start = bar + 1;
  }
}

// Takes out of `claims` those whose id is in `ids`, keeping the order of both.
std::vector<WikiClaim> take_claims(std::vector<WikiClaim>& claims, const std::set<std::string_view>& ids) {
  // The views in `ids` must not refer to the claims themselves, since those are moved here.
  std::vector<WikiClaim> kept, taken;
  for (WikiClaim& c : claims) (ids.contains(c.id) ? taken : kept).push_back(std::move(c));
  claims = std::move(kept);
  return taken;
}

std::vector<std::string> claim_ids(const std::vector<WikiClaim>& claims) {
  std::vector<std::string> out;
  out.reserve(claims.size());
  for (const WikiClaim& c : claims) out.push_back(c.id);
  return out;
}

// Moves the parts first, then the claims, names and references, and stores in a MergedEntity what
// unmerge_entities needs to take them back. All rejections come before the first change. A part
// that cannot move is no rejection and stays where it is.
Result merge_entities(Wiki& w, const WikiOp& op, std::uint64_t turn) {
  const std::string from = op.page_slug;
  const std::string into = w.redirect(op.target_slug.value_or(""));
  if (from == into) return tl::unexpected(std::string("cannot merge a page into itself"));
  if (from == "me")
    return tl::unexpected(std::string("the user's own page cannot be merged away; merge into it instead"));
  // Only the target is tested, since apply has already made sure that the page of the operation
  // exists.
  if (!w.pages.contains(into)) return tl::unexpected("merge needs two existing pages ('" + from + "', '" + into + "')");
  const auto kind_from = entity::kind_of(*w.page(from));
  const auto kind_into = entity::kind_of(*w.page(into));
  // Kinds clash only when both are known, and a page of any kind may be merged into one of kind
  // kMe.
  if (kind_from && kind_into && *kind_from != *kind_into && *kind_into != EntityKind::kMe)
    return tl::unexpected("cannot merge a " + std::string(models::to_string(*kind_from)) + " into a " +
                          std::string(models::to_string(*kind_into)));

  entity_ops::MergedEntity record;
  record.into = into;
  record.turn = turn;
  std::vector<std::string> part_slugs;
  // The slugs are copied because the loop below moves and erases the pages behind these pointers.
  for (const WikiPage* part : w.parts(from)) part_slugs.push_back(part->slug);
  for (const std::string& part : part_slugs) {
    if (!w.pages.contains(part)) continue;  // moved along with an earlier part
    // The surviving page may itself be a part of the merged-away one: that
    // part, and a part that would take it along, stay where they are.
    if (part == into) continue;
    // Merging "a" into "a/b/c" must not rename the part "a/b", since the survivor would move with
    // it and `into` would no longer name a page. Only a survivor with a parent is at risk, because
    // rename_page leaves pages without one in place.
    if (const WikiPage* survivor = w.page(into);
        survivor->part_of && into.size() > part.size() && into.compare(0, part.size(), part) == 0 &&
        into[part.size()] == '/')
      continue;
    const std::size_t slash = part.rfind('/');
    // Only the last segment is kept: part "work/acme/team" merged into "work/beta" becomes
    // "work/beta/team".
    const std::string target = into + "/" + (slash == std::string::npos ? part : part.substr(slash + 1));
    if (WikiPage* existing = w.page(target)) {
      // A part of the survivor with the same name takes in this one. Any other page at the target
      // is unrelated, so the part is not moved.
      if (existing->part_of != into) continue;
      WikiPage folded = std::move(*w.page(part));
      w.pages.erase(part);
      WikiPage& kept = *w.page(target);
      // The ids are noted before the claims move on, since they are the only trace by which
      // unmerge can find them. The folded page is saved without claims, so that no claim exists
      // twice.
      std::vector<std::string> ids = claim_ids(folded.claims);
      for (WikiClaim& c : folded.claims) kept.claims.push_back(std::move(c));
      folded.claims.clear();
      w.repoint(part, target);
      record.parts.push_back({part, target, entity_ops::FoldedPart{std::move(folded), std::move(ids)}});
      continue;
    }
    // The rename can be refused because of pages further down. Nothing has changed then and no
    // move is recorded.
    if (w.rename_page(part, target)) {
      w.page(target)->part_of = into;
      record.parts.push_back({part, target, std::nullopt});
    }
  }

  WikiPage gone = std::move(*w.page(from));
  w.pages.erase(from);
  std::vector<WikiClaim> claims = std::move(gone.claims);
  gone.claims.clear();
  // Looked up only after the erase, which may shift the pages in memory.
  WikiPage& survivor = *w.page(into);
  record.claim_ids = claim_ids(claims);
  for (WikiClaim& c : claims) survivor.claims.push_back(std::move(c));
  // The old name comes first, so the survivor can still be found by it. Just the names that were
  // really new are recorded, and unmerge leaves alone those the survivor already had.
  std::vector<std::string> names{gone.title};
  names.insert(names.end(), gone.aliases.begin(), gone.aliases.end());
  record.aliases_added = entity_ops::new_aliases(survivor, names);
  survivor.aliases.insert(survivor.aliases.end(), record.aliases_added.begin(), record.aliases_added.end());
  for (const Relation& r : gone.relations) {
    // A relation to the survivor would become one to itself, and one it already has is not
    // recorded, so that unmerge does not take it away.
    if (r.target == into || std::find(survivor.relations.begin(), survivor.relations.end(), r) != survivor.relations.end())
      continue;
    survivor.relations.push_back(r);
    record.relations_added.push_back(r);
  }
  for (const std::string& link : gone.links)
    if (link != into && std::find(survivor.links.begin(), survivor.links.end(), link) == survivor.links.end())
      survivor.links.push_back(link);
  // The survivor's own disambiguation wins. Sensitivity can only be switched on by a merge, never
  // off.
  if (!survivor.disambiguation && gone.disambiguation) survivor.disambiguation = gone.disambiguation;
  if (gone.sensitive) survivor.sensitive = true;
  // Also turns earlier merges into `from` towards the survivor. The survivor's own links and
  // relations to `from` would now point at itself, and repoint drops them. The returned slugs tell
  // unmerge which pages to turn back.
  record.rewritten = w.repoint(from, into);
  record.page = std::move(gone);
  w.merged.insert_or_assign(from, std::move(record));
  // A reviewed pair that names the merged page has lost its meaning along with that page.
  std::erase_if(w.reviewed_pairs, [&](const std::string& pair) { return pair_names(pair, from); });
  return into;
}

Result unmerge_entities(Wiki& w, const WikiOp& op, std::uint64_t turn) {
  const std::string slug = op.page_slug;
  // A new page may have taken the slug since the merge, and it must not be overwritten.
  if (w.pages.contains(slug)) return tl::unexpected("'" + slug + "' exists; nothing to unmerge");
  entity_ops::MergedEntity* found = w.merged.find(slug);
  if (found == nullptr) return tl::unexpected("'" + slug + "' was not merged");
  // Moved out before the erase, because `found` points into the map. With the record gone, the
  // slug no longer redirects to the survivor.
  entity_ops::MergedEntity record = std::move(*found);
  w.merged.erase(slug);

  WikiPage restored = std::move(record.page);
  const std::set<std::string_view> ids(record.claim_ids.begin(), record.claim_ids.end());
  // All pages are searched, not just the survivor, because the claims may have been moved on by
  // move_claims or a later merge.
  for (std::size_t i = 0; i < w.pages.size(); ++i)
    for (WikiClaim& c : take_claims(w.pages.value_at(i).claims, ids)) restored.claims.push_back(std::move(c));
  // The survivor may have been renamed or merged since, and repoint has kept `into` up to date. If
  // it is gone, only this cleanup is left out.
  if (WikiPage* survivor = w.page(record.into)) {
    std::erase_if(survivor->aliases, [&](const std::string& a) {
      return std::find(record.aliases_added.begin(), record.aliases_added.end(), a) != record.aliases_added.end();
    });
    std::erase_if(survivor->relations, [&](const Relation& r) {
      return std::find(record.relations_added.begin(), record.relations_added.end(), r) != record.relations_added.end();
    });
  }
  for (const std::string& rewritten : record.rewritten) {
    WikiPage* page = w.page(rewritten);
    // Pages that were renamed or removed since the merge are not found and are passed over.
    if (page == nullptr) continue;
    if (auto link = std::find(page->links.begin(), page->links.end(), record.into); link != page->links.end())
      *link = slug;
    if (auto r = std::find_if(page->relations.begin(), page->relations.end(),
                              [&](const Relation& rel) { return rel.target == record.into; });
        r != page->relations.end())
      r->target = slug;
  }
  // The version stops at its maximum instead of wrapping to zero. It is raised here because apply
  // leaves the version alone for this operation.
  if (restored.version != std::numeric_limits<std::uint64_t>::max()) ++restored.version;
  restored.updated_turn = turn;
  w.pages.append_new(slug, std::move(restored));

  // A part whose old slug a page has taken since stays where it is.
  for (auto part = record.parts.rbegin(); part != record.parts.rend(); ++part) {
    // The parts are undone in the reverse of the order in which the merge moved them.
    if (w.pages.contains(part->from)) continue;
    if (!part->folded) {
      // A part that has left the place the merge gave it is not searched for elsewhere.
      WikiPage* moved = w.page(part->to);
      if (moved == nullptr) continue;
      WikiPage page = std::move(*moved);
      w.pages.erase(part->to);
      // The slug in the page and the key in the map must agree, so both return to the old value,
      // and the parent becomes the restored page.
      page.slug = part->from;
      page.part_of = slug;
      w.pages.append_new(part->from, std::move(page));
      continue;
    }
    // The saved page has no claims. They are taken back by id from the page that took them in,
    // whose own claims stay. If that page is gone, the part returns without claims.
    WikiPage copy = part->folded->page;
    if (WikiPage* kept = w.page(part->to)) {
      const std::set<std::string_view> saved(part->folded->claim_ids.begin(), part->folded->claim_ids.end());
      copy.claims = take_claims(kept->claims, saved);
    }
    w.pages.append_new(part->from, std::move(copy));
  }
  return slug;
}

Result dispatch(Wiki& w, const WikiOp& op, std::uint64_t turn) {
  // The page lookups are dereferenced without a test, which holds only because apply has checked
  // the page for each type where needs_page is true.
  switch (op.op) {
    case WikiOpType::kCreatePage: return create_page(w, op, turn);
    case WikiOpType::kSetSummary: return set_summary(*w.page(op.page_slug), op);
    case WikiOpType::kAddClaim: return add_claim(*w.page(op.page_slug), op, turn);
    case WikiOpType::kUpdateClaim: return update_claim(*w.page(op.page_slug), op, turn);
    case WikiOpType::kSupersedeClaim: return supersede_claim(*w.page(op.page_slug), op, turn);
    case WikiOpType::kDeleteClaim: return delete_claim(*w.page(op.page_slug), op, turn);
    case WikiOpType::kLinkPages: return link_pages(w, *w.page(op.page_slug), op);
    case WikiOpType::kMovePage: return move_page(w, op);
    case WikiOpType::kMoveClaims: return move_claims(w, op);
    case WikiOpType::kCreateEntity: return create_entity(w, op, turn);
    case WikiOpType::kSetEntity: return set_entity(w, op);
    case WikiOpType::kAddAlias: return add_alias(*w.page(op.page_slug), op);
    case WikiOpType::kAddRelation: return add_relation(w, op);
    case WikiOpType::kRemoveRelation: return remove_relation(w, op);
    case WikiOpType::kMergeEntities: return merge_entities(w, op, turn);
    case WikiOpType::kUnmergeEntities: return unmerge_entities(w, op, turn);
    case WikiOpType::kDeferMention: return defer_mention(w, op, turn);
    case WikiOpType::kResolveMention: return resolve_mention(w, op);
  }
  // Reached only by a value outside the enumerators listed above. Without a default case, a
  // compiler can warn when a new type is not handled.
  return tl::unexpected(std::string("unknown operation"));
}

// The listed operations create their page, bring one back or concern none. A new type falls under
// the default and needs an existing page.
bool needs_page(WikiOpType type) {
  switch (type) {
    case WikiOpType::kCreatePage:
    case WikiOpType::kCreateEntity:
    case WikiOpType::kUnmergeEntities:
    case WikiOpType::kDeferMention:
    case WikiOpType::kResolveMention: return false;
    default: return true;
  }
}

bool keeps_version(WikiOpType type) {
  // A page just created keeps its first version, and unmerge_entities raises the version itself,
  // so apply must not add one more.
  return type == WikiOpType::kCreatePage || type == WikiOpType::kCreateEntity || type == WikiOpType::kUnmergeEntities;
}

// These operations name a claim that may have moved to another page, so apply looks for it when
// the named page does not hold it.
bool routes_claim(WikiOpType type) {
  return type == WikiOpType::kUpdateClaim || type == WikiOpType::kSupersedeClaim || type == WikiOpType::kDeleteClaim;
}

}  // namespace
}  // namespace memory_domain::wiki::ops

namespace memory_domain::wiki {

// Settles which page is meant, checks it, runs the operation, then stamps the page and refreshes
// the summaries. Returns the slug of the page that took the change, an empty string for the
// mention operations, or the reason for the rejection.
tl::expected<std::string, std::string> Wiki::apply(const models::WikiOp& given, std::uint64_t turn) {
  using models::WikiOpType;
  // Redirection and routing work on a copy, which every later step uses.
  std::optional<models::WikiOp> copy;
  // Points at the caller's operation until a slug has to change, so the copy is made only when
  // needed. A second routing reuses it and keeps the other fields.
  const models::WikiOp* op = &given;
  auto route_to = [&](std::string slug) {
    if (!copy) copy = given;
    copy->page_slug = std::move(slug);
    op = &*copy;
  };
  // Unmerging names the merged-away slug itself, and redirecting it would aim at the survivor
  // instead. For other operations an old slug stands for the survivor, so create_page at a
  // merged-away slug is refused while the survivor exists.
  if (given.op != WikiOpType::kUnmergeEntities && merged.contains(given.page_slug))
    route_to(redirect(given.page_slug));
  if (ops::routes_claim(op->op) && op->claim_id) {
    const models::WikiPage* named = page(op->page_slug);
    if (named == nullptr || named->claim(*op->claim_id) == nullptr) {
      // If no page holds the claim, the operation stays with the named page and is rejected there.
      if (const auto found = find_claim(*op->claim_id)) route_to(found->page->slug);
    }
  }
  if (op->op == WikiOpType::kAddClaim && op->section) {
    // Down through the part pages that hold the section; a cycle of parent
    // references in a damaged wiki ends at the first page seen again.
    std::string current = op->page_slug;
    std::set<std::string> seen{current};
    while (auto part = part_for_section(current, *op->section)) {
      if (!seen.insert(*part).second) break;
      current = std::move(*part);
    }
    if (current != op->page_slug) route_to(std::move(current));
  }
  // Tested only after all routing, since the slug given may name no page while the one it leads to
  // exists.
  if (ops::needs_page(op->op) && !pages.contains(op->page_slug))
    return tl::unexpected("page '" + op->page_slug + "' does not exist");
  auto result = ops::dispatch(*this, *op, turn);
  if (!result) return result;
  // Looked up by the returned slug, because a rename or merge has removed the page that the
  // operation named.
  if (models::WikiPage* changed = page(*result)) {
    changed->updated_turn = turn;
    if (!ops::keeps_version(op->op) && changed->version != std::numeric_limits<std::uint64_t>::max())
      ++changed->version;
  }
  // Both slugs count: moving "a/x" to "b/x" changes the folders "a" and "b" as well as the root,
  // and the summary of "a" is removed if no page is left below it.
  refresh_folder_summaries(std::vector<std::string>{op->page_slug, *result});
  return result;
}

}  // namespace memory_domain::wiki
