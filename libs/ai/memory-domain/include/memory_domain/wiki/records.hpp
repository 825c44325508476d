#pragma once
// The memory wiki's records: pages with their claims and relations, the
// records of merges (kept so a merge can be undone) and parked mentions, and
// the `Wiki` that holds them. Plain values: deep copies, member-by-member
// equality, maps compared as maps (order ignored). Key tables in FORMAT.md.
//
// Readers give a claim without "id" a fresh claim id (deterministic inside an
// `ids::SeedScope`), so reading the same hand-made claim twice gives two
// different claims. Any thread, on a record no other thread changes.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <platform/json/codec.hpp>
#include <tl/expected.hpp>

namespace memory_domain::models {

namespace json = platform::json;

enum class ClaimStatus : std::uint8_t { kActive, kSuperseded, kDeleted };

enum class EntityKind : std::uint8_t { kMe, kPerson, kOrg, kProject, kPlace, kTopic };

// "active", "superseded", "deleted"; "me", "person", "org", "project", "place", "topic".
std::string_view to_string(ClaimStatus status);
std::string_view to_string(EntityKind kind);

// A kind given as free text: trimmed of Unicode white space, fully lower-cased,
// then one of the six forms exactly; none otherwise.
std::optional<EntityKind> parse_entity_kind(std::string_view text);

struct Relation {
  std::string rel;     // a snake_case word such as "works_at"
  std::string target;  // slug of the related page
  friend bool operator==(const Relation&, const Relation&) = default;
};

struct WikiClaim {
  std::string id;  // "clm_…"
  std::string text;
  ClaimStatus status = ClaimStatus::kActive;
  std::optional<std::string> superseded_by;
  std::vector<std::string> source_reflection_ids;
  std::uint64_t created_turn = 0;
  std::uint64_t updated_turn = 0;
  std::vector<std::string> history;  // earlier texts, oldest first
  std::optional<std::string> section;
  friend bool operator==(const WikiClaim&, const WikiClaim&) = default;
};

struct WikiPage {
  std::string slug;
  std::string title;
  std::string summary;
  std::vector<WikiClaim> claims;
  std::vector<std::string> links;
  std::uint64_t version = 1;
  std::uint64_t created_turn = 0;
  std::uint64_t updated_turn = 0;
  std::string id;  // "ent_…" on entity pages, else empty
  std::optional<EntityKind> kind;
  std::vector<std::string> aliases;
  std::vector<Relation> relations;
  std::optional<std::string> disambiguation;
  bool sensitive = false;
  std::optional<std::string> part_of;

  // A new page at version 1, made and last changed in `turn`.
  static WikiPage make(std::string slug, std::string title, std::string summary,
                       std::uint64_t turn);

  // The first claim with `id`, whatever its status; nullptr when none.
  const WikiClaim* claim(std::string_view id) const;
  WikiClaim* claim(std::string_view id);
  bool is_entity() const { return kind.has_value(); }

  friend bool operator==(const WikiPage&, const WikiPage&) = default;
};

const json::Enum<ClaimStatus>& describe(json::Tag<ClaimStatus>);
const json::Enum<EntityKind>& describe(json::Tag<EntityKind>);
const json::Record<Relation>& describe(json::Tag<Relation>);
const json::Record<WikiClaim>& describe(json::Tag<WikiClaim>);
const json::Record<WikiPage>& describe(json::Tag<WikiPage>);

}  // namespace memory_domain::models

namespace memory_domain::wiki::entity_ops {

namespace json = platform::json;

// A part page folded into an existing part of the surviving entity: the
// removed page (claims taken out) and the ids of the claims moved.
// Written as the two-element array [page, [ids]].
struct FoldedPart {
  models::WikiPage page;
  std::vector<std::string> claim_ids;
  friend bool operator==(const FoldedPart&, const FoldedPart&) = default;
};

struct MovedPart {
  std::string from;
  std::string to;
  std::optional<FoldedPart> folded;  // absent when the part page was simply moved
  friend bool operator==(const MovedPart&, const MovedPart&) = default;
};

struct MergedEntity {
  models::WikiPage page;  // the merged-away page, its claims taken out
  std::string into;
  std::vector<std::string> claim_ids;
  std::vector<std::string> aliases_added;
  std::vector<models::Relation> relations_added;
  std::vector<std::string> rewritten;
  std::uint64_t turn = 0;
  std::vector<MovedPart> parts;
  friend bool operator==(const MergedEntity&, const MergedEntity&) = default;
};

struct UnresolvedMention {
  std::string id;  // "men_…"
  std::string mention;
  std::string text;
  std::vector<std::string> candidates;
  std::vector<std::string> reflection_ids;
  std::uint64_t turn = 0;
  bool reviewed = false;
  friend bool operator==(const UnresolvedMention&, const UnresolvedMention&) = default;
};

const json::Record<MovedPart>& describe(json::Tag<MovedPart>);
const json::Record<MergedEntity>& describe(json::Tag<MergedEntity>);
const json::Record<UnresolvedMention>& describe(json::Tag<UnresolvedMention>);

}  // namespace memory_domain::wiki::entity_ops

