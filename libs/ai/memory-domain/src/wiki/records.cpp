/*
 * Maps the wiki's in-memory records to and from JSON, and supplies the name lookups and small page
 * helpers that go with them. Each describe overload builds one static table on its first call and
 * hands out a reference to it, so every later call shares that table. The overloads stand in the
 * namespaces of the types they describe, where argument-dependent lookup on the Tag argument can
 * find them. One type does not go through a table: FoldedPart has a hand-written codec, because it
 * travels as a two-element array instead of an object with named fields.
 */
#include "memory_domain/wiki/records.hpp"

#include <platform/text/utf8.hpp>

#include "memory_domain/models.hpp"

namespace memory_domain::models {

namespace {
// Indexed by the enum's numeric value, so the order here must follow the enumerators from zero.
// The same spellings appear again in describe for ClaimStatus, and a renamed status has to change
// in both places.
constexpr std::string_view kStatusNames[] = {"active", "superseded", "deleted"};
// Read in both directions: to_string goes from value to name, parse_entity_kind from name to
// value. A new kind needs an entry here, one in describe for EntityKind, and a higher loop bound
// in parse_entity_kind.
constexpr std::string_view kKindNames[] = {"me", "person", "org", "project", "place", "topic"};
}  // namespace

// There is no range check, so the value must be a real enumerator; a number cast from elsewhere
// could index past the table.
std::string_view to_string(ClaimStatus status) { return kStatusNames[static_cast<int>(status)]; }
std::string_view to_string(EntityKind kind) { return kKindNames[static_cast<int>(kind)]; }

// Trims and lowercases before comparing, so " Org " becomes "org", matches index 2 and returns the
// kind with value 2. Text that matches no name, including blank text, gives nullopt and not a
// fallback kind.
std::optional<EntityKind> parse_entity_kind(std::string_view text) {
  const std::string folded = platform::text::to_lower(platform::text::trim(text));
  // The bound is the length of kKindNames; a larger one would read past the table, a smaller one
  // would make the last kinds unparseable.
  for (int i = 0; i < 6; ++i)
    if (folded == kKindNames[i]) return static_cast<EntityKind>(i);
  return std::nullopt;
}

// Both turns start equal, which marks a page not yet updated. Everything not set here, such as
// claims, links and kind, keeps the default the record gives it.
WikiPage WikiPage::make(std::string slug, std::string title, std::string summary,
                        std::uint64_t turn) {
  WikiPage page;
  page.slug = std::move(slug);
  page.title = std::move(title);
  page.summary = std::move(summary);
  page.created_turn = turn;
  page.updated_turn = turn;
  return page;
}

// Linear search over claims of any status, so superseded and deleted ones are found too. With
// duplicate ids the first wins. The pointer refers into this page's claims and lasts only while
// that element stays in place.
const WikiClaim* WikiPage::claim(std::string_view id) const {
  for (const WikiClaim& c : claims)
    if (c.id == id) return &c;
  return nullptr;
}
WikiClaim* WikiPage::claim(std::string_view id) {
  // The cast to const WikiPage& selects the const overload; without it this function would call
  // itself without end. Dropping const from the result is allowed because *this is not const here.
  return const_cast<WikiClaim*>(static_cast<const WikiPage&>(*this).claim(id));
}

// These strings are the stored form, so changing one affects how existing data is read.
const json::Enum<ClaimStatus>& describe(json::Tag<ClaimStatus>) {
  static const json::Enum<ClaimStatus> e{"ClaimStatus",
                                         {{ClaimStatus::kActive, "active"},
                                          {ClaimStatus::kSuperseded, "superseded"},
                                          {ClaimStatus::kDeleted, "deleted"}}};
  return e;
}

const json::Enum<EntityKind>& describe(json::Tag<EntityKind>) {
  static const json::Enum<EntityKind> e{"EntityKind",
                                        {{EntityKind::kMe, "me"},
                                         {EntityKind::kPerson, "person"},
                                         {EntityKind::kOrg, "org"},
                                         {EntityKind::kProject, "project"},
                                         {EntityKind::kPlace, "place"},
                                         {EntityKind::kTopic, "topic"}}};
  return e;
}

const json::Record<Relation>& describe(json::Tag<Relation>) {
  using R = Relation;
  static const json::Record<R> r{"Relation",
                                 {json::field("rel", &R::rel), json::field("target", &R::target)}};
  return r;
}

const json::Record<WikiClaim>& describe(json::Tag<WikiClaim>) {
  using R = WikiClaim;
  // The default for id is a callable, not a value, so claim_id() is run when a default is needed
  // and not once while this static table is being built. A ready-made value would be shared by
  // every claim that lacks an id.
  static const json::Record<R> r{
      "WikiClaim",
      {
          json::field("id", &R::id, json::defaulted_by([] { return claim_id(); })),
          json::field("text", &R::text),
          json::field("status", &R::status, json::defaulted),
          json::field("superseded_by", &R::superseded_by, json::null_when_absent),
          json::field("source_reflection_ids", &R::source_reflection_ids, json::defaulted),
          json::field("created_turn", &R::created_turn),
          json::field("updated_turn", &R::updated_turn),
          json::field("history", &R::history, json::defaulted),
          json::field("section", &R::section),
      }};
  return r;
}

const json::Record<WikiPage>& describe(json::Tag<WikiPage>) {
  using R = WikiPage;
  // The keys are the stored names of the members, so renaming a C++ member is harmless to saved
  // pages while changing a key is not. The slug, title, summary and both turns carry no default
  // mark, unlike claims, links and version.
  static const json::Record<R> r{
      "WikiPage",
      {
          json::field("slug", &R::slug),
          json::field("title", &R::title),
          json::field("summary", &R::summary),
          json::field("claims", &R::claims, json::defaulted),
          json::field("links", &R::links, json::defaulted),
          json::field("version", &R::version, json::defaulted),
          json::field("created_turn", &R::created_turn),
          json::field("updated_turn", &R::updated_turn),
          json::field("id", &R::id, json::defaulted, json::omit_when_empty),
          json::field("kind", &R::kind),
          json::field("aliases", &R::aliases, json::defaulted, json::omit_when_empty),
          json::field("relations", &R::relations, json::defaulted, json::omit_when_empty),
          json::field("disambiguation", &R::disambiguation),
          json::field("sensitive", &R::sensitive, json::defaulted, json::omit_when_empty),
          json::field("part_of", &R::part_of),
      }};
  return r;
}

}  // namespace memory_domain::models