template <>
struct platform::json::Codec<memory_domain::wiki::entity_ops::FoldedPart> {
  using Folded = memory_domain::wiki::entity_ops::FoldedPart;
  static bool read(Folded& out, Node in, ReadContext& cx);
  static bool write(const Folded& in, Sink& out);
};

namespace memory_domain::models {
struct WikiOp;
}

namespace memory_domain::wiki::entity {
struct AliasEntry;
struct Mention;
struct DuplicateCandidate;
// Name key → the entity pages that go by it, keys in byte order.
using AliasTable = std::map<std::string, std::vector<AliasEntry>, std::less<>>;
}  // namespace memory_domain::wiki::entity

namespace memory_domain::wiki::split {
struct PartPlan;
}

namespace memory_domain::wiki {

namespace json = platform::json;

// One page as listed for a model (built and written, never read back).
struct IndexEntry {
  std::string slug;
  std::string title;
  std::string summary;
  std::uint64_t claims = 0;  // active claims
  std::optional<std::string> kind;
  std::vector<std::string> aliases;
  std::optional<std::string> disambiguation;
  bool sensitive = false;
  std::optional<std::string> part_of;
  std::uint64_t parts = 0;
  friend bool operator==(const IndexEntry&, const IndexEntry&) = default;
};

struct FolderEntry {
  std::string path;
  std::string summary;
  std::uint64_t page_count = 0;  // pages anywhere below
};

struct FolderIndex {
  std::string path;
  std::string summary;
  std::vector<FolderEntry> folders;
  std::vector<IndexEntry> pages;
};

struct Wiki {
  json::OrderedMap<models::WikiPage> pages;              // each under its own slug
  json::OrderedMap<std::string> folder_summaries;        // folder path → summary
  json::OrderedMap<entity_ops::MergedEntity> merged;     // old slug → merge record
  std::vector<entity_ops::UnresolvedMention> unresolved;
  std::vector<std::string> reviewed_pairs;               // "a|b", slugs in byte order
  json::OrderedMap<std::uint64_t> split_attempts;        // slug → size when a split failed

  const models::WikiPage* page(std::string_view slug) const { return pages.find(slug); }
  models::WikiPage* page(std::string_view slug) { return pages.find(slug); }

  // Renderings (no redirects followed; none for an unknown slug). For a model:
  // title line with the slug, active claims with their ids, parts, relations,
  // see-also; no final newline. As a Markdown file: ends with a newline.
  std::optional<std::string> render_page(std::string_view slug) const;
  std::optional<std::string> to_markdown(std::string_view slug) const;
  // Characters (Unicode scalar values) of the model rendering; 0 when unknown.
  std::uint64_t page_chars(std::string_view slug) const;
  // The sum of `page_chars` over every page, in map order.
  std::uint64_t total_chars() const;
  // The first page in map order with a claim of exactly `id` (any status) and
  // that claim; pointers into this wiki, valid until it changes.
  struct FoundClaim {
    const models::WikiPage* page;
    const models::WikiClaim* claim;
  };
  std::optional<FoundClaim> find_claim(std::string_view id) const;
  // The pages whose `part_of` is `slug`, by slug in byte order.
  std::vector<const models::WikiPage*> parts(std::string_view slug) const;