namespace memory_domain::wiki::entity_ops {

const json::Record<MovedPart>& describe(json::Tag<MovedPart>) {
  using R = MovedPart;
  static const json::Record<R> r{"MovedPart",
                                 {
                                     json::field("from", &R::from),
                                     json::field("to", &R::to),
                                     json::field("folded", &R::folded),
                                 }};
  return r;
}

const json::Record<MergedEntity>& describe(json::Tag<MergedEntity>) {
  using R = MergedEntity;
  // Only parts is marked with a default and as omitted when empty; the other fields carry neither
  // mark.
  static const json::Record<R> r{
      "MergedEntity",
      {
          json::field("page", &R::page),
          json::field("into", &R::into),
          json::field("claim_ids", &R::claim_ids),
          json::field("aliases_added", &R::aliases_added),
          json::field("relations_added", &R::relations_added),
          json::field("rewritten", &R::rewritten),
          json::field("turn", &R::turn),
          json::field("parts", &R::parts, json::defaulted, json::omit_when_empty),
      }};
  return r;
}

const json::Record<UnresolvedMention>& describe(json::Tag<UnresolvedMention>) {
  using R = UnresolvedMention;
  static const json::Record<R> r{
      "UnresolvedMention",
      {
          json::field("id", &R::id),
          json::field("mention", &R::mention),
          json::field("text", &R::text),
          json::field("candidates", &R::candidates),
          json::field("reflection_ids", &R::reflection_ids, json::defaulted),
          json::field("turn", &R::turn),
          json::field("reviewed", &R::reviewed, json::defaulted),
      }};
  return r;
}

}  // namespace memory_domain::wiki::entity_ops

namespace platform::json {

// Accepts exactly [page, [claim id, ...]]. The kind is checked before the size, so a non-array is
// reported as a wrong type and an array of, say, three elements as a wrong length. If the second
// element fails, out.page has already been filled, so the caller must discard out whenever this
// returns false.
bool Codec<memory_domain::wiki::entity_ops::FoldedPart>::read(Folded& out, Node in,
                                                              ReadContext& cx) {
  constexpr std::string_view kExpected = "a tuple of size 2";
  if (in.kind() != Kind::kArray) return cx.invalid_type(in, kExpected);
  if (in.size() != 2) return cx.fail(in, errors::invalid_length(in.size(), kExpected));
  auto it = in.elements().begin();
  const TypeOps& page = ops_of<memory_domain::models::WikiPage>();
  // The ops take an untyped address plus their own context, so the table and the member passed to
  // it must be of the same type; the compiler will not catch a mismatch.
  if (!page.read(page.context, &out.page, *it, cx)) return false;
  ++it;
  const TypeOps& ids = ops_of<std::vector<std::string>>();
  return ids.read(ids.context, &out.claim_ids, *it, cx);
}

// Writes the page first and the claim ids second, the order read depends on, since array elements
// have no keys to tell them apart.
bool Codec<memory_domain::wiki::entity_ops::FoldedPart>::write(const Folded& in, Sink& out) {
  out.begin_array();
  const TypeOps& page = ops_of<memory_domain::models::WikiPage>();
  page.write(page.context, &in.page, out);
  const TypeOps& ids = ops_of<std::vector<std::string>>();
  ids.write(ids.context, &in.claim_ids, out);
  out.end_array();
  return true;
}

}  // namespace platform::json

namespace memory_domain::wiki {

const json::Record<Wiki>& describe(json::Tag<Wiki>) {
  using R = Wiki;
  // The last four fields are marked to be left out when empty, so a wiki that has never used them
  // keeps a short stored form; pages and folder_summaries lack that mark.
  static const json::Record<R> r{
      "Wiki",
      {
          json::field("pages", &R::pages, json::defaulted),
          json::field("folder_summaries", &R::folder_summaries, json::defaulted),
          json::field("merged", &R::merged, json::defaulted, json::omit_when_empty),
          json::field("unresolved", &R::unresolved, json::defaulted, json::omit_when_empty),
          json::field("reviewed_pairs", &R::reviewed_pairs, json::defaulted, json::omit_when_empty),
          json::field("split_attempts", &R::split_attempts, json::defaulted, json::omit_when_empty),
      }};
  return r;
}

}  // namespace memory_domain::wiki