  // Folders are the slug prefixes before a "/"; the root is "". Every walk
  // below rescans the pages; orders are bytewise.
  std::vector<IndexEntry> index() const;  // by slug
  std::vector<std::string> folders() const;  // always holds the root
  struct Children {
    std::vector<std::string> folders;  // subfolders that are not page slugs themselves
    std::vector<const models::WikiPage*> pages;
  };
  Children children(std::string_view folder) const;
  // Pages at any depth below `folder`, in map order; none for the root.
  std::vector<const models::WikiPage*> pages_below(std::string_view folder) const;
  // Titles of the folder's pages, then per subfolder "name/: " and the titles
  // below it, joined with "; "; "(empty)" when nothing; clipped to 200.
  std::string derive_folder_summary(std::string_view folder) const;
  // The stored summary when not empty, else the derived one.
  std::string folder_summary(std::string_view folder) const;
  // Re-derives the stored summaries of the folders above `slugs` (every
  // folder when none given), dropping those of folders that are gone; the
  // folders whose entry changed, in order.
  std::vector<std::string> refresh_folder_summaries(
      const std::optional<std::vector<std::string>>& slugs = std::nullopt);
  // None when `folder` (without leading and trailing "/") is no folder.
  std::optional<FolderIndex> folder_index(std::string_view folder) const;
  // Markdown with "[[slug]]" links when `wiki_links`, else "[slug]".
  std::optional<std::string> render_folder_index(std::string_view folder, bool wiki_links) const;

  // Applying one operation (ops.hpp): the slug of the page it produced or
  // changed (empty for the mention operations), or the one-line rejection,
  // in which case nothing changed. Never throws on any operation.
  tl::expected<std::string, std::string> apply(const models::WikiOp& op, std::uint64_t turn);

  // Redirects and renaming (entity_ops.hpp). The page a possibly merged-away
  // slug stands for: merge records followed at most 16 hops, never off a
  // live page.
  std::string redirect(std::string_view slug) const;
  // Every link, relation target and merge record naming `from` now names
  // `to`; a changed page loses its references to itself and its repeats.
  // The slugs of the changed pages, in map order.
  std::vector<std::string> repoint(std::string_view from, std::string_view to);
  // Moves page `from`, with the part pages below it, to `to` (which the
  // caller knows to be free), rewriting references. Refuses before any
  // change when `from` is missing or a moved part would land on a page that
  // is already there.
  tl::expected<std::string, std::string> rename_page(std::string_view from, std::string_view to);
  // The same check alone: the refusal `rename_page` would give, if any.
  std::optional<std::string> rename_conflict(std::string_view from, std::string_view to) const;

  // Entity views (entity.hpp); none changes the wiki.
  entity::AliasTable alias_table() const;
  std::vector<entity::Mention> find_mentions(std::string_view text) const;
  std::string entity_line(const models::WikiPage& page) const;
  std::optional<std::string> render_related(std::string_view slug) const;
  // Entity pages (the user's included), most recently updated first, ties by slug.
  std::vector<const models::WikiPage*> recent(std::optional<models::EntityKind> kind,
                                              std::size_t max) const;
  std::vector<entity::DuplicateCandidate> duplicate_candidates() const;

  // Splitting oversized pages (split.hpp).
  std::uint64_t part_depth(std::string_view slug) const;
  std::vector<std::string> oversized() const;
  std::optional<std::vector<split::PartPlan>> section_plan(std::string_view slug) const;
  // The part slugs in plan order, or the failure. Failures found before any
  // change leave the wiki as it was; a plan without a path ends the split
  // with the earlier parts placed.
  tl::expected<std::vector<std::string>, std::string> split_page(
      std::string_view slug, const std::vector<split::PartPlan>& plans, std::uint64_t turn);
  void note_split_attempt(std::string_view slug);
  std::optional<std::string> part_for_section(std::string_view parent, std::string_view section) const;

  friend bool operator==(const Wiki&, const Wiki&) = default;
};

const json::Record<Wiki>& describe(json::Tag<Wiki>);

const json::Record<IndexEntry>& describe(json::Tag<IndexEntry>);

// The root, then each proper prefix of `slug` ending before a "/".
std::vector<std::string> ancestors(std::string_view slug);
IndexEntry entry(const Wiki& wiki, const models::WikiPage& page);

// The entity lines of a page shown by both renderings: none for a page
// without a kind; "_kind · aka A, B · sensitive_", then
// "_Not to be confused: …_" when the page has a disambiguation.
std::vector<std::string> entity_header(const models::WikiPage& page);

}  // namespace memory_domain::wiki
